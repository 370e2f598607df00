// The module's answers behind the pool figures, asked through its table rows as a request
// would ask them (both only read): the ranges of server "get" (version 1) and the
// reservations of reservation "get" (version 2), with the server switch of the root. The
// figures themselves are the lease model's (dhcp/lease_model.h): `/metrics`, the history's
// samples and the facts' pool answer all compute them from this.
#pragma once

#include <json/json.h>
#include <stdint.h>
#include <varo/webapi.h>

#include <vector>

#include "lease_model.h"

namespace varo::host {

struct PoolSource {
    bool serversOk = false;       // server "get" answered with success
    bool reservationsOk = false;  // reservation "get" answered with success
    Json::Value servers;          // its data: {"data":[{"ifname", "ipv4":{...}, "ipv6":{...}}]}
    Json::Value reservations;     // its data: {"reservationList":{"ipv4":[...], "ipv6":[...]}}
    std::vector<dhcp::PoolRange> ranges;
    dhcp::LeaseContext context;
};

// The answers of the module whose table is `table` (ended by its all-zero row), with the
// context at time `now`; a missing row or an error answer leaves its part empty.
[[nodiscard]] PoolSource ReadPoolSource(const APITableEntry* table, int64_t now);

// The ranges of a server "get" answer's data: IPv4's, and IPv6's of the stateful type (the
// only one that hands out addresses of a range), switched on or not.
[[nodiscard]] std::vector<dhcp::PoolRange> PoolRangesOf(const Json::Value& servers);

}  // namespace varo::host
