// The device's own paths of `serve`, beside the module's API, all below /webapi/device/ and
// checked like the API calls (cross-site use, token). What they answer goes beyond the
// module's documented answers, so every caller of the module sees no change:
//   GET  interfaces           {"interfaces":[...], "checked"} (interfaces.h): "checked" is
//                             false for a root that does not serve here, whose server "set" is not
//                             checked against them (ServesOnThisMachine)
//   GET  service              the DHCP service's state (service_status.h)
//   GET  log?lines=N          the last N (1 to 500, default 50) lines of dnsmasq's log
//   POST restart              restarts the service through the service script:
//                             {"ok","reason","running"}
//   GET  blocked              {"blocked":[{"mac","since","name"}]} (blocked_hosts.h)
//   POST block {"mac","name"} blocks the MAC and removes its leases now (the client list's
//                             "delete_devices"), so a device that holds one loses it
//   POST unblock {"mac"}      lifts the block; the device gets a lease at its next request
// Answers have the API's shape: {"success":true,"data":...} or a JSON refusal; a change the
// service did not take is an error answer whose "reason" says why.
//
// The host also checks a server "set" against the interfaces before the module sees it
// (ServerSetRefusal) and notes the result of every change of the DHCP server's APIs for the
// service's state (NoteApply).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "blocked_hosts.h"
#include "conditional_writes.h"
#include "http_engine.h"
#include "module.h"
#include "service_status.h"

namespace varo::host {

inline constexpr char kDevicePrefix[] = "/webapi/device/";

// What the device's paths keep while serving; one for all copies of the routes.
struct DeviceServices {
    ServiceStatus status;
    BlockedHosts blocked;
};

// The answer for `path` below kDevicePrefix; nullopt for any other path. `module` and
// `locks` run the lease removal of a block under the client list's lock.
[[nodiscard]] std::optional<HttpAnswer> DeviceAnswer(DeviceServices& services, const Module& module,
                                                     const ApiLocks& locks,
                                                     const HttpRequest& request,
                                                     const std::string& path,
                                                     std::string_view query);

// For a server "set" (`row`): takes the planned-interface member (interfaces.h) out of
// `params` and answers the refusal (code 4302, the words in "reason") when the range cannot
// be served on the interface; nullopt to go on. A root that does not serve on this
// machine (ServesOnThisMachine) is not checked. Any other row: nullopt, params unchanged.
[[nodiscard]] std::optional<HandlerAnswer> ServerSetRefusal(const APITableEntry& row,
                                                            Json::Value& params);

// Notes the answer of a change of the DHCP server's APIs as the last apply.
void NoteApply(DeviceServices& services, const APITableEntry& row, const HandlerAnswer& answer);

}  // namespace varo::host
