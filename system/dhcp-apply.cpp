// dhcp-apply: turns the network library's DHCP server configuration store into the dnsmasq
// fragments that the service script assembles. The network library cannot write them
// itself (the module that owns the fragment writers links against it), so its Set and
// Delete run "/etc/rc.network nat-restart-dhcp", and the script runs this program first.
//
// Contract
//   dhcp-apply [IFNAME...]
//     Without names: every interface of the store /etc/varonet/dhcpserver/ and every
//     interface applied before; with names: only those. The system root is $VARO_SYSROOT.
//   Per interface IF and family, when the store has a record:
//     IPv4: the fragment of IF's first range, tag IF0, /etc/dhcpd/dhcpd-IF-IF0.conf and its
//       flag file .info, through VARODHCPSetDhcpServerConfigFiles (switched as the record's
//       "enable"; a disabled record writes only the flag). Router = gateway; DNS servers:
//       with use_host_dns the device itself (0.0.0.0), else dns1 and dns2 (0.0.0.0 = none
//       for dns2; dnsmasq reads a dns1 of 0.0.0.0 as the device).
//     IPv6: /etc/dhcpd/dhcpd6-IF.conf and /etc/dhcpd/dhcpd6-IF.info (enable="yes"/"no"),
//       the fragment as varo::dhcp::V6FragmentLines builds it (dnsmasq_lines.h).
//   A family applied before whose record is gone (DhcpServer::Delete): its flag file is
//     switched to enable="no"; the fragment stays, as switched-off fragments do.
//     The families applied so far are listed in /var/lib/varonet/dhcp-applied, each before
//     its fragment is first written (a list that cannot be saved writes no fragment).
//   Last, the server switch /etc/dhcpd/dhcpd.info: enable="yes" while any fragment (a .conf
//     with its .info: dhcpd-IF-TAG or dhcpd6-IF, the static and dns placeholders apart) is
//     switched on, else enable="no"; its other keys are kept.
//   Exit status 0: done; 1: a record could not be read or a file not written (the reason
//     on standard error); 2: bad arguments. Nothing is written to standard output.
#include <dirent.h>
#include <errno.h>
#include <syslog.h>
#include <varo/core.h>
#include <varo/net.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "dnsmasq_lines.h"
#include "paths.h"
#include "varodhcp.h"

