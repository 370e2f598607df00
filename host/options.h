// Command-line pieces that `call` and `serve` share: the common options and the set-up
// every run makes before loading the module (system root, system log).
#pragma once

#include <string>
#include <vector>

namespace varo::host {

struct CommonOptions {
    std::string module;  // empty: DefaultModulePath()
    bool hasRoot = false;
    std::string root;
    // serve only
    std::string listen;          // empty: the default address
    std::string web;             // empty: DefaultWebRoot()
    std::string tokenFile;       // empty: no token
    bool noToken = false;        // --no-token: loopback without a token, asked for explicitly
    std::string socketGroup;     // group of a unix: socket; empty: the process's group
    std::string requestTimeout;  // seconds, as given; empty: the default
    std::string maxConnections;  // as given; empty: the default
    bool accessLog = false;
};

// Takes the options from the front of `args` ("--root DIR", "--root=DIR", "--module PATH",
// and when `forServe` "--listen ADDR:PORT", "--web DIR", "--token-file FILE", "--no-token",
// "--socket-group GROUP", "--request-timeout SECONDS", "--max-connections N",
// "--access-log"), leaving the positional arguments. False with `error` set on an unknown
// option or a missing value.
[[nodiscard]] bool TakeOptions(std::vector<std::string>& args, bool forServe,
                               CommonOptions& options, std::string& error);

// A version is a decimal number from 1 up; anything else is refused before loading.
[[nodiscard]] bool ParseVersion(const std::string& text, int& version);

// Sets VARO_SYSROOT from --root (made absolute, so later working-directory changes do not
// move it); without --root and VARO_SYSROOT, an installed program takes the services' root
// (VARO_SERVICE_ROOT), so that `call` on a device shows what the services use. Opens the
// system log with a copy of every line on standard error, unless standard error is the
// journal, which already gets the system log (each line would be there twice).
void SetUpProcess(const CommonOptions& options);

// True when this program runs from an install (its page's files beside it in
// ../share/varo-webapi), not from a build tree.
[[nodiscard]] bool RunsInstalled();

}  // namespace varo::host
