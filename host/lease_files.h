// The host's reading of the two lease files, for the metrics and the lease follower: one line
// of the lease log ("<expiry> <identifier> <address> [<host name>] <interface>", fields at
// single blanks, as the lease recorder and the client list write it) and one line of dnsmasq's
// lease file ("<expiry> <MAC or IAID> <address> <host name> <client id or DUID>", the "duid"
// line being the server's own). The views point into the line.
#pragma once

#include <string_view>

namespace varo::host {

inline constexpr char kDhcpdDir[] = "/etc/dhcpd";
inline constexpr char kLeaseLogPath[] = "/etc/dhcpd/dhcpd-leases.log";
inline constexpr char kDnsmasqLeasesPath[] = "/etc/dhcpd/dhcpd.conf.leases";

struct LeaseLogLine {
    long expiry = 0;
    std::string_view identifier, address, hostname;
    std::string_view ifname;  // trimmed, at most 15 characters
};

struct DnsmasqLeaseLine {
    long expiry = 0;
    std::string_view address;
    std::string_view identifier;  // the MAC of an IPv4 lease, the DUID of an IPv6 one
};

// A field that does not start with a number reads as 0 (an ended lease), as the module reads it.
[[nodiscard]] long LeaseExpiry(std::string_view field);

// False for a line that is not a record of four or five fields.
[[nodiscard]] bool ParseLeaseLogLine(std::string_view line, LeaseLogLine& out);

// False for the "duid" line and any line that is not five fields.
[[nodiscard]] bool ParseDnsmasqLeaseLine(std::string_view line, DnsmasqLeaseLine& out);

}  // namespace varo::host
