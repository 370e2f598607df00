// What a caller can say about the DHCP service after the service script failed: whether
// the dnsmasq of this root runs, and the words for the script's result. A request whose
// change is kept although the restart failed ("delete_devices") says both in its log line,
// so the administrator learns that the change stands and what the service does now.
// Nothing here logs.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>

namespace varo::dhcp {

// True when the pid file of the service script names a live process started on this
// root's configuration in force (the test the script's own stop makes, so a stale pid
// file or a reused pid does not count). A root in check mode never runs one.
[[nodiscard]] bool IsDhcpServiceRunning();
// The pid of that dnsmasq, when it runs.
[[nodiscard]] std::optional<pid_t> RunningDnsmasqPid();
// The service script's last check of an assembled configuration, from the times of its
// files: it ran when its output exists, and passed when the configuration in force is
// newer than the last one it refused (or none was refused).
struct ConfigCheck {
    bool passed = false;
    timespec at{};  // when the check wrote its output
};
[[nodiscard]] std::optional<ConfigCheck> LastConfigCheck();
// "the DHCP service is running" or "the DHCP service is not running", as it is now.
[[nodiscard]] std::string DhcpServiceState();
// The result of "/etc/rc.network nat-restart-dhcp" as VLIBCExec gave it, in words:
// "/etc/rc.network nat-restart-dhcp exited with status 1", or "... could not be run".
[[nodiscard]] std::string RestartResultText(int status);

}  // namespace varo::dhcp
