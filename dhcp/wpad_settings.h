// The WPAD files of an interface: the settings file that remembers the switch and the URL
// ("/etc/dhcpd/wpad-<ifname>.info", key="value" lines), the server-wide settings file that
// a query falls back to, and the one-line fragment that hands the URL to the clients of
// the interface's range 0 in option 252 ("/etc/dhcpd/wpad-<ifname>.conf"). Paths come from
// paths.h, the fragment line from dnsmasq_lines.h.
//
// The interface name and the URL must already have passed IsSafeConfName and IsSafeUrl.
// Nothing here logs: each result names the step and the file that failed, for the
// handler to log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varo::dhcp {

// What ReadWpadSettings found.
struct WpadSettingsRead {
    enum class Status {
        kRead,        // `enable` and `url` hold the file's values
        kNone,        // neither file exists: switched off, no URL
        kUnreadable,  // `path` exists but could not be read
    };
    Status status = Status::kNone;
    // The file read or that could not be read: the interface's, else the server-wide one.
    std::string path;
    bool serverWide = false;
    bool enable = false;  // the settings say enable="yes"
    std::string url;
};
// The interface's settings, else the server-wide ones, else switched off.
[[nodiscard]] WpadSettingsRead ReadWpadSettings(std::string_view ifname);

// A change of the settings; a member left out is not written to the settings file. The
// fragment line follows the change alone, never what was stored before: switched on only
// when `enable` is true, with `url` (empty when left out).
struct WpadChange {
    std::optional<bool> enable;
    std::optional<std::string> url;
};
// Where ApplyWpadChange stopped; `path` names the file of a failed write.
struct WpadApply {
    enum class Step { kDone, kSettings, kFragment, kRestart, kRefused };
    Step failed = Step::kDone;
    std::string path;
};
// Replaces the settings file with the change, then the fragment with its option line, each
// whole, then runs "/etc/rc.network nat-restart-dhcp"; the first failure stops the rest,
// and whatever failed, both files are as they were before the call (put back by rename,
// so a full disk does not stop it): an answer of failure never leaves a change on file.
// kRestart: the script could not be run. kRefused: the script ran and refused the
// configuration (a non-zero exit status); it is run once more on the files put back.
[[nodiscard]] WpadApply ApplyWpadChange(std::string_view ifname, const WpadChange& change);

}  // namespace varo::dhcp
