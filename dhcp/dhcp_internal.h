// Declarations shared inside the DHCP library and the handlers but not exported:
// system paths, internal helpers of the lease and fragment code, and the validators.
#pragma once

#include <stddef.h>
#include <string.h>
#include <time.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <varo/core.h>

#include "dnsmasq_lines.h"
#include "paths.h"


// ---- internal helpers (defined in the unit named beside each) ---------------------------
// varodhcp: 1 reserved, 0 not reserved, negative on failure.
int isReservedHost(const char* ip, const char* identifier);
// net_get_dhcp_server_conf: last comma field of the first line holding `text`.
int getLineLastField(const char* file, const char* text, char* dst, size_t size);
// varodhcp_update_lease
std::string replaceExpireTime(const std::string& record, unsigned long expiry);
// dhcp_lease
int DHCPGenTempLeaseFile();

struct DhcpServerConf;

namespace varo::dhcp {

// ---- fragments (net_set_dhcp_server_config_files) ---------------------------------------
// What the plain and the network-boot fragment writers share.
// "/etc/dhcpd/dhcpd-<ifname>-<tag><ext>", ext ".conf" (fragment) or ".info" (flag file).
std::string ConfFilePath(std::string_view ifname, std::string_view tag, std::string_view ext);
// The flag file's whole content: enable="yes" or enable="no".
std::string FlagFileContent(bool enable);
// True when every member that becomes part of a path or a fragment line is safe and
// makes a line dnsmasq accepts (see the unit for the rules).
bool IsWritableServerConf(const DhcpServerConf& conf);
// The base fragment lines of a record: interface, range, router, domain lines, DNS.
std::string ServerConfLines(const DhcpServerConf& conf);
// The text of a fixed-size member, never read past its array even when a caller left it
// without a terminating NUL.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

// ---- lease records (varodhcp: remaining-time text and record reader) -------------------

// Room of the record buffers the readers fill: identifier, host name and remaining time
// 1024 bytes, address 46, interface 16 (each cut to fit).
inline constexpr size_t kLeaseTextSize = 1024;
inline constexpr size_t kLeaseIpSize = 46;
inline constexpr size_t kLeaseIfnameSize = 16;

// Splits `text` at single blanks (empty items kept) into `list`, which the split may
// replace. Returns the item count, or the split's non-positive result.
int SplitAtBlanks(varo::core::SzListPtr& list, const char* text);
// Item `i` of a split, or "" past its end: a field a record lacks reads as empty.
const char* ListItem(const VLIBCSzList& list, int i);
// A record's expiry field: base 10, a field not starting with a number reads as 0.
long LeaseExpiry(const char* field);
// "expired" when `expiry` is not later than `now`, else "%llu,%llu,%llu" (days, hours,
// minutes), into a buffer of `size` bytes.
void FormatRemainingTime(char* buf, size_t size, time_t expiry, time_t now);
// Copies fields 2.. of a split record into the identifier (1024), address (46), host
// name (1024) and interface (16) buffers: a four-field record has no host name; the
// interface is cut to 15 characters, then trimmed of white space.
void FillRecordFields(const VLIBCSzList& fields, char* identifier, char* ip, char* hostname,
                      char* ifname);

// The static-host file read once for a whole pass over the lease log. Check answers
// exactly what isReservedHost would answer for the file as it was read: the first line
// holding "dhcp-host=<id>," ("dhcp-host=id:<id>," for IPv6) decides, and it must name
// ",<ip>," (",[<ip>],"), looked for in its first 1023 characters.
class ReservedHosts {
public:
    ReservedHosts() = default;
    ReservedHosts(const ReservedHosts&) = delete;
    ReservedHosts& operator=(const ReservedHosts&) = delete;
    // Creates a missing file empty and reads it; when either fails every Check fails.
    void Load();
    // 1 reserved, 0 not reserved, -1 failure (no file, or `ip` neither IPv4 nor IPv6).
    int Check(const char* ip, const char* identifier) const;

private:
    bool loaded_ = false;
    std::string content_;
    std::vector<std::string_view> lines_;
    // Text between a "dhcp-host=" and the next comma -> first line holding it so.
    std::unordered_map<std::string_view, size_t> firstLine_;
};

// getExpireTime and readClientList with the reservation test answered by `hosts`; a null
// `hosts` asks isReservedHost afresh each time, as the exported functions do. A pass over
// many records hands in one list for all its splits (`fields`); null allocates one.
int ExpireTimeText(char* szExpireTime, time_t expiry, const char* szMac, const char* szIP,
                   const ReservedHosts* hosts);
int ReadClientRecord(char* identifier, char* ip, char* hostname, char* expireTime, char* ifname,
                     const char* record, const ReservedHosts* hosts,
                     varo::core::SzListPtr* fields = nullptr);

// ---- static-host lines (varodhcp) --------------------------------------------------------
// The two line forms of "/etc/dhcpd/dhcpdStatic.ori"; conversions take identifier, host
// name, address, lease time.
inline constexpr char kStaticV4Format[] = "dhcp-host=%s,%s,%s,%d";
inline constexpr char kStaticV6Format[] = "dhcp-host=id:%s,%s,[%s],%d";
// Formats one static-host line (without line feed, cut at 1023 characters), the one
// formatter of writeStaticConf and StaticFileManager::Save. False, with `line` untouched,
// when a text is null, a field would break the line (see IsStaticHostField) or `format`
// does not take exactly %s %s %s %d in that order. A line longer than 1023 characters is
// cut there; `cut`, when given, tells whether it was.
bool FormatStaticLine(const char* identifier, const char* ip, const char* hostname,
                      const char* format, std::string& line, bool* cut = nullptr);

// ---- validators (dhcp_validate): one per concept, used on every path that writes it ----
// An interface name or tag that becomes part of a file name and of a dnsmasq line
// ("interface=", "set:", "tag:"): not empty, and none of what would change the path or the
// line: a byte below 0x21 (blanks, line breaks, NUL and the control bytes dnsmasq reads as
// its own markers), a slash, a comma (a new item), a double quote, or a leading "!"
// (dnsmasq's "not this tag").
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
// A host name that dnsmasq takes as the name of a "dhcp-host" line: empty (no name), or
// dot-separated labels of 1 to 63 ASCII letters, digits, "-" and "_" that do not begin with
// "-" or "_", whose last label is not all digits (a lease time or an address to dnsmasq),
// and that is not a lease time ("5m", "2H", "infinite") or the keyword "ignore". The
// 253-character bound is the caller's (it answers that refusal differently).
bool IsDnsmasqHostName(std::string_view name);
// A URL that, written unquoted as the last item of a "dhcp-option" line, reaches DHCP
// clients as exactly this text (see the unit for what dnsmasq does to other values).
bool IsSafeUrl(std::string_view url);

}  // namespace varo::dhcp
