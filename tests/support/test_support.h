// Test support: captured system-log lines and a temporary system root.
//
// Every test runs in a fresh root made by TempRoot, which sets $VARO_SYSROOT for the
// process and stubs /etc/rc.network inside it: the stub appends its arguments as one line
// to /etc/rc.network.calls and exits with the number in /etc/rc.network.status (default 0).
#pragma once

#include <json/json.h>
#include <sys/resource.h>
#include <varo/webapi.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#define VARO_TEST_EXPORT __attribute__((visibility("default")))

namespace varo::test {

struct LogLine {
    int priority;
    std::string text;
};

// Lines logged through syslog/vsyslog (and the _chk variants) since the last ClearLog.
VARO_TEST_EXPORT std::vector<LogLine> CapturedLog();
// Texts only, with the line number of the "%s:%d " prefix replaced by N
// ("dhcp_base:123 bad interface name" -> "dhcp_base:N bad interface name").
VARO_TEST_EXPORT std::vector<std::string> LogLines();
VARO_TEST_EXPORT void ClearLog();

class VARO_TEST_EXPORT TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& dir() const { return dir_; }
    // The real path of a system path inside this root.
    std::string Path(const std::string& systemPath) const;

    void WriteFile(const std::string& systemPath, const std::string& content,
                   unsigned mode = 0644) const;
    std::optional<std::string> ReadFile(const std::string& systemPath) const;
    bool Exists(const std::string& systemPath) const;
    void Remove(const std::string& systemPath) const;
    void MkDir(const std::string& systemPath) const;

    // Argument lines of every /etc/rc.network run so far, oldest first.
    std::vector<std::string> RcCalls() const;
    void SetRcStatus(int status) const;

private:
    std::string dir_;
};

// Runs one handler on a fresh request/response and returns the response's JSON
// ({"success":..., "data"|"error": ...}).
VARO_TEST_EXPORT Json::Value CallHandler(APIHandler handler, const std::string& paramsJson,
                                         const std::string& api = "test", int version = 1,
                                         const std::string& method = "test");
VARO_TEST_EXPORT Json::Value ParseJson(const std::string& text);
// JSON as compact text, so that values compare as a client sees them (JsonCpp tells signed
// and unsigned numbers apart; the text does not). CompactJsonText takes JSON text.
VARO_TEST_EXPORT std::string CompactJson(const Json::Value& value);
VARO_TEST_EXPORT std::string CompactJsonText(const std::string& jsonText);

// The build tree (programs in bin/, libraries in lib/) and the source tree of this build.
// $VARO_BUILD_DIR / $VARO_SOURCE_DIR override them.
VARO_TEST_EXPORT std::string BuildDir();
VARO_TEST_EXPORT std::string SourceDir();
// A program of this build: BuildDir()/bin/NAME.
VARO_TEST_EXPORT std::string BuiltProgram(const std::string& name);

// The whole content of a file of the real file system ("" when it cannot be read).
VARO_TEST_EXPORT std::string ReadRealFile(const std::string& realPath);
// The lines of `text` without their line feeds, split as varo::core::SplitLines splits.
VARO_TEST_EXPORT std::vector<std::string> TextLines(const std::string& text);
// True when one line of `text` holds every one of `parts`.
VARO_TEST_EXPORT bool HasLine(const std::string& text, const std::vector<std::string>& parts);
// The names in a real directory, sorted, without "." and ".."; empty when it does not exist.
VARO_TEST_EXPORT std::vector<std::string> DirEntries(const std::string& realDir);

// Files larger than `bytes` cannot be written while it lives, as on a full disk (EFBIG,
// SIGXFSZ ignored): root ignores permission bits, so a size limit is how a test makes a
// write fail. Throws when the limit cannot be set.
class VARO_TEST_EXPORT FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = SIG_DFL;
};

// ---- running programs ------------------------------------------------------------------

struct ProgramRun {
    int status = -1;  // exit status; 128 + signal when killed; -1 when not started or timed out
    bool timedOut = false;
    std::string out;
    std::string err;
};

