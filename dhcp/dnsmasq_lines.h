// Every line dnsmasq reads, built in one place: the per-interface fragment and its option
// lines, the network-boot lines, the two placeholder fragments, the WPAD option line, the
// IPv6 fragment of dhcp-apply and the static-host line forms; with them the names of the
// fragment and flag files and the flag files' one key, enable="yes" / enable="no", which
// is read and written here only.
//
// The builders take values that the callers have already checked with the validators
// (validators.h) and only put text together. The flag readers and writers answer what the
// file call answered; nothing here logs: a caller says what failed, in its own unit.
#pragma once

#include <string.h>
#include <varo/net.h>

#include <string>
#include <string_view>

struct DhcpServerConf;
struct DhcpPXEServerConf;

namespace varo::dhcp {

// ---- file names ------------------------------------------------------------------------
// "/etc/dhcpd/dhcpd-<ifname>-<tag><ext>": ext ".conf" for the fragment, ".info" for its
// flag file.
std::string ConfFilePath(std::string_view ifname, std::string_view tag, std::string_view ext);
// The tag of an interface's numbered range `index`: "<ifname><index>". Range 0 is the one
// dhcp-apply writes and the WPAD option is sent on.
std::string NumberedTag(std::string_view ifname, int index);
// "/etc/dhcpd/dhcpd6-<ifname><ext>": the IPv6 fragment (".conf") and its flag (".info").
std::string V6ConfFilePath(std::string_view ifname, std::string_view ext);
// True for the name (in /etc/dhcpd, without directory) of an interface fragment's flag
// file, "dhcpd-*.info" or "dhcpd6-*.info", the two placeholders' flag files apart.
bool IsInterfaceFlagName(std::string_view name);

// ---- flag files ------------------------------------------------------------------------
// The whole content of a flag file: enable="yes" or enable="no", with a line feed.
std::string FlagFileContent(bool enable);
// True when the flag file (a system path) holds the line enable="yes"; a missing file, a
// missing key or any other value reads as off.
[[nodiscard]] bool IsFlagOn(const std::string& flagPath);
// Sets the flag file's enable line to "yes" or "no", keeping its other lines, creating
// the file when missing. False when the file cannot be written (errno set).
[[nodiscard]] bool SetFlag(const std::string& flagPath, bool enable);
// True when the server switch /etc/dhcpd/dhcpd.info says enable="yes".
[[nodiscard]] bool IsServerEnabled();

// ---- writing a fragment and its flag file ----------------------------------------------
// Makes /etc/dhcpd with "mkdir -p", as every writer of its files does. False when mkdir
// did not succeed.
[[nodiscard]] bool MakeDhcpdDir();
// Where WriteFragmentFiles stopped; `path` names the file that could not be written.
struct FragmentWrite {
    enum class Step { kDone, kMakeDir, kFlag, kFragment };
    Step failed = Step::kDone;
    std::string path;
};
// Makes /etc/dhcpd when missing, replaces the flag file of (ifname, tag) with the flag
// content of `enable`, then, when `lines` is given, the fragment with `lines`. Flag file
// first, each replaced whole through an atomic rename, so a reader or a crash never meets
// a torn file.
[[nodiscard]] FragmentWrite WriteFragmentFiles(std::string_view ifname, std::string_view tag,
                                               bool enable, const std::string* lines);
// Makes both files of a placeholder exist (content kept); the first that cannot be made,
// or null.
[[nodiscard]] const char* TouchPlaceholderFiles(const char* fragment, const char* flag);

// ---- per-interface fragments -----------------------------------------------------------
// The text of a fixed-size member, never read past its array even when a caller left it
// without a terminating NUL.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}
// The base fragment lines of a record: interface, range (with the lease time unless it is
// -1), router, the three domain lines when a domain is set, DNS servers. An option whose
// values are all empty is written with none ("dhcp-option=tag:T,option:router"): dnsmasq
// refuses an empty item and sends nothing for such a line.
std::string ServerConfLines(const DhcpServerConf& conf);
// The network-boot fragment: the base lines, then, when a boot file is set, the
// "dhcp-boot" line on the record's tag and the PXE vendor-class rule.
std::string PxeFragmentLines(const DhcpPXEServerConf& conf);

// ---- placeholders ----------------------------------------------------------------------
// The DNS placeholder: "port=0" (dnsmasq leaves DNS to the running DNS server) on a
// one-address loopback range, in the shape of an interface fragment.
std::string DnsPlaceholderLines();
// The static placeholder: a one-address loopback range that serves no client, followed by
// `hostLines` (the static-host file's lines, each ended by a line feed).
std::string StaticPlaceholderLines(std::string_view hostLines);

// ---- WPAD ------------------------------------------------------------------------------
// The WPAD option (252) on the interface's range 0: "dhcp-option=tag:<ifname>0,252",
// then ",<url>" when `enable`, and a line feed. Switched off, the option goes out empty.
std::string WpadOptionLine(std::string_view ifname, bool enable, std::string_view url);

// ---- IPv6 ------------------------------------------------------------------------------
// The IPv6 fragment of an interface's stored record, on the tag "<ifname>@v6" ('@' is in
// no interface name, so it never meets a numbered IPv4 tag):
//     interface=IF
//     enable-ra
//     dhcp-range=set:IF@v6,PREFIX,ra-only,64,VALID          (ra-only)
//     dhcp-range=set:IF@v6,PREFIX,ra-stateless,64,VALID     (ra-stateless)
//     dhcp-range=set:IF@v6,BEGIN,END,64,VALID               (stateful)
//     dhcp-option=tag:IF@v6,option6:dns-server[,[DNS1]][,[DNS2]]
// DNS: "[::]" (the device itself) with use_host_dns, else dns1 and dns2 leaving out "::";
// with none the option carries no value and is not sent. Addresses lose their scope id.
// dnsmasq has no setting for the preferred lifetime or a gateway, so those stay out.
std::string V6FragmentLines(std::string_view ifname, const varo::net::DhcpServer::Conf6& conf);

// ---- static-host lines -----------------------------------------------------------------
// The two line forms of "/etc/dhcpd/dhcpdStatic.ori", which the static placeholder hands
// to dnsmasq; conversions take identifier, host name, address, lease time.
inline constexpr char kStaticV4Format[] = "dhcp-host=%s,%s,%s,%d";
inline constexpr char kStaticV6Format[] = "dhcp-host=id:%s,%s,[%s],%d";
// What starts a static-host line, and the identifier prefix of its client-identifier form.
inline constexpr char kStaticHostKey[] = "dhcp-host=";
inline constexpr char kStaticIdPrefix[] = "id:";
// The address field as a line of each form holds it, with the commas around it:
// ",<ip>," (IPv4) or ",[<ip>]," (IPv6), what a line naming the address contains.
std::string StaticAddressField(std::string_view ip, bool v6);

}  // namespace varo::dhcp
