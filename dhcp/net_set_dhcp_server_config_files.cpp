// net_set_dhcp_server_config_files: writes one per-interface dnsmasq fragment and its flag
// file from a DhcpServerConf, and owns what the network-boot writer shares with it: the
// file names, the flag file's content, the record check and the base fragment lines.
//
// Both files are replaced whole through an atomic rename, flag file first, so a reader or
// a crash never meets a torn file. A record is refused before anything is written when a
// member would change what a path or a fragment line means, or would make dnsmasq refuse
// the fragment and with it the whole DHCP service.
#include <varo/core.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "dhcp_internal.h"
#include "dhcp_log.h"
#include "varodhcp.h"

namespace {

constexpr char kLogUnit[] = "net_set_dhcp_server_config_files";

template <size_t N>
bool IsTerminated(const char (&field)[N]) {
    return memchr(field, '\0', N) != nullptr;
}

bool IsIpv4(std::string_view text) { return BlVLIBIsIpAddr(std::string(text).c_str()) != 0; }

bool IsIpv4OrEmpty(std::string_view text) { return text.empty() || IsIpv4(text); }

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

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

}  // namespace

namespace varo::dhcp {

std::string ConfFilePath(std::string_view ifname, std::string_view tag, std::string_view ext) {
    std::string path(paths::kConfBase);
    path.append("-").append(ifname).append("-").append(tag).append(ext);
    return path;
}

std::string FlagFileContent(bool enable) { return enable ? "enable=\"yes\"\n" : "enable=\"no\"\n"; }

bool IsWritableServerConf(const DhcpServerConf& c) {
    if (!IsTerminated(c.ifname) || !IsTerminated(c.tag) || !IsTerminated(c.domain) ||
        !IsTerminated(c.startIp) || !IsTerminated(c.endIp) || !IsTerminated(c.netmask) ||
        !IsTerminated(c.router) || !IsTerminated(c.dns1) || !IsTerminated(c.dns2))
        return false;
    // -1 is the reader's "range without a lease time" and is written back that way; any
    // other negative lease time is a range dnsmasq refuses.
    return varo::dhcp::IsSafeConfName(c.ifname) && varo::dhcp::IsSafeConfName(c.tag) &&
           IsIpv4(c.startIp) && IsIpv4(c.endIp) && IsIpv4(c.netmask) && IsIpv4OrEmpty(c.router) &&
           IsIpv4OrEmpty(c.dns1) && IsIpv4OrEmpty(c.dns2) && !HasLineBreak(c.domain) &&
           c.leaseTime >= -1;
}

std::string ServerConfLines(const DhcpServerConf& c) {
    const std::string_view tag = FieldText(c.tag);
    const std::string_view domain = FieldText(c.domain);
    std::string lines = "interface=";
    lines.append(FieldText(c.ifname)).append("\n");
    lines.append("dhcp-range=set:").append(tag).append(",").append(FieldText(c.startIp));
    lines.append(",").append(FieldText(c.endIp)).append(",").append(FieldText(c.netmask));
    if (c.leaseTime != -1) lines.append(",").append(std::to_string(c.leaseTime));
    lines.append("\n");
    lines += OptionLine(tag, "option:router", {FieldText(c.router)});
    if (!domain.empty()) {
        lines += OptionLine(tag, "option:domain-search", {domain});
        lines += OptionLine(tag, "option:domain-name", {domain});
        lines.append("domain=").append(domain).append("\n");
    }
    lines += OptionLine(tag, "option:dns-server", {FieldText(c.dns1), FieldText(c.dns2)});
    return lines;
}

}  // namespace varo::dhcp

int VARODHCPSetDhcpServerConfigFiles(const DhcpServerConf* conf, int enable) {
    namespace paths = varo::dhcp::paths;
    if (conf == nullptr || !varo::dhcp::IsWritableServerConf(*conf)) {
        VARO_LOG_ERR("Bad parameters.");
        return 0;
    }
    const std::string flagFile = varo::dhcp::ConfFilePath(conf->ifname, conf->tag, ".info");
    if (VLIBCExec(paths::kMkdir, "-p", paths::kDhcpdDir, NULL, NULL) != 0) {
        VARO_LOG_ERR("Failed to mkdir [%s]", paths::kDhcpdDir);
        return 0;
    }
    if (!varo::core::ReplaceFile(flagFile, varo::dhcp::FlagFileContent(enable != 0))) {
        VARO_LOG_ERR("Failed to open file [%s].", flagFile.c_str());
        return 0;
    }
    // Switching off touches only the flag file; the fragment stays for a later switch-on.
    if (enable == 0) return 1;

    const std::string fragment = varo::dhcp::ConfFilePath(conf->ifname, conf->tag, ".conf");
    if (!varo::core::ReplaceFile(fragment, varo::dhcp::ServerConfLines(*conf))) {
        VARO_LOG_ERR("Failed to open file [%s].", fragment.c_str());
        VARO_LOG_ERR("Failed to set config file of dhcp server [%s].", conf->ifname);
        return 0;
    }
    return 1;
}
