// service_state: the state of the dnsmasq that the service script runs, read from the
// script's pid file and /proc as its stop reads them, the mode of the script's settings,
// and the result of the script's last restart, from the times of its files. Relies on the
// core library for the system root and the key-value read.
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

ServiceMode ConfiguredServiceMode() {
    char mode[VLIBC_TEXT_MAX] = {};
    if (VLIBCFileGetKeyValue(paths::kRcNetworkConf, paths::kServiceModeKey, mode, sizeof(mode),
                             0) <= 0)
        return ServiceMode::kUnset;
    const std::string_view value = mode;
    if (value == "check") return ServiceMode::kCheck;
    if (value == "serve") return ServiceMode::kServe;
    return ServiceMode::kUnset;
}

namespace {

// What stat says of one of the script's files.
struct Trace {
    timespec modified{};
    timespec changed{};  // a rename sets it: the moment a file was moved to its name
    off_t size = 0;
};

std::optional<Trace> TraceOf(const char* systemPath) {
    struct stat st {};
    if (stat(core::SysPath(systemPath).c_str(), &st) != 0) return std::nullopt;
    return Trace{st.st_mtim, st.st_ctim, st.st_size};
}

bool NotBefore(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

}  // namespace

// The script's traces of one restart, in the order it leaves them: the check writes its
// output; a refused configuration is then renamed to the refused name (by the check, or
// after dnsmasq did not start on it, before the previous one is started again), which sets
// that file's change time and keeps its modification time (the assembly's, before the
// check); every start rewrites dnsmasq's standard error. So a refusal counts when it is no
// older than the check's output; a later check passed. A first start that fails has no
// previous configuration to put back and renames nothing: dnsmasq's reason after the check,
// with no dnsmasq running, is its trace. (Runs of the script are seconds apart, far above
// the file system's clock steps, so a tie means one run.)
std::optional<ApplyOutcome> LastApplyOutcome() {
    const std::optional<Trace> check = TraceOf(paths::kDnsmasqCheckOutput);
    if (!check) return std::nullopt;
    if (const std::optional<Trace> refused = TraceOf(paths::kRefusedDnsmasqConf);
        refused && NotBefore(refused->changed, check->modified))
        return ApplyOutcome{false, refused->changed};
    if (const std::optional<Trace> start = TraceOf(paths::kDnsmasqStartErrors);
        start && start->size > 0 && NotBefore(start->modified, check->modified) &&
        !IsDhcpServiceRunning())
        return ApplyOutcome{false, start->modified};
    return ApplyOutcome{TraceOf(paths::kActiveDnsmasqConf).has_value(), check->modified};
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