// The test's environment changed by `env`: "NAME=value" sets or replaces NAME, "NAME" takes
// NAME out, "PREFIX*" takes out every variable whose name starts with PREFIX.
VARO_TEST_EXPORT std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& env);

// Runs argv[0] (looked up in $PATH when it holds no '/') with argv, without a shell, to its
// end or `timeoutSeconds`, after which it is killed. The environment is
// ProgramEnvironment(env). Standard input is `input`, or /dev/null without one; standard
// output and error are collected apart.
VARO_TEST_EXPORT ProgramRun RunProgram(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env = {},
                                       const std::optional<std::string>& input = std::nullopt,
                                       int timeoutSeconds = 60);

// How StartedProgram starts a program, beyond its argument vector.
struct StartOptions {
    std::vector<std::string> env;      // changes of the environment, as ProgramEnvironment takes
    std::optional<std::string> input;  // standard input; /dev/null without one
    // Standard input is a pipe that stays open, with nothing written, until the program
    // ends or the handle goes: a program that reads it waits instead of seeing its end.
    bool holdInput = false;
    std::string program;  // the file run (looked up in $PATH without a '/'), when it is not
                          // argv[0]; argv[0] is then only the name the program sees
    std::string dir;      // working directory; the test's own when empty
};

// A program running in the background, started like RunProgram runs one. Wait collects its
// end; a program still running when the handle goes is killed and reaped. Once constructed,
// /proc shows the program's own name and command line (or it has ended already).
class VARO_TEST_EXPORT StartedProgram {
public:
    StartedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   const std::optional<std::string>& input = std::nullopt);
    StartedProgram(const std::vector<std::string>& argv, const StartOptions& options);
    ~StartedProgram();
    StartedProgram(StartedProgram&& other) noexcept;
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    StartedProgram& operator=(StartedProgram&&) = delete;

    // -1 when the program could not be started or was waited for.
    pid_t pid() const { return pid_; }
    // True until the program has ended (a zombie has ended); it is not reaped here.
    bool Running() const;
    // Sends `signal`; false when the program is not there to take it.
    bool Signal(int signal) const;
    ProgramRun Wait(int timeoutSeconds = 60);
    // Sends `signal`, then waits like Wait(graceSeconds) (SIGKILL after the grace).
    ProgramRun Stop(int signal = SIGTERM, int graceSeconds = 2);
    // What the program wrote to its standard output and error so far.
    std::string OutSoFar() const;
    std::string ErrSoFar() const;

private:
    void Discard();
    void WaitForExec() const;

    pid_t pid_ = -1;
    int inputFd_ = -1;  // the held pipe's write end (StartOptions::holdInput)
    std::string startError_;
    std::string dir_;  // holds the input and the two output files
};

// The lines of the host program's standard error, the "unit:NNN " line numbers of its log
// lines made "unit:N " ("varo-webapi: dhcp_base:123 text" -> "varo-webapi: dhcp_base:N text").
VARO_TEST_EXPORT std::string HostErrLine(const std::string& line);
VARO_TEST_EXPORT std::vector<std::string> HostErrLines(const std::string& err);

// True when `program` names an executable file in a directory of $PATH.
VARO_TEST_EXPORT bool OnPath(const std::string& program);

// `dnsmasq --test` on one configuration file of the real file system. --test parses the
// whole configuration and exits; it binds no port and needs no interface to exist. `ok`:
// exit status 0 and dnsmasq's "syntax check OK"; `output`: its standard output and error.
struct DnsmasqCheckResult {
    bool ok = false;
    int status = -1;
    std::string output;
};
VARO_TEST_EXPORT DnsmasqCheckResult DnsmasqCheck(const std::string& confPath);

// system/install-root.sh --root ROOT --bin BIN OPTIONS...: lays out a root for the service
// script (see the script for the options).
VARO_TEST_EXPORT ProgramRun InstallRoot(const std::string& root, const std::string& bin,
                                        const std::vector<std::string>& options);

}  // namespace varo::test
