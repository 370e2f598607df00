// The temporary system root of a test and the handler-calling helper.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support.h"

namespace fs = std::filesystem;

namespace varo::test {

namespace {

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
    setenv("VARO_SYSROOT", dir_.c_str(), 1);
    // A root has the directories every system has; /etc/dhcpd is left to the code under
    // test, which must create it.
    MkDir("/tmp");
    MkDir("/etc");
    WriteFile("/etc/rc.network", kRcStub, 0755);
}

TempRoot::~TempRoot() {
    unsetenv("VARO_SYSROOT");
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string TempRoot::Path(const std::string& systemPath) const { return dir_ + systemPath; }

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
    struct stat st;
    return ::lstat(Path(systemPath).c_str(), &st) == 0;
}

void TempRoot::Remove(const std::string& systemPath) const { ::unlink(Path(systemPath).c_str()); }

void TempRoot::MkDir(const std::string& systemPath) const { fs::create_directories(Path(systemPath)); }

std::vector<std::string> TempRoot::RcCalls() const {
    std::vector<std::string> calls;
    std::ifstream in(Path("/etc/rc.network.calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

void TempRoot::SetRcStatus(int status) const {
    WriteFile("/etc/rc.network.status", std::to_string(status) + "\n");
}

namespace {
std::string EnvOr(const char* name, const char* fallback) {
    const char* value = ::getenv(name);
    return value && *value ? value : fallback;
}
}  // namespace

std::string BuildDir() { return EnvOr("VARO_BUILD_DIR", VARO_TEST_BUILD_DIR); }
std::string SourceDir() { return EnvOr("VARO_SOURCE_DIR", VARO_TEST_SOURCE_DIR); }

Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &errors))
        throw std::runtime_error("bad JSON in test: " + errors + " in " + text);
    return value;
}

Json::Value CallHandler(APIHandler handler, const std::string& paramsJson, const std::string& api,
                        int version, const std::string& method) {
    VARO::APIRequest request(api, version, method, ParseJson(paramsJson));
    VARO::APIResponse response;
    handler(&request, &response);
    return response.ToJson();
}

}  // namespace varo::test
