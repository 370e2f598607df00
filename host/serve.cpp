// `varo-webapi serve [OPTIONS]`: the same calls as `call`, over HTTP (routes.h says what each
// path answers, http_engine.h how connections are carried).
//
// The listen address defaults to 127.0.0.1:8080 (loopback only); port 0 picks a free port;
// "unix:PATH" listens on a Unix socket of mode 0660 instead (its group --socket-group), so
// that file permissions say who may connect, and its peers' credentials let them in: root,
// this program's user and the group's members need no token there. The chosen address is
// announced on standard error as "varo-webapi: listening on ADDR:PORT" (or "unix:PATH"). A
// TCP address needs --token-file: API requests must then carry "Authorization: Bearer
// TOKEN"; every local account reaches loopback, so loopback without a token needs
// --no-token (the demo). The
// token file is private (mode 0600, a file others can read is refused) and the token itself
// is never printed: standard error may be a journal that others read. The module
// is loaded once and the system root is set once, before the first request, since both are
// process-wide. SIGTERM and SIGINT stop the server: they are blocked in every thread and
// taken by one thread with sigwait, which lets the requests in flight finish (for a bounded
// time) and then ends the program with status 0.
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands.h"
#include "device_facts.h"
#include "http_engine.h"
#include "module.h"
#include "options.h"
#include "routes.h"
#include "static_files.h"

namespace varo::host {

namespace {

constexpr char kDefaultListen[] = "127.0.0.1:8080";
constexpr char kUnixPrefix[] = "unix:";
constexpr size_t kMinTokenLength = 16;

[[nodiscard]] bool ParseListen(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::atoi(digits.c_str());
    return port <= 65535;
}

// A decimal number in [low, high]; false for anything else.
[[nodiscard]] bool ParseCount(const std::string& text, long low, long high, long& value) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::atol(text.c_str());
    return value >= low && value <= high;
}

// The token in `path`, or a new one written there (mode 0600, never over an existing file);
// a new file's place is announced on standard error, never the token. False with `error`
// set when the file cannot be read or made, holds no usable token, or other users may read
// or change it.
[[nodiscard]] bool LoadOrMakeToken(const std::string& path, std::string& token,
                                   std::string& error) {
    const int existing = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (existing >= 0) {
        struct stat st;
        const bool stated = fstat(existing, &st) == 0;
        std::ostringstream text;
        char chunk[512];
        ssize_t n = 0;
        while ((n = read(existing, chunk, sizeof chunk)) > 0) text.write(chunk, n);
        close(existing);
        if (!stated || !S_ISREG(st.st_mode)) {
            error = "token file " + path + " is not a regular file";
            return false;
        }
        if (st.st_mode & (S_IRWXO | S_IWGRP)) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            error = "refusing token file " + path + " of mode " + mode +
                    ": other users could read or change the token; make it private with "
                    "chmod 600 " +
                    path;
            return false;
        }
        token = text.str();
        while (!token.empty() &&
               (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
            token.pop_back();
        const bool printable =
            std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; });
        if (token.size() < kMinTokenLength || !printable) {
            error = "token file " + path + " holds no token (" + std::to_string(kMinTokenLength) +
                    " or more printable characters, no spaces)";
            return false;
        }
        return true;
    }
    if (errno != ENOENT) {
        error = "cannot read token file " + path + ": " + strerror(errno);
        return false;
    }
    unsigned char random[32];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        error = std::string("cannot make a token: ") + strerror(errno);
        return false;
    }
    token.clear();
    static const char kHex[] = "0123456789abcdef";
    for (const unsigned char b : random) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string line = token + "\n";
    const bool written =
        fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int saved = errno;
    if (fd >= 0) close(fd);
    if (!written) {
        error = "cannot write token file " + path + ": " + strerror(saved);
        return false;
    }
    PrintReason("new token in " + path +
                " (mode 0600): API requests must carry \"Authorization: Bearer TOKEN\" with "
                "the token of that file");
    return true;
}

// The group `group` names (a name or a number).
[[nodiscard]] bool FindGroup(const std::string& group, gid_t& gid, std::string& error) {
    if (const struct group* entry = getgrnam(group.c_str())) {
        gid = entry->gr_gid;
        return true;
    }
    if (!group.empty() && group.find_first_not_of("0123456789") == std::string::npos &&
        group.size() < 10) {
        gid = static_cast<gid_t>(std::atol(group.c_str()));
        return true;
    }
    error = "unknown group " + group;
    return false;
}

