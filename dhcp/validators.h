// The validators of the DHCP library and the handlers: one per concept of text that
// becomes part of a path or a dnsmasq line, used on every path that writes it, and the
// record checks of the fragment writers built on them.
#pragma once

#include <stddef.h>

#include <string_view>

struct DhcpServerConf;
struct DhcpPXEServerConf;

namespace varo::dhcp {

// An interface name or tag that becomes part of a file name and of a dnsmasq line
// ("interface=", "set:", "tag:"): not empty, and none of what would change the path or the
// line: a byte below 0x21 (blanks, line breaks, NUL and the control bytes dnsmasq reads as
// its own markers), a slash, a comma (a new item), a double quote, or a leading "!"
// (dnsmasq's "not this tag").
bool IsSafeConfName(std::string_view name);
// The same for a name a C caller hands in: false for a null pointer.
bool IsSafeConfNameArg(const char* name);
// Hexadecimal byte pairs joined by ":", between minBytes and maxBytes pairs; either case.
bool IsHexPairs(std::string_view text, size_t minBytes, size_t maxBytes);
// A MAC address: exactly six hexadecimal pairs joined by ":" (17 characters).
bool IsMacAddress(std::string_view text);
// The hardware address of an IPv4 client in the form dnsmasq writes it for any hardware but
// a six-byte Ethernet one: the hardware type as two hexadecimal digits, "-", then 1 to 16
// hexadecimal pairs joined by ":" ("06-02:11:22:33:55:04"; 5 to 50 characters).
bool IsTypedHardwareAddress(std::string_view text);
// The identifier of an IPv4 client as the lease log and the client list give it: a MAC
// address, or a typed hardware address.
bool IsHardwareIdentifier(std::string_view text);
// A DHCPv6 client identifier: 1 to 130 hexadecimal pairs joined by ":" (2 to 389 chars).
bool IsClientIdentifier(std::string_view text);
// A field of a static-host line: refused when it holds a comma or an equals sign (the
// reader splits there, dnsmasq reads a new field), a carriage return, a line feed or a NUL.
bool IsStaticHostField(std::string_view text);
// A host name that dnsmasq takes as the name of a "dhcp-host" line: empty (no name), or
// dot-separated labels of 1 to 63 ASCII letters, digits, "-" and "_" that do not begin with
// "-" or "_", whose last label is not all digits (a lease time or an address to dnsmasq),
// and that is not a lease time ("5m", "2H", "infinite") or the keyword "ignore". The
// 253-character bound is the caller's (it answers that refusal differently).
bool IsDnsmasqHostName(std::string_view name);
// A URL that, written unquoted as the last item of a "dhcp-option" line, reaches DHCP
// clients as exactly this text: at most 255 characters, no byte below 0x20, no double
// quote, no blank at either end, no " #" (a comment), and not text that dnsmasq's type
// guess turns into a number, an address or hexadecimal bytes. The empty URL is safe.
bool IsSafeUrl(std::string_view url);

// A boot file name of a "dhcp-boot" line, which dnsmasq reads as file, server name and
// server address split at commas: not empty, and no comma, blank or other byte below 0x21,
// "#", double quote or DEL, so the name is one field that reaches clients as it is.
bool IsBootFileName(std::string_view name);

// dnsmasq reads its configuration in pieces of at most 1024 bytes: the rest of a longer line
// becomes a line of its own, which may be any directive. A line of at most this many bytes
// before its line feed is read as one line.
inline constexpr size_t kMaxDnsmasqLine = 1023;
// True when every line of `text` (lines end at a line feed; the last may lack one) is at
// most kMaxDnsmasqLine bytes long, so dnsmasq reads each as the one line it is.
bool FitsDnsmasqLines(std::string_view text);

// A record whose members all make a fragment dnsmasq accepts and a safe path: every text
// member NUL-terminated within its array; interface and tag safe names; start, end and
// netmask IPv4 addresses, router and DNS servers IPv4 or empty; a domain without a line
// break; a lease time of -1 (none) or more; and every fragment line it makes within
// kMaxDnsmasqLine (a long domain would otherwise end its line early and start another).
bool IsWritableServerConf(const DhcpServerConf& conf);
// The same for a network-boot record, whose domain must also be empty or a domain name as
// the server store takes it (varo::net::DhcpServer::IsDomainName: no list of names, no
// address range), whose boot file must end within its array and be empty or a boot file
// name (IsBootFileName), and whose boot lines must fit kMaxDnsmasqLine too.
bool IsWritablePxeConf(const DhcpPXEServerConf& conf);

}  // namespace varo::dhcp
