// dnsmasq_lines: builds every line dnsmasq reads and owns the flag files' "enable" key.
// Relies on paths.h for the file names and on the core library's key-value functions for
// the flag files; it does not log.
#include "dnsmasq_lines.h"

#include <varo/core.h>

#include <cstring>
#include <initializer_list>

#include "paths.h"
#include "varodhcp.h"

namespace varo::dhcp {

namespace {

constexpr char kFlagKey[] = "enable";
// The flag line as dnsmasq's fragment assembler and the readers expect it: key="value".
constexpr char kFlagFormat[] = "%s=\"%s\"\n";
constexpr char kV6TagSuffix[] = "@v6";

// "dhcp-option=tag:<tag>,<option>[,<value>...]" with the empty values left out: dnsmasq
// refuses an empty item ("option:router,"), and an option without values sends nothing.
std::string OptionLine(std::string_view tag, std::string_view option,
                       std::initializer_list<std::string_view> values) {
    std::string line = "dhcp-option=tag:";
    line.append(tag).append(",").append(option);
    for (std::string_view v : values) {
        if (!v.empty()) line.append(",").append(v);
    }
    line.push_back('\n');
    return line;
}

// A one-address loopback range that no client is ever served from: what makes a
// placeholder a fragment of the usual shape.
std::string LoopbackRangeLines(std::string_view tag) {
    // The tag doubles as the interface name, so the tag "dns" gives "interface=dns" and "set:dns".
    std::string lines = "interface=";
    lines.append(tag).append("\n");
    lines.append("dhcp-range=set:")
        .append(tag)
        .append(",127.0.0.1,127.0.0.1,255.255.255.0,86400\n");
    lines += OptionLine(tag, "option:router", {"127.0.0.1"});
    lines += OptionLine(tag, "option:dns-server", {"127.0.0.1"});
    return lines;
}

// IPv6 text without a scope id: dnsmasq lines take none.
std::string Plain6(boost::asio::ip::address_v6 a) {
    // The address is a by-value copy, so clearing the scope leaves the caller's record alone. With
    // a nonzero scope, to_string would append it after a '%'.
    a.scope_id(0);
    return a.to_string();
}

// substr clamps the count to the text, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view start) {
    return s.substr(0, start.size()) == start;
}

// The size test must come first: for a shorter text the subtraction would wrap around and substr
// would throw.
bool EndsWith(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string_view BaseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::string ConfFilePath(std::string_view ifname, std::string_view tag, std::string_view ext) {
    std::string path(paths::kConfBase);
    path.append("-").append(ifname).append("-").append(tag).append(ext);
    return path;
}

std::string NumberedTag(std::string_view ifname, int index) {
    return std::string(ifname).append(std::to_string(index));
}

std::string V6ConfFilePath(std::string_view ifname, std::string_view ext) {
    return std::string(paths::kDhcpdDir).append("/dhcpd6-").append(ifname).append(ext);
}

bool IsInterfaceFlagName(std::string_view name) {
    const bool flag =
        (StartsWith(name, "dhcpd-") || StartsWith(name, "dhcpd6-")) && EndsWith(name, ".info");
    // The constants are full paths while the name has no directory, hence the comparison by base
    // name. The server switch "dhcpd.info" already fails the prefix test, as no dash follows
    // "dhcpd".
    return flag && name != BaseName(paths::kStaticFlag) && name != BaseName(paths::kDnsFlag);
}

std::string FlagFileContent(bool enable) { return enable ? "enable=\"yes\"\n" : "enable=\"no\"\n"; }

bool IsFlagOn(const std::string& flagPath) {
    char value[VLIBC_TEXT_MAX] = {};
    // A result of zero or less, for an empty value or a failed lookup, reads as off. The
    // comparison is exact, so "YES" is off too.
    return VLIBCFileGetKeyValue(flagPath.c_str(), kFlagKey, value, sizeof(value), 0) > 0 &&
           std::strcmp(value, "yes") == 0;
}

bool SetFlag(const std::string& flagPath, bool enable) {
    // The format gives a line written here the same shape as the one FlagFileContent builds, so
    // IsFlagOn reads both alike.
    return VLIBCFileSetKeyValue(flagPath.c_str(), kFlagKey, enable ? "yes" : "no", kFlagFormat) ==
           1;
}

bool IsServerEnabled() { return IsFlagOn(paths::kServerInfo); }

bool MakeDhcpdDir() {
    // With -p an existing directory counts as success, which lets WriteFragmentFiles call this
    // before each write.
    return VLIBCExec(paths::kMkdir, "-p", paths::kDhcpdDir, nullptr, nullptr) == 0;
}

// The first failing step ends the write and nothing is rolled back: after kFragment the flag file
// already holds the new value while the fragment keeps its old text.
FragmentWrite WriteFragmentFiles(std::string_view ifname, std::string_view tag, bool enable,
                                 const std::string* lines) {
    using Step = FragmentWrite::Step;
    if (!MakeDhcpdDir()) return {Step::kMakeDir, paths::kDhcpdDir};
    const std::string flagFile = ConfFilePath(ifname, tag, ".info");
    if (!core::ReplaceFile(flagFile, FlagFileContent(enable))) return {Step::kFlag, flagFile};
    // Null changes the flag alone and leaves the fragment as it is; a pointer to an empty string
    // would replace the fragment with an empty file. The default result means kDone with no path.
    if (!lines) return {};
    const std::string fragment = ConfFilePath(ifname, tag, ".conf");
    if (!core::ReplaceFile(fragment, *lines)) return {Step::kFragment, fragment};
    return {};
}

const char* TouchPlaceholderFiles(const char* fragment, const char* flag) {
    // The fragment is touched first, and a failure there leaves the flag file untouched. The
    // returned pointer is one of the two arguments, so there is nothing to free.
    for (const char* file : {fragment, flag}) {
        if (VLIBCFileTouch(file) != 0) return file;
    }
    return nullptr;
}

std::string ServerConfLines(const DhcpServerConf& c) {
    const std::string_view tag = FieldText(c.tag);
    const std::string_view domain = FieldText(c.domain);
    std::string lines = "interface=";
    lines.append(FieldText(c.ifname)).append("\n");
    lines.append("dhcp-range=set:").append(tag).append(",").append(FieldText(c.startIp));
    lines.append(",").append(FieldText(c.endIp)).append(",").append(FieldText(c.netmask));
    // Only -1 drops the field, and dnsmasq then applies its own default lease time. Any other
    // number is written as it stands.
    if (c.leaseTime != -1) lines.append(",").append(std::to_string(c.leaseTime));
    lines.append("\n");
    lines += OptionLine(tag, "option:router", {FieldText(c.router)});
    if (!domain.empty()) {
        lines += OptionLine(tag, "option:domain-search", {domain});
        lines += OptionLine(tag, "option:domain-name", {domain});
        lines.append("domain=").append(domain).append("\n");
    }
    // With dns1 empty and dns2 set, OptionLine writes dns2 directly after the option name, so no
    // gap marks the missing first server.
    lines += OptionLine(tag, "option:dns-server", {FieldText(c.dns1), FieldText(c.dns2)});
    return lines;
}

std::string PxeFragmentLines(const DhcpPXEServerConf& conf) {
    std::string lines = ServerConfLines(conf.base);
    const std::string_view bootFile = FieldText(conf.bootFile);
    if (!bootFile.empty()) {
        // This is the tag that the dhcp-range line of the base sets, so the boot file goes to
        // clients served from this range.
        lines.append("dhcp-boot=tag:").append(FieldText(conf.base.tag));
        lines.append(",").append(bootFile).append("\n");
        lines.append("dhcp-vendorclass=set:pxe,PXEClient\n");
    }
    return lines;
}

std::string DnsPlaceholderLines() { return "port=0\n" + LoopbackRangeLines("dns"); }

std::string StaticPlaceholderLines(std::string_view hostLines) {
    // The host lines are added unchanged, so they must already be complete dnsmasq lines.
    return LoopbackRangeLines("static").append(hostLines);
}

std::string WpadOptionLine(std::string_view ifname, bool enable, std::string_view url) {
    std::string line = "dhcp-option=tag:";
    line.append(NumberedTag(ifname, 0)).append(",252");
    // For "eth1" the line is "dhcp-option=tag:eth10,252" when off and gains the comma and url when
    // on. Unlike OptionLine, nothing here drops an empty url, so with enable set it must hold
    // text.
    if (enable) line.append(",").append(url);
    line.push_back('\n');
    return line;
}

std::string V6FragmentLines(std::string_view ifname, const varo::net::DhcpServer::Conf6& c) {
    using Conf6 = varo::net::DhcpServer::Conf6;
    const std::string tag = std::string(ifname).append(kV6TagSuffix);
    const std::string valid = std::to_string(c.valid_life_time);
    std::string range;
    // The two router-advertisement modes name the prefix, since clients form their own addresses
    // from it; the stateful mode names the first and last address to lease. The 64 is the prefix
    // length in all three.
    switch (c.type) {
        case Conf6::RA_ONLY:
            range = Plain6(c.prefix) + ",ra-only,64," + valid;
            break;
        case Conf6::RA_STATELESS:
            range = Plain6(c.prefix) + ",ra-stateless,64," + valid;
            break;
        case Conf6::STATEFUL:
            range = Plain6(c.begin) + "," + Plain6(c.end) + ",64," + valid;
            break;
    }
    std::string dns1, dns2;
    if (c.use_host_dns) {
        dns1 = "[::]";
    } else {
        // An unset server must stay an empty string so that OptionLine leaves it out. Written in
        // brackets it would become "[::]", which dnsmasq takes as its own address, the very
        // meaning of use_host_dns.
        if (!c.dns1.is_unspecified()) dns1 = "[" + Plain6(c.dns1) + "]";
        if (!c.dns2.is_unspecified()) dns2 = "[" + Plain6(c.dns2) + "]";
    }
    std::string text = "interface=";
    text.append(ifname).append("\nenable-ra\n");
    text.append("dhcp-range=set:").append(tag).append(",").append(range).append("\n");
    text += OptionLine(tag, "option6:dns-server", {dns1, dns2});
    return text;
}

// The commas on both sides make a search match the whole address: one ending in ".2" does not
// match a line whose address ends in ".25".
std::string StaticAddressField(std::string_view ip, bool v6) {
    std::string field = v6 ? ",[" : ",";
    field.append(ip).append(v6 ? "]," : ",");
    return field;
}

}  // namespace varo::dhcp
