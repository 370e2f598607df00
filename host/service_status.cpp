#include "service_status.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "dnsmasq_lines.h"
#include "paths.h"
#include "service_state.h"
#include "varo/core.h"

extern char** environ;

namespace varo::host {
namespace {

namespace paths = varo::dhcp::paths;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The value of `key` in a key-value file of the root, empty when it has none.
std::string KeyValue(const char* systemPath, const char* key) {
    char value[VLIBC_TEXT_MAX] = {};
    if (VLIBCFileGetKeyValue(systemPath, key, value, sizeof value, 0) <= 0) return {};
    return value;
}

// The lines of a file of the script's, joined by "; ", with the path of the configuration it
// checked named in words, as the script's own refusal names it.
std::string ScriptFileReason(const char* systemPath) {
    std::string output;
    if (!core::ReadFile(systemPath, output)) return {};
    const std::string checked = core::SysPath(paths::kAssembledDnsmasqConf);
    std::string reason;
    for (const std::string_view line : core::SplitLines(output)) {
        std::string text(core::TrimSpace(line));
        if (text.empty()) continue;
        for (size_t at; (at = text.find(checked)) != std::string::npos;)
            text.replace(at, checked.size(), "the assembled configuration");
        reason += (reason.empty() ? "" : "; ") + text;
    }
    return reason;
}

// The script's last apply, as the metrics judge it (dhcp::LastApplyOutcome), with its reason
// when it failed: dnsmasq's check, or its own words at a start it refused.
Json::Value LastCheck() {
    const std::optional<dhcp::ApplyOutcome> outcome = dhcp::LastApplyOutcome();
    if (!outcome) return Json::Value();
    Json::Value check;
    check["passed"] = outcome->passed;
    check["at"] = static_cast<Json::Int64>(outcome->at.tv_sec);
    std::string reason;
    if (!outcome->passed) {
        reason = ScriptFileReason(paths::kDnsmasqCheckOutput);
        // A check that passed and a start that failed leave dnsmasq's "syntax check OK".
        if (reason.empty() || reason.find("check OK") != std::string::npos)
            reason = ScriptFileReason(paths::kDnsmasqStartErrors);
        if (reason.empty()) reason = "dnsmasq refused the configuration at start";
    }
    check["reason"] = reason;
    return check;
}

// Closes the pipe ends a spawned program should not keep, then frees the actions.
class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

ProgramRun RunCaptured(const std::vector<std::string>& argv) {
    ProgramRun run;
    if (argv.empty()) return run;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return run;
    core::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0].c_str(), actions.get(), nullptr, args.data(), environ) != 0)
        return run;
    writeEnd = core::UniqueFd();
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Read to the end even past the bound, so the program never blocks on a full pipe.
        if (run.output.size() < kMaxCapture)
            run.output.append(buffer,
                              std::min(static_cast<size_t>(got), kMaxCapture - run.output.size()));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

ProgramRun RunServiceRestart() {
    return RunCaptured({core::SysPath(paths::kRcNetwork), paths::kRcRestartArg});
}

std::string ScriptReason(const ProgramRun& run) {
    std::string reason;
    for (const std::string_view line : core::SplitLines(run.output)) {
        std::string_view text = core::TrimSpace(line);
        if (text.rfind("rc.network: ", 0) == 0) text.remove_prefix(sizeof "rc.network: " - 1);
        if (text.empty()) continue;
        reason += (reason.empty() ? "" : "; ") + std::string(text);
    }
    if (reason.empty() && run.status != 0) reason = dhcp::RestartResultText(run.status);
    return reason;
}

std::vector<std::string> LastLines(std::string_view text, size_t count) {
    const std::vector<std::string_view> all = core::SplitLines(text);
    const size_t from = all.size() > count ? all.size() - count : 0;
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

bool ServesOnThisMachine() { return dhcp::ConfiguredServiceMode() == dhcp::ServiceMode::kServe; }

Json::Value DnsmasqLog(size_t lines, const std::string& unit) {
    Json::Value log;
    log["lines"] = Json::Value(Json::arrayValue);
    const auto take = [&](std::string_view text) {
        for (const std::string& line : LastLines(text, lines)) log["lines"].append(line);
    };
    struct stat st {};
    const std::string file = KeyValue(paths::kRcNetworkConf, "DNSMASQ_LOG");
    if (file.empty() || file.front() != '/') {
        // A device whose dnsmasq runs in a unit of its own logs to that unit's journal, which
        // the API's unprivileged user reads through the service's door.
        if (ServesOnThisMachine() && KeyValue(paths::kRcNetworkConf, "DHCP_SERVICE") == "systemd") {
            log["source"] = "journal";
            log["name"] = unit;
            const ProgramRun run =
                RunCaptured({KeyValue(paths::kRcNetworkConf, "VARO_BIN") + "/dhcp-control", "log",
                             std::to_string(lines)});
            if (run.status == 0) take(run.output);
            return log;
        }
        log["source"] = "none";
        log["name"] = file.empty() ? "dnsmasq logs to the system log of this root"
                                   : "dnsmasq logs to the system log facility " + file;
        return log;
    }
    log["source"] = "file";
    log["name"] = file;
    // dnsmasq writes the file itself, by the path it was given: not a path of the root.
    const core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0) return log;
    // The last 64 KiB hold far more than the lines asked for.
    const off_t from = st.st_size > 65536 ? st.st_size - 65536 : 0;
    std::string text(static_cast<size_t>(st.st_size - from), '\0');
    const ssize_t got = ::pread(fd.get(), text.data(), text.size(), from);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    // A read that began inside a line drops that part.
    if (from > 0) text.erase(0, text.find('\n') + 1);
    take(text);
    return log;
}

Json::Value ServiceStatus::Status() const {
    Json::Value status;
    // The server switch as the module reads it (and the metrics and pool figures).
    const bool configured = dhcp::IsServerEnabled();
    const std::optional<pid_t> pid = dhcp::RunningDnsmasqPid();
    status["configured"] = configured;
    status["running"] = pid.has_value();
    status["pid"] = pid ? Json::Value(static_cast<Json::Int>(*pid)) : Json::Value();
    status["served"] = configured && pid.has_value();
    switch (dhcp::ConfiguredServiceMode()) {
    case dhcp::ServiceMode::kCheck: status["mode"] = "check"; break;
    case dhcp::ServiceMode::kServe: status["mode"] = "serve"; break;
    case dhcp::ServiceMode::kUnset: status["mode"] = ""; break;
    }
    status["last_check"] = LastCheck();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!last_) {
        status["last_apply"] = Json::Value();
    } else {
        Json::Value& apply = status["last_apply"];
        apply["at"] = static_cast<Json::Int64>(last_->at);
        apply["what"] = last_->what;
        apply["ok"] = last_->ok;
        apply["reason"] = last_->reason;
    }
    return status;
}

void ServiceStatus::RecordApply(std::string what, bool ok, std::string reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = Apply{Now(), std::move(what), ok, std::move(reason)};
}

Json::Value ServiceStatus::Restart() {
    const ProgramRun run = RunServiceRestart();
    const bool ok = run.status == 0;
    const std::string reason = ScriptReason(run);
    RecordApply("restart", ok, reason);
    Json::Value result;
    result["ok"] = ok;
    result["reason"] = reason;
    result["running"] = dhcp::IsDhcpServiceRunning();
    return result;
}

}  // namespace varo::host
