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
// The mode the root's service script runs in, as its settings file names it
// (DHCP_MODE in /etc/rc.network.conf): check assembles and checks a configuration and never
// starts dnsmasq (the demo); serve also (re)starts dnsmasq. kUnset: the file names neither,
// and the script refuses every call.
enum class ServiceMode { kUnset, kCheck, kServe };
[[nodiscard]] ServiceMode ConfiguredServiceMode();
// The result of the service script's last restart that got as far as checking a
// configuration, judged by the newest trace the script left: `passed` is false when a
// configuration was refused after the last check ran (by the check, or by dnsmasq at its
// start, when the previous one is put back), or when dnsmasq wrote a reason on its standard
// error at a start after that check and does not run (a first start, with no previous
// configuration to go back to). None until the script has checked a configuration.
struct ApplyOutcome {
    bool passed = false;
    timespec at{};  // when that trace was left: the check's output, the refusal, the start
};
[[nodiscard]] std::optional<ApplyOutcome> LastApplyOutcome();
// "the DHCP service is running" or "the DHCP service is not running", as it is now.
[[nodiscard]] std::string DhcpServiceState();
// The result of "/etc/rc.network nat-restart-dhcp" as VLIBCExec gave it, in words:
// "/etc/rc.network nat-restart-dhcp exited with status 1", or "... could not be run".
[[nodiscard]] std::string RestartResultText(int status);

}  // namespace varo::dhcp
