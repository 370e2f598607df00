// Every system path the DHCP library, the handlers and the system programs read, write,
// lock or run, in one place. These are system paths: the core library maps each under
// $VARO_SYSROOT when it opens it, and log lines name them as written here.
#pragma once

#include <string>
#include <string_view>

namespace varo::dhcp::paths {

inline constexpr char kDhcpdDir[] = "/etc/dhcpd";
// Base of the per-interface fragments and flag files: "<base>-<ifname>-<tag>.conf|.info".
inline constexpr char kConfBase[] = "/etc/dhcpd/dhcpd";
inline constexpr char kStaticFile[] = "/etc/dhcpd/dhcpdStatic.ori";
inline constexpr char kLeaseLog[] = "/etc/dhcpd/dhcpd-leases.log";
inline constexpr char kLeaseLogTmp[] = "/etc/dhcpd/dhcpd-leases.log.tmp";
inline constexpr char kDnsmasqLeases[] = "/etc/dhcpd/dhcpd.conf.leases";
// The server switch: enable="yes" while the DHCP service is on.
inline constexpr char kServerInfo[] = "/etc/dhcpd/dhcpd.info";
inline constexpr char kLeaseLock[] = "/tmp/dhcpd-leases-log.lock";

// Placeholder fragments and their flag files.
inline constexpr char kDnsFragment[] = "/etc/dhcpd/dhcpd-dns-dns.conf";
inline constexpr char kDnsFlag[] = "/etc/dhcpd/dhcpd-dns-dns.info";
inline constexpr char kStaticFragment[] = "/etc/dhcpd/dhcpd-static-static.conf";
inline constexpr char kStaticFlag[] = "/etc/dhcpd/dhcpd-static-static.info";

// WPAD: per-interface settings "<prefix><ifname>.info" and fragment "<prefix><ifname>.conf",
// and the server-wide settings the query falls back to.
inline constexpr char kWpadPrefix[] = "/etc/dhcpd/wpad-";
inline constexpr char kWpadServerWide[] = "/etc/dhcpd/dhcpd-proxyserver-options.info";
inline std::string WpadSettings(std::string_view ifname) {
    return std::string(kWpadPrefix).append(ifname).append(".info");
}
inline std::string WpadFragment(std::string_view ifname) {
    return std::string(kWpadPrefix).append(ifname).append(".conf");
}

// Device facts and the service script.
inline constexpr char kVaroInfo[] = "/etc.defaults/varoinfo.conf";
inline constexpr char kRcNetwork[] = "/etc/rc.network";
inline constexpr char kRcRestartArg[] = "nat-restart-dhcp";
inline constexpr char kMkdir[] = "/bin/mkdir";
// What the service script keeps of the dnsmasq it runs: the configuration in force, which
// dnsmasq is started on (--conf-file), and dnsmasq's pid file.
inline constexpr char kActiveDnsmasqConf[] = "/var/lib/varo-dhcp/dnsmasq.conf";
inline constexpr char kDnsmasqPidFile[] = "/var/run/varo-dhcp/dnsmasq.pid";
// The script's settings, the last assembled configuration it refused, the one it assembles
// and checks, and what dnsmasq's check of the last assembled configuration said.
inline constexpr char kRcNetworkConf[] = "/etc/rc.network.conf";
inline constexpr char kRefusedDnsmasqConf[] = "/var/lib/varo-dhcp/dnsmasq.conf.refused";
inline constexpr char kAssembledDnsmasqConf[] = "/var/lib/varo-dhcp/dnsmasq.conf.new";
inline constexpr char kDnsmasqCheckOutput[] = "/var/run/varo-dhcp/dnsmasq.test.out";
// The leases a device removal asks the running dnsmasq to release, one request a line
// (release_requests.h gives the format: family, interface, address, identifier, ...,
// owner). A line stays until dnsmasq's "del" of its address reaches the lease recorder,
// which until then records no event of that lease (one dnsmasq queued before the
// release); the service script removes the file whenever dnsmasq stops or starts, when
// no such event can be left.
inline constexpr char kReleaseRequests[] = "/var/run/varo-dhcp/releasing";
inline constexpr char kRcReleaseArg[] = "nat-release-dhcp";
// The service script's own lock, held by every run of it (release_requests.h asks whether
// one runs).
inline constexpr char kServiceScriptLock[] = "/var/run/varo-dhcp/rc.lock";

// State of the fragment writer that the service script runs (dhcp-apply).
inline constexpr char kApplyStateDir[] = "/var/lib/varonet";
inline constexpr char kAppliedList[] = "/var/lib/varonet/dhcp-applied";

// What the service script leaves for its state: the settings key of its mode (check or
// serve), and dnsmasq's standard error at its last start of it (empty after a start that
// succeeded).
inline constexpr char kServiceModeKey[] = "DHCP_MODE";
inline constexpr char kDnsmasqStartErrors[] = "/var/run/varo-dhcp/dnsmasq.start.err";

}  // namespace varo::dhcp::paths
