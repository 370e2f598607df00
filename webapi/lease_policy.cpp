// Lease-entry policies. An address that fails the family tests gives no entry: that is
// how damaged records drop out of the lists and how version 1 leaves out IPv6.
#include "lease_policy.h"

#include <varo/core.h>

#include <utility>

namespace {

// Identifiers and addresses of IPv4 entries are cut to their first 20 characters, which
// lets every well-formed MAC or dotted address through whole.
constexpr size_t kV4FieldMax = 20;

std::string Cut(const std::string& s) { return s.substr(0, kV4FieldMax); }

void AddOptional(Json::Value& entry, const std::string& ifname, const std::string& expire) {
    if (!ifname.empty()) entry["ifname"] = ifname;
    if (!expire.empty()) entry["expire"] = expire;
}

}  // namespace

LeaseV4Only::LeaseV4Only() : result_(Json::arrayValue) {}

void LeaseV4Only::operator()(const std::string& identifier, const std::string& ip,
                             const std::string& hostname, const std::string& expire,
                             std::string ifname) {
    if (BlVLIBIsIpAddr(ip.c_str()) == 0) return;
    Json::Value entry(Json::objectValue);
    entry["mac"] = Cut(identifier);
    entry["ip"] = Cut(ip);
    entry["hostname"] = hostname;
    AddOptional(entry, ifname, expire);
    result_.append(std::move(entry));
}

LeaseV4V6::LeaseV4V6() : result_(Json::objectValue) {
    result_["ipv4"] = Json::Value(Json::arrayValue);
    result_["ipv6"] = Json::Value(Json::arrayValue);
}

void LeaseV4V6::operator()(const std::string& identifier, const std::string& ip,
                           const std::string& hostname, const std::string& expire,
                           std::string ifname) {
    Json::Value entry(Json::objectValue);
    entry["hostname"] = hostname;
    AddOptional(entry, ifname, expire);
    if (BlVLIBIsIpAddr(ip.c_str()) == 1) {
        entry["clid"] = Cut(identifier);
        entry["ip"] = Cut(ip);
        result_["ipv4"].append(std::move(entry));
    } else if (BlVLIBIsv6IpAddrValid(ip.c_str()) == 1) {
        entry["clid"] = identifier;
        entry["ip"] = ip;
        result_["ipv6"].append(std::move(entry));
    }
}
