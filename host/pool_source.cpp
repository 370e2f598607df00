/*
 * Calls two rows of the module's table with empty parameters and turns their JSON into ranges and
 * a lease context. ReadPoolSource asks through Ask, which finds the row by FindRow, and each
 * answer sets its own flag, so a failure of one leaves the other usable. Types are checked before
 * members are read, because JsonCpp fails on a member lookup in a value that is neither an object
 * nor null.
 */
#include "pool_source.h"

#include <string>

#include "api_params.h"
#include "dnsmasq_lines.h"
#include "module.h"

namespace varo::host {
namespace {

const APITableEntry* FindRow(const APITableEntry* table, const char* api, int64_t version,
                             const char* method) {
    // The table ends at the row whose api is null; a null table is taken as empty.
    for (const APITableEntry* row = table; row && row->api; ++row)
        if (std::string(row->api) == api && row->version == version &&
            std::string(row->method) == method)
            return row;
    return nullptr;
}

// The data of a success answer of (api, version, method) to {}; false when the module has
// no such row or answered with an error.
bool Ask(const APITableEntry* table, const char* api, int64_t version, const char* method,
         Json::Value& data) {
    const APITableEntry* row = FindRow(table, api, version, method);
    if (row == nullptr) return false;
    const VARO::APIResponse response = CallRow(*row, Json::Value(Json::objectValue));
    if (!response.IsSuccess()) return false;
    // Written on success alone, so after a failure the caller's value stays as it was, null in
    // ReadPoolSource.
    data = response.GetData();
    return true;
}

std::string Text(const Json::Value& value) { return value.isString() ? value.asString() : ""; }

}  // namespace

std::vector<dhcp::PoolRange> PoolRangesOf(const Json::Value& servers) {
    std::vector<dhcp::PoolRange> ranges;
    if (!servers.isObject() || !servers["data"].isArray()) return ranges;
    for (const Json::Value& entry : servers["data"]) {
        if (!entry.isObject() || !entry["ifname"].isString()) continue;
        for (const auto& [member, family] : {std::pair{"ipv4", 4}, std::pair{"ipv6", 6}}) {
            const Json::Value& conf = entry[member];
            if (!conf.isObject() || !conf["begin"].isString() || !conf["end"].isString()) continue;
            if (family == 6 && Text(conf["type"]) != "stateful") continue;
            // An "enable" that is not a JSON boolean, such as 1 or "true", counts as off; the
            // range is still listed.
            ranges.push_back({entry["ifname"].asString(), family, conf["begin"].asString(),
                              conf["end"].asString(),
                              conf["enable"].isBool() && conf["enable"].asBool()});
        }
    }
    return ranges;
}

PoolSource ReadPoolSource(const APITableEntry* table, int64_t now) {
    PoolSource source;
    source.serversOk = Ask(table, varo::api::kServer, 1, "get", source.servers);
    source.reservationsOk = Ask(table, varo::api::kReservation, 2, "get", source.reservations);
    if (source.serversOk) source.ranges = PoolRangesOf(source.servers);
    source.context.serviceOn = dhcp::IsServerEnabled();
    source.context.now = now;
    const Json::Value& reservations = source.reservations;
    if (source.reservationsOk && reservations.isObject() &&
        reservations["reservationList"].isObject())
        for (const char* family : {"ipv4", "ipv6"}) {
            const Json::Value& list = reservations["reservationList"][family];
            if (!list.isArray()) continue;
            // An entry without "clid" or "ip" is still added, with empty text in its place.
            for (const Json::Value& r : list)
                if (r.isObject()) source.context.reservations.Add(Text(r["clid"]), Text(r["ip"]));
        }
    return source;
}

}  // namespace varo::host