namespace {

using varo::net::DhcpServer;
namespace paths = varo::dhcp::paths;

constexpr char kV4[] = "ipv4";
constexpr char kV6[] = "ipv6";

void Fail(const std::string& why) { syslog(LOG_ERR, "dhcp-apply: %s", why.c_str()); }

// The flag file of an interface's IPv4 fragment: the one of its range 0.
std::string V4FlagFile(const std::string& ifname) {
    return varo::dhcp::ConfFilePath(ifname, varo::dhcp::NumberedTag(ifname, 0), ".info");
}

bool MakeDirs(const char* systemDir) {
    std::error_code ec;
    std::filesystem::create_directories(varo::core::SysPath(systemDir), ec);
    if (ec) Fail(std::string("cannot create ") + systemDir + ": " + ec.message());
    return !ec;
}

bool Apply4(const std::string& ifname, const DhcpServer::Conf4& c) {
    DhcpServerConf conf{};
    const std::string tag = varo::dhcp::NumberedTag(ifname, 0);
    const uint32_t mask = c.prefix == 0 ? 0 : ~uint32_t(0) << (32 - c.prefix);
    varo::core::CopyBounded(conf.ifname, sizeof conf.ifname, ifname);
    varo::core::CopyBounded(conf.tag, sizeof conf.tag, tag);
    varo::core::CopyBounded(conf.startIp, sizeof conf.startIp, c.begin.to_string());
    varo::core::CopyBounded(conf.endIp, sizeof conf.endIp, c.end.to_string());
    varo::core::CopyBounded(conf.netmask, sizeof conf.netmask,
                            boost::asio::ip::address_v4(mask).to_string());
    varo::core::CopyBounded(conf.router, sizeof conf.router, c.gateway.to_string());
    if (c.use_host_dns) {
        varo::core::CopyBounded(conf.dns1, sizeof conf.dns1, "0.0.0.0");
    } else {
        varo::core::CopyBounded(conf.dns1, sizeof conf.dns1, c.dns1.to_string());
        if (!c.dns2.is_unspecified())
            varo::core::CopyBounded(conf.dns2, sizeof conf.dns2, c.dns2.to_string());
    }
    varo::core::CopyBounded(conf.domain, sizeof conf.domain, c.domain);
    conf.leaseTime = static_cast<int>(c.lease);  // the library keeps it within int32
    if (VARODHCPSetDhcpServerConfigFiles(&conf, c.enable ? 1 : 0) != 1) {
        Fail("cannot write the IPv4 fragment of " + ifname);
        return false;
    }
    return true;
}

bool Apply6(const std::string& ifname, const DhcpServer::Conf6& c) {
    if (!MakeDirs(paths::kDhcpdDir)) return false;
    const std::string conf = varo::dhcp::V6ConfFilePath(ifname, ".conf");
    const std::string flag = varo::dhcp::V6ConfFilePath(ifname, ".info");
    // Fragment first: a switched-on flag never points at an old fragment.
    if (!varo::core::ReplaceFile(conf, varo::dhcp::V6FragmentLines(ifname, c)) ||
        !varo::core::ReplaceFile(flag, varo::dhcp::FlagFileContent(c.enable))) {
        Fail("cannot write " + conf + " or " + flag + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// Switches an earlier fragment off by its flag file, when there is one.
bool SwitchOff(const std::string& flag) {
    if (VLIBCFileExist(flag.c_str()) != 1) return true;
    if (!varo::dhcp::SetFlag(flag, false)) {
        Fail("cannot switch off " + flag + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// "ipv4 eth0" lines: the families written before.
std::set<std::pair<std::string, std::string>> LoadApplied() {
    std::set<std::pair<std::string, std::string>> applied;
    std::string text;
    if (!varo::core::ReadFile(paths::kAppliedList, text)) return applied;
    for (const std::string_view line : varo::core::SplitLines(text)) {
        const size_t blank = line.find(' ');
        const std::string_view ifname =
            blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        // The names become parts of paths: a damaged list must not lead elsewhere.
        if (!ifname.empty() && ifname.find('/') == std::string_view::npos && ifname[0] != '.')
            applied.emplace(line.substr(0, blank), ifname);
    }
    return applied;
}

bool SaveApplied(const std::set<std::pair<std::string, std::string>>& applied) {
    std::string text;
    for (const auto& [family, ifname] : applied) text += family + " " + ifname + "\n";
    if (!MakeDirs(paths::kApplyStateDir)) return false;
    if (!varo::core::ReplaceFile(paths::kAppliedList, text)) {
        Fail(std::string("cannot write ") + paths::kAppliedList + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// True when some fragment of any interface is switched on.
bool AnyFragmentOn() {
    using DirPtr = std::unique_ptr<DIR, varo::core::Closer<&closedir>>;
    DirPtr dir(::opendir(varo::core::SysPath(paths::kDhcpdDir).c_str()));
    if (!dir) return false;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (!varo::dhcp::IsInterfaceFlagName(name)) continue;
        const std::string flag = std::string(paths::kDhcpdDir) + "/" + name;
        const std::string conf = flag.substr(0, flag.size() - 5) + ".conf";
        if (VLIBCFileExist(conf.c_str()) != 1) continue;  // a settings file, no fragment
        if (varo::dhcp::IsFlagOn(flag)) return true;
    }
    return false;
}

bool WriteServerSwitch() {
    const bool on = AnyFragmentOn();
    // With nothing switched on and no switch file, the server is off already.
    if (!on && VLIBCFileExist(paths::kServerInfo) != 1) return true;
    if (!MakeDirs(paths::kDhcpdDir)) return false;
    if (!varo::dhcp::SetFlag(paths::kServerInfo, on)) {
        Fail(std::string("cannot write ") + paths::kServerInfo + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    openlog("dhcp-apply", LOG_PERROR, LOG_DAEMON);
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name.empty() || name[0] == '-' || name.find('/') != std::string::npos) {
            std::fprintf(stderr, "usage: dhcp-apply [IFNAME...]\n");
            return 2;
        }
        only.insert(name);
    }

    std::map<std::string, DhcpServer::Conf4> list4;
    std::map<std::string, DhcpServer::Conf6> list6;
    try {
        list4 = DhcpServer().List4();
        list6 = DhcpServer().List6();
    } catch (const std::exception& e) {
        Fail(std::string("cannot read the server configuration: ") + e.what());
        return 1;
    }
    auto wanted = [&](const std::string& ifname) { return only.empty() || only.count(ifname); };

    bool ok = true;
    auto applied = LoadApplied();
    const auto before = applied;
    // Listed before their fragments are written: a fragment written by a run that then
    // failed (a full disk) must be switched off by the next run once its record is gone.
    for (const auto& entry : list4)
        if (wanted(entry.first)) applied.emplace(kV4, entry.first);
    for (const auto& entry : list6)
        if (wanted(entry.first)) applied.emplace(kV6, entry.first);
    if (applied != before && !SaveApplied(applied)) return 1;
    const auto listed = applied;
    for (const auto& [ifname, conf] : list4) {
        if (wanted(ifname) && !Apply4(ifname, conf)) ok = false;
    }
    for (const auto& [ifname, conf] : list6) {
        if (wanted(ifname) && !Apply6(ifname, conf)) ok = false;
    }
    for (const auto& entry : before) {
        const auto& [family, ifname] = entry;
        if (!wanted(ifname)) continue;
        const bool stored = family == kV4 ? list4.count(ifname) != 0 : list6.count(ifname) != 0;
        if (stored) continue;
        if (SwitchOff(family == kV4 ? V4FlagFile(ifname)
                                    : varo::dhcp::V6ConfFilePath(ifname, ".info")))
            applied.erase(entry);
        else
            ok = false;
    }
    if (applied != listed && !SaveApplied(applied)) ok = false;
    if (!WriteServerSwitch()) ok = false;
    return ok ? 0 : 1;
}
