// Server configuration: the per-interface IPv4/IPv6 server records of the network
// library's DhcpServer, as JSON. "get" lists every record; "set" stores the IPv4 part, the
// IPv6 part or both that the request holds; "delete" removes an interface's records. Each
// call makes one fresh library object.
#pragma once

#include <json/json.h>

#include <optional>
#include <string>

#include "request.h"

namespace varo::webapi::serverconfig {

// The prefix of the polled tasks that version 2 of "set" and "delete" run.
inline constexpr char kTaskPrefix[] = "VARO_WEBAPI_DHCPSERVER_";
static_assert(sizeof(kTaskPrefix) - 1 == 23);

// "get": {"data": [entries in byte order of interface name]}, each {"ifname", "ipv4",
// "ipv6"} with the parts stored. A library failure, or a stored IPv6 type without a name,
// is logged and refused whole: nothing partial is answered.
Outcome<Json::Value> List();

// The parts of a "set" that match their templates, an empty "dns2" already replaced by the
// family's unspecified address.
struct SetRequest {
    std::string ifname;
    std::optional<Json::Value> v4;
    std::optional<Json::Value> v6;
};
// Refused as bad parameter, with both families' mismatch reasons ("<v4>,<v6>"), when
// neither part matches.
Outcome<SetRequest> ParseSet(const Json::Value& params);
// Converts and checks the IPv4 part, then the IPv6 part (the first that fails is logged
// with its family's text and ends the call), then stores both as one change with one
// restart of the service: a failure at any step leaves both records as they were.
Outcome<> Set(const SetRequest& request);

// The "ifname" of "delete"; refused, logged, when the request has none.
Outcome<std::string> ParseDelete(const Json::Value& params);
Outcome<> Delete(const std::string& ifname);

}  // namespace varo::webapi::serverconfig
