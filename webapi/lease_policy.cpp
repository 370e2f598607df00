// Lease-entry policies. An address that fails the family tests gives no entry: that is
// how damaged records drop out of the lists and how version 1 leaves out IPv6. Member
// names are static strings, so no entry copies its keys, and each entry is moved into the
// list it joins.
#include "lease_policy.h"

#include <varo/core.h>

#include <initializer_list>
#include <utility>

namespace {

// Identifiers and addresses of IPv4 entries are cut to their first 20 characters, which
// lets every well-formed MAC or dotted address through whole.
constexpr size_t kV4FieldMax = 20;

std::string Cut(const std::string& s) { return s.substr(0, kV4FieldMax); }

using Key = Json::StaticString;

void AddOptional(Json::Value& entry, const std::string& ifname, const std::string& expire) {
    if (!ifname.empty()) entry[Key("ifname")] = Json::Value(ifname);
    if (!expire.empty()) entry[Key("expire")] = Json::Value(expire);
}

// An entry with every member (null) under `keys`, which are in the map's order: a lease
// with an interface and a remaining time copies it and fills the members in that order,
// which spares the key comparisons and rebalancing of five inserts.
Json::Value Template(std::initializer_list<const char*> keys) {
    Json::Value entry(Json::objectValue);
    for (const char* key : keys) entry[Key(key)] = Json::Value();
    return entry;
}

// Fills the members of a copy of Template(keys) with `values`, in the same order.
void Fill(Json::Value& entry, std::initializer_list<const std::string*> values) {
    auto member = entry.begin();
    for (const std::string* value : values) *member++ = Json::Value(*value);
}

}  // namespace

LeaseV4Only::LeaseV4Only() : result_(Json::arrayValue) {}

void LeaseV4Only::operator()(const std::string& identifier, const std::string& ip,
                             const std::string& hostname, const std::string& expire,
                             std::string ifname) {
    if (BlVLIBIsIpAddr(ip.c_str()) == 0) return;
    if (!ifname.empty() && !expire.empty()) {
        static const Json::Value full = Template({"expire", "hostname", "ifname", "ip", "mac"});
        Json::Value entry(full);
        const std::string cutIp = Cut(ip), cutId = Cut(identifier);
        Fill(entry, {&expire, &hostname, &ifname, &cutIp, &cutId});
        result_.append(std::move(entry));
        return;
    }
    Json::Value entry(Json::objectValue);
    entry[Key("mac")] = Json::Value(Cut(identifier));
    entry[Key("ip")] = Json::Value(Cut(ip));
    entry[Key("hostname")] = Json::Value(hostname);
    AddOptional(entry, ifname, expire);
    result_.append(std::move(entry));
}

LeaseV4V6::LeaseV4V6() : result_(Json::objectValue) {
    result_[Key("ipv4")] = Json::Value(Json::arrayValue);
    result_[Key("ipv6")] = Json::Value(Json::arrayValue);
}

void LeaseV4V6::operator()(const std::string& identifier, const std::string& ip,
                           const std::string& hostname, const std::string& expire,
                           std::string ifname) {
    const bool v4 = BlVLIBIsIpAddr(ip.c_str()) == 1;
    if (!v4 && BlVLIBIsv6IpAddrValid(ip.c_str()) != 1) return;
    Json::Value& list = result_[Key(v4 ? "ipv4" : "ipv6")];
    if (!ifname.empty() && !expire.empty()) {
        static const Json::Value full = Template({"clid", "expire", "hostname", "ifname", "ip"});
        Json::Value entry(full);
        const std::string clid = v4 ? Cut(identifier) : identifier;
        const std::string address = v4 ? Cut(ip) : ip;
        Fill(entry, {&clid, &expire, &hostname, &ifname, &address});
        list.append(std::move(entry));
        return;
    }
    Json::Value entry(Json::objectValue);
    entry[Key("hostname")] = Json::Value(hostname);
    AddOptional(entry, ifname, expire);
    entry[Key("clid")] = Json::Value(v4 ? Cut(identifier) : identifier);
    entry[Key("ip")] = Json::Value(v4 ? Cut(ip) : ip);
    list.append(std::move(entry));
}
