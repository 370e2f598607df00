// Running the programs under test: one way to start a program with an argument vector (no
// shell to quote for), a changed environment and a given standard input, and to collect its
// exit status and outputs within a bounded time. The outputs go to files of a temporary
// directory rather than pipes, so a daemon the program leaves behind holding them open
// cannot hold up the wait, and a chatty program cannot fill a pipe nobody reads.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "test_support.h"

extern char** environ;

namespace fs = std::filesystem;

namespace varo::test {

namespace {

std::string EnvName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Whether the inherited variable `entry` ("NAME=value") is taken out or replaced by `env`.
bool Overridden(const std::string& entry, const std::vector<std::string>& env) {
    const std::string name = EnvName(entry);
    for (const std::string& change : env) {
        if (!change.empty() && change.back() == '*' && change.find('=') == std::string::npos) {
            if (name.rfind(change.substr(0, change.size() - 1), 0) == 0) return true;
        } else if (EnvName(change) == name) {
            return true;
        }
    }
    return false;
}

std::vector<char*> CPointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

int DecodeStatus(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

}  // namespace

std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& env) {
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e)
        if (!Overridden(*e, env)) result.emplace_back(*e);
    for (const std::string& change : env)
        if (change.find('=') != std::string::npos) result.push_back(change);
    return result;
}

StartedProgram::StartedProgram(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env,
                               const std::optional<std::string>& input)
    : StartedProgram(argv, StartOptions{env, input, false, "", ""}) {}

StartedProgram::StartedProgram(const std::vector<std::string>& argv, const StartOptions& options) {
    if (argv.empty()) {
        startError_ = "no program given";
        return;
    }
    std::string tmpl = (fs::temp_directory_path() / "varo-run-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        startError_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = tmpl;
    std::string inPath = "/dev/null";
    if (options.input) {
        inPath = dir_ + "/in";
        std::ofstream(inPath, std::ios::binary) << *options.input;
    }
    int held[2] = {-1, -1};
    if (options.holdInput && pipe2(held, O_CLOEXEC) != 0) {
        startError_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const std::string outPath = dir_ + "/out", errPath = dir_ + "/err";

    std::vector<std::string> args(argv);
    std::vector<std::string> envStrings = ProgramEnvironment(options.env);
    std::vector<char*> cargv = CPointers(args), cenv = CPointers(envStrings);
    const std::string& program = options.program.empty() ? argv[0] : options.program;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.holdInput)
        posix_spawn_file_actions_adddup2(&actions, held[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
    const int rc =
        posix_spawnp(&pid_, program.c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (options.holdInput) {
        close(held[0]);
        inputFd_ = held[1];
    }
    if (rc != 0) {
        pid_ = -1;
        startError_ = "cannot run " + program + ": " + std::strerror(rc);
        return;
    }
    WaitForExec();
}

// posix_spawn returns once the child has let go of this process's memory, which the kernel
// does before it gives the child the new program's name and arguments: for a moment /proc
// shows the child with this test's name and command line, then with an empty one. Tests look
// programs up by both (a stand-in dnsmasq by its --conf-file, a "named" by its name), so a
// start ends once the child's command line is its own, or it has ended, or 30 s have passed.
void StartedProgram::WaitForExec() const {
    static const std::string ours = ReadRealFile("/proc/self/cmdline");
    const std::string path = "/proc/" + std::to_string(pid_) + "/cmdline";
    const auto exec = [&] {
        const std::string cmdline = ReadRealFile(path);
        return !cmdline.empty() && cmdline != ours;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto pause = std::chrono::microseconds(50);
    while (!exec() && Running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

StartedProgram::StartedProgram(StartedProgram&& other) noexcept
    : pid_(other.pid_),
      inputFd_(other.inputFd_),
      startError_(std::move(other.startError_)),
      dir_(std::move(other.dir_)) {
    other.pid_ = -1;
    other.inputFd_ = -1;
    other.dir_.clear();
}

StartedProgram::~StartedProgram() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Discard();
}

void StartedProgram::Discard() {
    if (inputFd_ >= 0) {
        close(inputFd_);
        inputFd_ = -1;
    }
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
}

ProgramRun StartedProgram::Wait(int timeoutSeconds) {
    ProgramRun run;
    if (pid_ <= 0) {
        run.err = startError_.empty() ? "the program was waited for already" : startError_;
        return run;
    }
    // Short sleeps first: most programs under test end within milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    auto pause = std::chrono::microseconds(200);
    int wstatus = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &wstatus, WNOHANG);
        if (done == pid_) {
            run.status = DecodeStatus(wstatus);
            break;
        }
        if (done < 0 && errno != EINTR) {
            run.err = std::string("waitpid: ") + std::strerror(errno);
            pid_ = -1;
            Discard();
            return run;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            run.timedOut = true;
            run.status = -1;
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
    pid_ = -1;
    run.out = ReadRealFile(dir_ + "/out");
    run.err = ReadRealFile(dir_ + "/err");
    if (run.timedOut) run.err += "\n(timed out after " + std::to_string(timeoutSeconds) + " s)";
    Discard();
    return run;
}

bool StartedProgram::Running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended program a zombie, for Wait to collect.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

bool StartedProgram::Signal(int signal) const { return pid_ > 0 && kill(pid_, signal) == 0; }

ProgramRun StartedProgram::Stop(int signal, int graceSeconds) {
    Signal(signal);
    return Wait(graceSeconds);
}

std::string StartedProgram::OutSoFar() const {
    return dir_.empty() ? std::string() : ReadRealFile(dir_ + "/out");
}

std::string StartedProgram::ErrSoFar() const {
    return dir_.empty() ? std::string() : ReadRealFile(dir_ + "/err");
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::optional<std::string>& input, int timeoutSeconds) {
    return StartedProgram(argv, env, input).Wait(timeoutSeconds);
}

std::string HostErrLine(const std::string& line) {
    static const std::regex lineNumber("^(varo-webapi: [A-Za-z0-9_]+):[0-9]+ ");
    return std::regex_replace(line, lineNumber, "$1:N ");
}

std::vector<std::string> HostErrLines(const std::string& err) {
    std::vector<std::string> lines = TextLines(err);
    for (std::string& line : lines) line = HostErrLine(line);
    return lines;
}

bool OnPath(const std::string& program) {
    const char* path = ::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

DnsmasqCheckResult DnsmasqCheck(const std::string& confPath) {
    const ProgramRun run = RunProgram({"dnsmasq", "--test", "--conf-file=" + confPath});
    DnsmasqCheckResult result;
    result.status = run.status;
    result.output = run.out + run.err;
    result.ok = run.status == 0 && result.output.find("syntax check OK") != std::string::npos;
    return result;
}

ProgramRun InstallRoot(const std::string& root, const std::string& bin,
                       const std::vector<std::string>& options) {
    std::vector<std::string> argv = {SourceDir() + "/system/install-root.sh", "--root", root,
                                     "--bin", bin};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunProgram(argv);
}

}  // namespace varo::test
