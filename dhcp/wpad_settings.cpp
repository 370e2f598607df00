// The WPAD settings and fragment files, and the restart that makes dnsmasq read them.
// Relies on the network library's key-value settings object for the settings files, and
// on the core library's atomic file replace, backup by link and "apply, and put back on
// failure" to take back a change that is not in force.
#include "wpad_settings.h"

#include <varo/core.h>
#include <varo/net.h>

#include "dnsmasq_lines.h"
#include "paths.h"
#include "validators.h"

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
    const std::string fragmentPath = paths::WpadFragment(ifname);
    const std::string line =
        WpadOptionLine(ifname, change.enable.value_or(false), change.url.value_or(std::string()));
    // Checked names and URLs always fit; this keeps any other caller from making a line that
    // dnsmasq would read as two.
    if (!FitsDnsmasqLines(line)) return WpadApply{Step::kFragment, fragmentPath};
    core::FileBackup settingsBefore;
    if (!settingsBefore.Take(settingsPath)) return WpadApply{Step::kSettings, settingsPath};
    varo::net::utils::ConfigNoSection config;
    config.SetName(settingsPath);
    if (change.enable) config.AddKeyValue("enable", *change.enable);
    if (change.url) config.AddKeyValue("url", *change.url);
    if (config.Write() < 0) return WpadApply{Step::kSettings, settingsPath};

    core::FileBackup fragmentBefore;
    if (!fragmentBefore.Take(fragmentPath) || !varo::core::ReplaceFile(fragmentPath, line)) {
        // The settings must not tell of a URL that no fragment hands out.
        static_cast<void>(settingsBefore.Restore());
        return WpadApply{Step::kFragment, fragmentPath};
    }

    const int rc = core::ApplyOrPutBack(
        [] {
            return VLIBCExec(paths::kRcNetwork, paths::kRcRestartArg, nullptr, nullptr, nullptr);
        },
        {&settingsBefore, &fragmentBefore});
    if (rc < 0) return WpadApply{Step::kRestart, paths::kRcNetwork};
    if (rc > 0) return WpadApply{Step::kRefused, paths::kRcNetwork};
    return WpadApply{};
}

}  // namespace varo::dhcp
