// Declarations shared inside the DHCP library and the handlers but not exported:
// system paths, internal helpers of the lease and fragment code, and the validators.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace varo::dhcp::paths {
inline constexpr char kDhcpdDir[] = "/etc/dhcpd";
inline constexpr char kConfBase[] = "/etc/dhcpd/dhcpd";
inline constexpr char kStaticFile[] = "/etc/dhcpd/dhcpdStatic.ori";
inline constexpr char kLeaseLog[] = "/etc/dhcpd/dhcpd-leases.log";
inline constexpr char kLeaseLogTmp[] = "/etc/dhcpd/dhcpd-leases.log.tmp";
inline constexpr char kDnsmasqLeases[] = "/etc/dhcpd/dhcpd.conf.leases";
inline constexpr char kServerInfo[] = "/etc/dhcpd/dhcpd.info";
inline constexpr char kLeaseLock[] = "/tmp/dhcpd-leases-log.lock";
inline constexpr char kRcNetwork[] = "/etc/rc.network";
inline constexpr char kRcRestartArg[] = "nat-restart-dhcp";
inline constexpr char kVaroInfo[] = "/etc.defaults/varoinfo.conf";
inline constexpr char kMkdir[] = "/bin/mkdir";
}  // namespace varo::dhcp::paths

// ---- internal helpers (defined in the unit named beside each) ---------------------------
// varodhcp: 1 reserved, 0 not reserved, negative on failure.
int isReservedHost(const char* ip, const char* identifier);
// net_get_dhcp_server_conf: last comma field of the first line holding `text`.
int getLineLastField(const char* file, const char* text, char* dst, size_t size);
// varodhcp_update_lease
bool isDHCPServerEnable();
std::string replaceExpireTime(const std::string& record, unsigned long expiry);
// dhcp_lease
int DHCPGenTempLeaseFile();

namespace varo::dhcp {
// ---- static-host lines (varodhcp) --------------------------------------------------------
// The two line forms of "/etc/dhcpd/dhcpdStatic.ori"; conversions take identifier, host
// name, address, lease time.
inline constexpr char kStaticV4Format[] = "dhcp-host=%s,%s,%s,%d";
inline constexpr char kStaticV6Format[] = "dhcp-host=id:%s,%s,[%s],%d";
// Formats one static-host line (without line feed, cut at 1023 characters), the one
// formatter of writeStaticConf and StaticFileManager::Save. False, with `line` untouched,
// when a text is null, a field would break the line (see IsStaticHostField) or `format`
// does not take exactly %s %s %s %d in that order.
bool FormatStaticLine(const char* identifier, const char* ip, const char* hostname,
                      const char* format, std::string& line);
}  // namespace varo::dhcp

namespace varo::dhcp {

// ---- validators (dhcp_validate): one per concept, used on every path that writes it ----
// An interface name or tag that becomes part of a path or a dnsmasq line: refused when it
// holds a slash, a carriage return, a line feed or a NUL.
bool IsSafeConfName(std::string_view name);
// Hexadecimal byte pairs joined by ":", between minBytes and maxBytes pairs; either case.
bool IsHexPairs(std::string_view text, size_t minBytes, size_t maxBytes);
// A MAC address: exactly six hexadecimal pairs joined by ":" (17 characters).
bool IsMacAddress(std::string_view text);
// A DHCPv6 client identifier: 1 to 130 hexadecimal pairs joined by ":" (2 to 389 chars).
bool IsClientIdentifier(std::string_view text);
// A field of a static-host line: refused when it holds a comma or an equals sign (the
// reader splits there, dnsmasq reads a new field), a carriage return, a line feed or a NUL.
bool IsStaticHostField(std::string_view text);

}  // namespace varo::dhcp
