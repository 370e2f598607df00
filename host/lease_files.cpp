/*
 * Splits a line of either lease file at blanks and accepts or rejects it, mainly by field count,
 * before anything is written to the caller's record.
 */
#include "lease_files.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "varo/core.h"

namespace varo::host {

long LeaseExpiry(std::string_view field) {
    return std::strtol(std::string(field).c_str(), nullptr, 10);
}

bool ParseLeaseLogLine(std::string_view line, LeaseLogLine& out) {
    const std::vector<std::string_view> f = core::SplitFields(line, ' ');
    if (f.size() != 4 && f.size() != 5) return false;
    out.expiry = LeaseExpiry(f[0]);
    out.identifier = f[1];
    out.address = f[2];
    // Four fields mean no host name; the interface is the last field in both shapes.
    out.hostname = f.size() == 5 ? f[3] : std::string_view();
    out.ifname = core::TrimSpace(f.back().substr(0, 15));
    return true;
}

bool ParseDnsmasqLeaseLine(std::string_view line, DnsmasqLeaseLine& out) {
    const std::vector<std::string_view> f = core::SplitFields(line, ' ');
    if (f.size() != 5 || f[0] == "duid") return false;
    out.expiry = LeaseExpiry(f[0]);
    out.address = f[2];
    // A colon means IPv6, where the client is named by the last field, not the second.
    out.identifier = f[2].find(':') == std::string_view::npos ? f[1] : f[4];
    return true;
}

}  // namespace varo::host
