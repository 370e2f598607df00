// Test support: captured system-log lines and a temporary system root.
//
// Every test runs in a fresh root made by TempRoot, which sets $VARO_SYSROOT for the
// process and stubs /etc/rc.network inside it: the stub appends its arguments as one line
// to /etc/rc.network.calls and exits with the number in /etc/rc.network.status (default 0).
#pragma once

#include <json/json.h>
#include <varo/webapi.h>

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

// The build tree (programs in bin/, libraries in lib/) and the source tree of this build.
// $VARO_BUILD_DIR / $VARO_SOURCE_DIR override them.
VARO_TEST_EXPORT std::string BuildDir();
VARO_TEST_EXPORT std::string SourceDir();

}  // namespace varo::test
