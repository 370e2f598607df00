// The temporary system root of a test, the file helpers of the real file system and the
// handler-calling and JSON helpers.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "test_support.h"
#include "varo/core.h"

namespace fs = std::filesystem;

namespace varo::test {

namespace {

// The files are found through dirname "$0", so the stub works in whichever root it is written to.
// The call is recorded before the status is read, so a run told to fail is recorded too.
constexpr char kRcStub[] = R"(#!/bin/sh
# Test stub of the network start-up script: records its arguments, exits as told.
here=$(dirname "$0")
echo "$*" >> "$here/rc.network.calls"
status=$(cat "$here/rc.network.status" 2>/dev/null || echo 0)
exit "$status"
)";

}  // namespace

TempRoot::TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "varo-root-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The variable belongs to the whole process, so one root may be alive at a time: a second
    // would redirect the first, and whichever goes first unsets it for both.
    setenv("VARO_SYSROOT", dir_.c_str(), 1);
    // A root has the directories every system has; /etc/dhcpd is left to the code under
    // test, which must create it.
    MkDir("/tmp");
    MkDir("/etc");
    WriteFile("/etc/rc.network", kRcStub, 0755);
}

TempRoot::~TempRoot() {
    unsetenv("VARO_SYSROOT");
    // With an error_code a failed removal cannot throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Joined as text, because the "/" of fs::path would drop dir_ before an absolute path; systemPath
// must start with '/'.
std::string TempRoot::Path(const std::string& systemPath) const { return dir_ + systemPath; }

// The mode is set by chmod once the stream is closed, since the umask narrows a new file's mode
// and an existing file keeps its old one.
void TempRoot::WriteFile(const std::string& systemPath, const std::string& content,
                         unsigned mode) const {
    const std::string p = Path(systemPath);
    fs::create_directories(fs::path(p).parent_path());
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + p);
    }
    ::chmod(p.c_str(), mode);
}

std::optional<std::string> TempRoot::ReadFile(const std::string& systemPath) const {
    std::ifstream in(Path(systemPath), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempRoot::Exists(const std::string& systemPath) const {
    // lstat does not follow links, so a dangling symlink counts as existing.
    struct stat st;
    return ::lstat(Path(systemPath).c_str(), &st) == 0;
}

void TempRoot::Remove(const std::string& systemPath) const { ::unlink(Path(systemPath).c_str()); }

void TempRoot::MkDir(const std::string& systemPath) const {
    fs::create_directories(Path(systemPath));
}

std::vector<std::string> TempRoot::RcCalls() const {
    return TextLines(ReadRealFile(Path("/etc/rc.network.calls")));
}

// The stub reads this at each run, so it holds until changed. A shell's exit status has eight
// bits: keep to 0-255.
void TempRoot::SetRcStatus(int status) const {
    WriteFile("/etc/rc.network.status", std::to_string(status) + "\n");
}

namespace {
std::string EnvOr(const char* name, const char* fallback) {
    // A variable set to nothing counts as unset.
    const char* value = ::getenv(name);
    return value && *value ? value : fallback;
}
}  // namespace

std::string BuildDir() { return EnvOr("VARO_BUILD_DIR", VARO_TEST_BUILD_DIR); }
std::string SourceDir() { return EnvOr("VARO_SOURCE_DIR", VARO_TEST_SOURCE_DIR); }
std::string BuiltProgram(const std::string& name) { return BuildDir() + "/bin/" + name; }

std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::string_view line : varo::core::SplitLines(text)) lines.emplace_back(line);
    return lines;
}

bool HasLine(const std::string& text, const std::vector<std::string>& parts) {
    for (const std::string& line : TextLines(text)) {
        // The parts may stand in any order but must share a line: {"b", "a"} matches "a b", not
        // "a\nb".
        bool all = true;
        for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) return true;
    }
    return false;
}

std::string ReadRealFile(const std::string& realPath) {
    std::ifstream in(realPath, std::ios::binary);
    std::ostringstream ss;
    // A file that did not open adds nothing, which gives the "". Reading to the end, not by size,
    // also suits /proc files, which report size 0.
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> DirEntries(const std::string& realDir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(realDir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0)
        throw std::system_error(errno, std::generic_category(), "getrlimit");
    // Ignored before the limit is lowered; otherwise an oversized write would kill the process
    // instead of failing with EFBIG.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit changes: an unprivileged process could not raise a lowered hard limit
    // again in the destructor.
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        // Kept because signal may change errno. The handler is put back here since a constructor
        // that throws gets no destructor call.
        const int error = errno;
        ::signal(SIGXFSZ, oldHandler_);
        throw std::system_error(error, std::generic_category(), "setrlimit");
    }
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
}

Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &errors))
        throw std::runtime_error("bad JSON in test: " + errors + " in " + text);
    return value;
}

std::string CompactJson(const Json::Value& value) { return VARO::ToCompactJson(value); }

std::string CompactJsonText(const std::string& jsonText) {
    return CompactJson(ParseJson(jsonText));
}

Json::Value CallHandler(APIHandler handler, const std::string& paramsJson, const std::string& api,
                        int version, const std::string& method) {
    // Bad paramsJson throws here, before the handler runs. Request and response live only for this
    // call.
    VARO::APIRequest request(api, version, method, ParseJson(paramsJson));
    VARO::APIResponse response;
    handler(&request, &response);
    return response.ToJson();
}

}  // namespace varo::test
