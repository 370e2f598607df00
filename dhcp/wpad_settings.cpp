// The WPAD settings and fragment files, and the restart that makes dnsmasq read them.
// Relies on the network library's key-value settings object for the settings files and on
// the core library's atomic file replace and program start.
#include "wpad_settings.h"

#include <varo/core.h>
#include <varo/net.h>

#include "dnsmasq_lines.h"
#include "paths.h"

namespace varo::dhcp {

WpadSettingsRead ReadWpadSettings(std::string_view ifname) {
    WpadSettingsRead read;
    read.path = paths::WpadSettings(ifname);
    if (!VLIBCFileExist(read.path.c_str())) {
        if (!VLIBCFileExist(paths::kWpadServerWide)) return read;
        read.path = paths::kWpadServerWide;
        read.serverWide = true;
    }
    varo::net::utils::ConfigNoSection config;
    config.SetName(read.path);
    if (config.Read() < 0) {
        read.status = WpadSettingsRead::Status::kUnreadable;
        return read;
    }
    read.status = WpadSettingsRead::Status::kRead;
    read.enable = config.GetKeyValue("enable") == "yes";
    read.url = config.GetKeyValue("url");
    return read;
}

WpadApply ApplyWpadChange(std::string_view ifname, const WpadChange& change) {
    using Step = WpadApply::Step;
    const std::string settingsPath = paths::WpadSettings(ifname);
    varo::net::utils::ConfigNoSection config;
    config.SetName(settingsPath);
    if (change.enable) config.AddKeyValue("enable", *change.enable);
    if (change.url) config.AddKeyValue("url", *change.url);
    if (config.Write() < 0) return WpadApply{Step::kSettings, settingsPath};

    const std::string fragmentPath = paths::WpadFragment(ifname);
    const std::string line =
        WpadOptionLine(ifname, change.enable.value_or(false), change.url.value_or(std::string()));
    if (!varo::core::ReplaceFile(fragmentPath, line))
        return WpadApply{Step::kFragment, fragmentPath};

    if (VLIBCExec(paths::kRcNetwork, paths::kRcRestartArg, nullptr, nullptr, nullptr) < 0)
        return WpadApply{Step::kRestart, paths::kRcNetwork};
    return WpadApply{};
}

}  // namespace varo::dhcp
