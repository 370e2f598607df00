// Lease-entry policies. An address that fails the family tests gives no entry: that is
// how damaged records drop out of the lists and how version 1 leaves out IPv6. Member
// names are static strings, so no entry copies its keys; each entry is built in place in
// the list it joins, its values made once from the policy's strings and moved in.
#include "lease_policy.h"

#include <varo/core.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "validators.h"

namespace {

// Identifiers and addresses of IPv4 entries are cut to their first 20 characters, which
// lets every well-formed MAC or dotted address through whole. A typed hardware address
// (another hardware than Ethernet, up to 50 characters) is shown whole: it is what
// "delete_devices" takes to remove the client, so a cut one could never be given back.
constexpr size_t kV4FieldMax = 20;
constexpr size_t kWhole = std::string::npos;

size_t V4IdentifierMax(const std::string& identifier) {
    return varo::dhcp::IsTypedHardwareAddress(identifier) ? kWhole : kV4FieldMax;
}

using Key = Json::StaticString;

// A string value of the first `max` bytes of `s`, made straight from its bytes (no cut copy
// of the string first).
Json::Value Text(const std::string& s, size_t max = kWhole) {
    return Json::Value(s.data(), s.data() + std::min(s.size(), max));
}

void AddOptional(Json::Value& entry, const std::string& ifname, const std::string& expire) {
    if (!ifname.empty()) entry[Key("ifname")] = Text(ifname);
    if (!expire.empty()) entry[Key("expire")] = Text(expire);
}

// An entry with every member (null) under `keys`, which are in the map's order: a lease
// with an interface and a remaining time appends a copy of it to its list and fills the
// members in that order, which spares the key comparisons and rebalancing of five inserts.
Json::Value Template(std::initializer_list<const char*> keys) {
    Json::Value entry(Json::objectValue);
    for (const char* key : keys) entry[Key(key)] = Json::Value();
    return entry;
}

// Moves `values` into the members of an entry appended as a copy of Template(keys), in the
// order of the keys.
template <class... Values>
void Fill(Json::Value& entry, Values&&... values) {
    auto member = entry.begin();
    ((*member++ = std::move(values)), ...);
}

}  // namespace

LeaseV4Only::LeaseV4Only() : result_(Json::arrayValue) {}

void LeaseV4Only::operator()(const std::string& identifier, const std::string& ip,
                             const std::string& hostname, const std::string& expire,
                             std::string ifname) {
    if (BlVLIBIsIpAddr(ip.c_str()) == 0) return;
    if (!ifname.empty() && !expire.empty()) {
        static const Json::Value full = Template({"expire", "hostname", "ifname", "ip", "mac"});
        Fill(result_.append(full), Text(expire), Text(hostname), Text(ifname),
             Text(ip, kV4FieldMax), Text(identifier, V4IdentifierMax(identifier)));
        return;
    }
    Json::Value& entry = result_.append(Json::Value(Json::objectValue));
    entry[Key("mac")] = Text(identifier, V4IdentifierMax(identifier));
    entry[Key("ip")] = Text(ip, kV4FieldMax);
    entry[Key("hostname")] = Text(hostname);
    AddOptional(entry, ifname, expire);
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
    const size_t cut = v4 ? kV4FieldMax : kWhole;
    const size_t idCut = v4 ? V4IdentifierMax(identifier) : kWhole;
    if (!ifname.empty() && !expire.empty()) {
        static const Json::Value full = Template({"clid", "expire", "hostname", "ifname", "ip"});
        Fill(list.append(full), Text(identifier, idCut), Text(expire), Text(hostname), Text(ifname),
             Text(ip, cut));
        return;
    }
    Json::Value& entry = list.append(Json::Value(Json::objectValue));
    entry[Key("hostname")] = Text(hostname);
    AddOptional(entry, ifname, expire);
    entry[Key("clid")] = Text(identifier, idCut);
    entry[Key("ip")] = Text(ip, cut);
}
