// Common options and process set-up of the host program (see options.h).
#include "options.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

namespace varo::host {

// Turns the leading command-line options into a CommonOptions and then prepares the process from
// it. TakeOptions only records strings and flags, so an unusable timeout or directory passes
// through it unnoticed. SetUpProcess passes the root on through the environment variable
// VARO_SYSROOT and opens the system log, so it belongs before the module is loaded. ParseVersion
// stands apart and checks the version text of a request.
bool TakeOptions(std::vector<std::string>& args, bool forServe, CommonOptions& options,
                 std::string& error) {
    size_t i = 0;
    while (i < args.size() && args[i].rfind("--", 0) == 0) {
        const std::string arg = args[i++];
        // The separator itself is consumed, so a later word may start with -- and still count as
        // positional.
        if (arg == "--") break;
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        std::string* target = nullptr;
        if (name == "--root") {
            target = &options.root;
            options.hasRoot = true;
        } else if (name == "--module") {
            target = &options.module;
        } else if (name == "--listen" && forServe) {
            target = &options.listen;
        } else if (name == "--web" && forServe) {
            target = &options.web;
        } else if (name == "--token-file" && forServe) {
            target = &options.tokenFile;
        } else if (name == "--request-timeout" && forServe) {
            target = &options.requestTimeout;
        } else if (name == "--max-connections" && forServe) {
            target = &options.maxConnections;
        } else if (name == "--socket-group" && forServe) {
            target = &options.socketGroup;
        } else if (arg == "--access-log" && forServe) {
            // The two flags compare the whole word, so --access-log=1 matches nothing and is
            // refused as unknown.
            options.accessLog = true;
            continue;
        } else if (arg == "--no-token" && forServe) {
            options.noToken = true;
            continue;
        } else {
            error = "unknown option " + name;
            return false;
        }
        // Only the first = splits: --web=a=b gives a=b, and --web= gives an empty value.
        if (eq != std::string::npos) {
            *target = arg.substr(eq + 1);
        } else if (i < args.size()) {
            *target = args[i++];
        } else {
            error = "option " + name + " needs a value";
            return false;
        }
    }
    // args changes only here, so after a failure it is still whole, while options may already hold
    // earlier values.
    args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
}

namespace {

// True when standard error is the journal's stream of this service (systemd sets
// JOURNAL_STREAM to "DEVICE:INODE" of the stream it connects).
bool StderrIsJournal() {
    const char* stream = getenv("JOURNAL_STREAM");
    struct stat st;
    if (!stream || fstat(STDERR_FILENO, &st) != 0) return false;
    // The numbers are compared because a child with redirected output still inherits the variable.
    const std::string expected =
        std::to_string(st.st_dev) + ":" + std::to_string(static_cast<unsigned long>(st.st_ino));
    return expected == stream;
}

}  // namespace

bool RunsInstalled() {
    std::error_code ec;
    // A program /opt/v/bin/tool looks for /opt/v/bin/../share/varo-webapi; a failed lookup counts
    // as not installed.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return !ec &&
           std::filesystem::is_directory(exe.parent_path() / ".." / "share" / "varo-webapi", ec);
}

void SetUpProcess(const CommonOptions& options) {
    // --root wins over an inherited VARO_SYSROOT, which is left alone when there is no --root.
    if (!options.hasRoot && !getenv("VARO_SYSROOT") && RunsInstalled()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(VARO_SERVICE_ROOT, ec))
            std::cerr << "varo-webapi: the services' root " VARO_SERVICE_ROOT
                         " is not laid out yet (varo-dhcp.service does that); --root DIR names "
                         "another\n";
        setenv("VARO_SYSROOT", VARO_SERVICE_ROOT, 1);
    } else if (options.hasRoot) {
        std::string root = options.root;
        // In /srv, --root a/../demo/ becomes /srv/demo/ and then /srv/demo; a lone / is kept.
        if (!root.empty()) {
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(root, ec);
            if (!ec) root = absolute.lexically_normal().string();
            while (root.size() > 1 && root.back() == '/') root.pop_back();
        }
        setenv("VARO_SYSROOT", root.c_str(), 1);
    }
    // The module never opens the log itself: the process that loads it owns the set-up.
    openlog("varo-webapi", StderrIsJournal() ? 0 : LOG_PERROR, LOG_USER);
}

bool ParseVersion(const std::string& text, int& version) {
    // At most nine digits keep the value inside a 32-bit int: 999999999 passes, ten digits do not.
    // 007 gives 7, and 0 is stored but refused.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    version = std::atoi(text.c_str());
    return version > 0;
}

}  // namespace varo::host
