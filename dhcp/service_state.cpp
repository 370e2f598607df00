// service_state: the state of the dnsmasq that the service script runs, read from the
// script's pid file and /proc as its stop reads them, and the result of the script's last
// check, from the times of its files. Relies on the core library for the
// system root.
#include "service_state.h"

#include <stdlib.h>
#include <sys/stat.h>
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

namespace {

bool ModTime(const char* systemPath, timespec& time) {
    struct stat st {};
    if (stat(core::SysPath(systemPath).c_str(), &st) != 0) return false;
    time = st.st_mtim;
    return true;
}

bool Later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::optional<ConfigCheck> LastConfigCheck() {
    ConfigCheck check;
    if (!ModTime(paths::kDnsmasqCheckOutput, check.at)) return std::nullopt;
    timespec active{}, refused{};
    check.passed = ModTime(paths::kActiveDnsmasqConf, active) &&
                   (!ModTime(paths::kRefusedDnsmasqConf, refused) || Later(active, refused));
    return check;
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
