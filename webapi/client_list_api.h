// Client list: "list" refreshes, prunes and reads the lease log while it holds the
// lease-log lock and answers the clients through the version's lease policy;
// "delete_devices" takes the same lock around its removal passes, so it never meets a
// list halfway through rewriting the log or the temporary copy both passes share. (The
// pass itself is the DHCP library's client_list unit, hence this unit's name.)
#pragma once

#include <json/json.h>
#include <varo/webapi.h>

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "client_list.h"
#include "request.h"

namespace varo::webapi::clientlist {

// "list": the "ifname" ("all" for every interface); refused as bad parameter with
// {"desc": "bad interface name"}.
Outcome<std::string> ParseList(const VARO::APIRequest& request);
// The clients of `ifname`, each handed to `visit`, collected under the lease-log lock;
// none while the server is switched off. A failure is logged and refused with its
// description.
Outcome<> Collect(const std::string& ifname,
                  const std::function<void(const varo::dhcp::ClientEntry&)>& visit);

// "list": {"clientList": entries}, each client made an entry by `Policy`.
template <class Policy>
Outcome<Json::Value> List(const std::string& ifname) {
    Policy policy;
    // The policy reads strings: one set for the whole pass, refilled per client, so a text
    // longer than the short-string room (a MAC address is) costs no allocation per client.
    std::string identifier, ip, hostname, expire;
    Outcome<> collected = Collect(ifname, [&](const varo::dhcp::ClientEntry& client) {
        identifier.assign(client.identifier);
        ip.assign(client.ip);
        hostname.assign(client.hostname);
        expire.assign(client.expire);
        policy(identifier, ip, hostname, expire, std::string(client.ifname));
    });
    if (!collected.ok()) return collected.refusal();
    Json::Value answer(Json::objectValue);
    answer["clientList"] = std::move(policy).TakeResult();
    return answer;
}

// The identifiers of "delete_devices": MAC addresses under "ipv4", client identifiers
// under "ipv6".
struct Devices {
    std::set<std::string> v4;
    std::set<std::string> v6;
};
// At least one of the two lists must be present, and each present one must be an array of
// identifiers its check accepts that the system does not keep for itself; a refusal is
// logged.
Outcome<Devices> ParseDelete(const Json::Value& params);
// The removal passes under the lease-log lock (none when both lists are empty), then the
// restart of the service. A removal that fails (the lease log or dnsmasq's lease file
// cannot be written) leaves both files as they were; a restart that fails keeps the
// removal and is refused, logged with the state the service is in.
Outcome<> Remove(const Devices& devices);

}  // namespace varo::webapi::clientlist
