// service_state: the state of the dnsmasq that the service script runs, read from the
// script's pid file and /proc as its stop reads them. Relies on the core library for the
// system root.
#include "service_state.h"

#include <stdlib.h>
#include <varo/core.h>

#include <string_view>

#include "paths.h"

namespace varo::dhcp {

std::optional<pid_t> RunningDnsmasqPid() {
    std::string pidText;
    if (!core::ReadFile(paths::kDnsmasqPidFile, pidText)) return std::nullopt;
    const std::string_view digits = core::TrimSpace(pidText);
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::string cmdline;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (!core::ReadProcessFile(pid, "cmdline", cmdline)) return std::nullopt;
    // The script names the file by its physical path (its root is found with pwd -P).
    std::string active = core::SysPath(paths::kActiveDnsmasqConf);
    if (char* real = ::realpath(active.c_str(), nullptr)) {
        active = real;
        ::free(real);
    }
    const std::string wanted = "--conf-file=" + active;
    for (const std::string_view arg : core::SplitFields(cmdline, '\0'))
        if (arg == wanted) return pid;
    return std::nullopt;
}

bool IsDhcpServiceRunning() { return RunningDnsmasqPid().has_value(); }

std::string DhcpServiceState() {
    return IsDhcpServiceRunning() ? "the DHCP service is running"
                                  : "the DHCP service is not running";
}

std::string RestartResultText(int status) {
    std::string text = std::string(paths::kRcNetwork) + " " + paths::kRcRestartArg;
    if (status < 0) return text + " could not be run";
    return text + " exited with status " + std::to_string(status);
}

}  // namespace varo::dhcp