// Gives the socket at `path` to group `gid`, keeping mode 0660.
[[nodiscard]] bool GiveSocketToGroup(const std::string& path, const std::string& group, gid_t gid,
                                     std::string& error) {
    if (chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
        error = "cannot give " + path + " to group " + group + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Each connection is a descriptor; the usual soft limit of 1024 would be met before the
// connection cap.
void RaiseDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int RunServe(std::vector<std::string> args) {
    CommonOptions options;
    std::string error;
    if (!TakeOptions(args, true, options, error)) {
        PrintReason(error);
        return kExitNoCall;
    }
    if (!args.empty()) {
        PrintReason("usage: varo-webapi serve [--root DIR] [--module PATH] [--listen ADDR:PORT]");
        return kExitNoCall;
    }
    std::string host;
    int port = 0;
    const std::string listen = options.listen.empty() ? kDefaultListen : options.listen;
    const bool onUnix = listen.rfind(kUnixPrefix, 0) == 0;
    const std::string unixPath = onUnix ? listen.substr(sizeof kUnixPrefix - 1) : std::string();
    if (onUnix ? unixPath.empty() : !ParseListen(listen, host, port)) {
        PrintReason("bad listen address " + listen);
        return kExitNoCall;
    }
    EngineOptions engineOptions;
    engineOptions.accessLog = options.accessLog;
    engineOptions.isLong = RunsLong;
    long number = 0;
    if (!options.requestTimeout.empty()) {
        if (!ParseCount(options.requestTimeout, 1, 3600, number)) {
            PrintReason("bad request timeout " + options.requestTimeout + " (seconds, 1-3600)");
            return kExitNoCall;
        }
        engineOptions.requestTimeout = std::chrono::seconds(number);
    }
    if (!options.maxConnections.empty()) {
        if (!ParseCount(options.maxConnections, 1, 1000000, number)) {
            PrintReason("bad connection cap " + options.maxConnections + " (1-1000000)");
            return kExitNoCall;
        }
        engineOptions.maxConnections = static_cast<size_t>(number);
    }
    RouteOptions routeOptions;
    routeOptions.webRoot = options.web.empty() ? DefaultWebRoot() : options.web;
    if (!onUnix && options.tokenFile.empty() && !options.noToken) {
        PrintReason("refusing to listen on " + listen +
                    " without --token-file FILE: every account of this machine could change the "
                    "DHCP service (a token is made in FILE if it does not exist; --no-token "
                    "serves loopback without one)");
        return kExitNoCall;
    }
    if (!options.socketGroup.empty() && !onUnix) {
        PrintReason("--socket-group is for --listen unix:PATH");
        return kExitNoCall;
    }
    // The socket's group: its members (and root, and this program's user) reach the API on
    // it without the token, which is for TCP.
    gid_t socketGid = getegid();
    if (!options.socketGroup.empty() && !FindGroup(options.socketGroup, socketGid, error)) {
        PrintReason("cannot listen on " + listen + ": " + error);
        return kExitNoCall;
    }
    engineOptions.trustsUnixPeer = [socketGid](const UnixPeer& peer) {
        return UnixPeerMayEnter(peer, socketGid);
    };
    if (!options.tokenFile.empty()) {
        std::string token;
        if (!LoadOrMakeToken(options.tokenFile, token, error)) {
            PrintReason(error);
            return kExitNoCall;
        }
        routeOptions.token = token;
    }

    // Blocked before any thread starts, so every thread inherits the mask and only the
    // waiter below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // One malloc arena for all threads: with one per thread, each keeps the peak of the
    // largest answer it ever made (a list of many leases), multiplying resident memory.
    mallopt(M_ARENA_MAX, 1);
    RaiseDescriptorLimit();

    SetUpProcess(options);
    Module module;
    if (!module.Load(options.module.empty() ? DefaultModulePath() : options.module, error)) {
        PrintReason(error);
        return kExitNoCall;
    }
    // The device facts beside the module's answers (facts_routes.h), kept under the root.
    DeviceFactsOptions factsOptions;
    factsOptions.historyPath = kDefaultHistoryPath;
    factsOptions.pools = [&module](int64_t now) { return ReadPoolSource(module.table(), now); };
    std::string factsWarning;
    DeviceFacts facts(std::move(factsOptions), factsWarning);
    if (!factsWarning.empty()) PrintReason(factsWarning);
    routeOptions.facts = &facts;
    const Routes routes(module, routeOptions);
    // A connection shows its right to the API before it may send a body or hold more than
    // an unproven connection's share.
    engineOptions.authenticated = [&routes](const HttpRequest& head) {
        return routes.Authenticated(head);
    };
    HttpEngine engine(routes, engineOptions);
    if (onUnix) {
        if (!engine.ListenUnix(unixPath, error)) {
            PrintReason("cannot listen on " + listen + ": " + error);
            return kExitNoCall;
        }
        if (!options.socketGroup.empty() &&
            !GiveSocketToGroup(unixPath, options.socketGroup, socketGid, error)) {
            PrintReason("cannot listen on " + listen + ": " + error);
            unlink(unixPath.c_str());
            return kExitNoCall;
        }
        PrintReason("listening on " + listen);
    } else {
        bool loopback = false;
        error.clear();
        if (!engine.ListenTcp(host, port, !routeOptions.token, loopback, error)) {
            if (!error.empty()) {
                PrintReason("cannot listen on " + listen);
                return kExitNoCall;
            }
            PrintReason("refusing to listen on " + listen +
                        " without --token-file FILE: it is not a loopback address, so anyone on "
                        "the network could change the DHCP service (a token is made in FILE if "
                        "it does not exist; --no-token is for loopback only)");
            return kExitNoCall;
        }
        PrintReason("listening on " + host + ":" + std::to_string(port));
    }

    std::thread waiter([&engine, &stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        engine.Drain();
    });
    engine.Run();
    // Wakes the waiter when the server ended without a signal; harmless otherwise.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    if (onUnix) unlink(unixPath.c_str());
    return kExitSuccess;
}

}  // namespace varo::host
