// What every end-to-end test stands on: a serve-mode root whose dnsmasq runs in a network
// namespace of its own, and a second namespace for the clients, joined by a veth pair whose
// server end is named eth7. Every change goes through `varo-webapi call` run inside the
// server's namespace, so the module, the network library, dhcp-apply, the service script,
// dnsmasq and the lease recorder all take part.
//
// The namespaces, the link, the root and every process a test starts through the testbed
// exist only for that test and are removed by the destructor, also when it fails. Each test
// gives the addresses and settings of its own network; every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace varo::test::e2e {

using Args = std::vector<std::string>;

inline constexpr char kServerIf[] = "eth7";

// How long a test waits for what follows an exchange a client has seen end (dnsmasq's write
// of its lease file, the lease recorder's record, run by dnsmasq's script helper): a moment
// alone, seconds for an ASan build beside a dozen other tests.
inline constexpr int kRecordSeconds = 30;

// Checks `done` every 100 ms for up to `seconds`; its last answer.
inline bool WaitUntil(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

class Testbed {
public:
    // `tag` names the namespaces ("varo-<tag>-s<pid>", "varo-<tag>-c<pid>") and the root's
    // temporary folder.
    explicit Testbed(const std::string& tag) {
        const std::string id = std::to_string(getpid());
        serverNs_ = "varo-" + tag + "-s" + id;
        clientNs_ = "varo-" + tag + "-c" + id;
        vethServer_ = "ve" + id + "s";
        vethClient = "ve" + id + "c";
        std::string tmpl =
            (std::filesystem::temp_directory_path() / ("varo-" + tag + "-XXXXXX")).string();
        // dnsmasq re-reads its hosts and options files in the root after it dropped root: the
        // way to them must be open to its user, as a device's /var/lib is.
        if (mkdtemp(tmpl.data()) && chmod(tmpl.c_str(), 0755) == 0) dir_ = tmpl;
        root = dir_ + "/root";
    }

    ~Testbed() {
        // SIGTERM first, so a client ends as it would on a device; SIGKILL after 2 s.
        for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) it->Stop(SIGTERM, 2);
        if (!root.empty() && std::filesystem::exists(root + "/etc/rc.network"))
            Run({"ip", "netns", "exec", serverNs_, root + "/etc/rc.network", "nat-stop-dhcp"}, 30);
        if (nsMade_) {
            // Processes still in the namespaces (a client or a server a failed step left
            // behind) go first, then the namespaces, which take their veth pair along.
            for (const std::string& ns : {clientNs_, serverNs_}) {
                const ProgramRun pids = Run({"ip", "netns", "pids", ns}, 10);
                std::istringstream in(pids.out);
                for (pid_t pid; in >> pid;) kill(pid, SIGKILL);
            }
            Run({"ip", "netns", "del", clientNs_}, 10);
            Run({"ip", "netns", "del", serverNs_}, 10);
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Runs a command to its end, within `seconds`.
    ProgramRun Run(const Args& args, int seconds = 60) const {
        return RunProgram(args, {}, std::nullopt, seconds);
    }
    ProgramRun InServer(Args args, int seconds = 60) const {
        args.insert(args.begin(), {"ip", "netns", "exec", serverNs_});
        return Run(args, seconds);
    }
    ProgramRun InClient(Args args, int seconds = 60) const {
        args.insert(args.begin(), {"ip", "netns", "exec", clientNs_});
        return Run(args, seconds);
    }

    // Makes the namespaces and the link, runs `configure` (addresses, settings; the names
    // are serverNs(), clientNs(), kServerIf and vethClient) before the links go up, and lays
    // out a serve-mode root with install-root.sh and `installArgs`. False (with `why`) when
    // namespaces cannot be had; a step that fails is also a test failure.
    bool Up(std::string& why, const std::vector<Args>& configure, const Args& installArgs = {}) {
        if (dir_.empty()) return why = "no temporary directory", false;
        if (Run({"ip", "netns", "add", serverNs_}).status != 0)
            return why = "cannot create network namespaces", false;
        nsMade_ = true;
        std::vector<Args> steps = {
            {"ip", "netns", "add", clientNs_},
            // Addresses usable at once (no duplicate address detection): a DHCPv6 client
            // started right after the link comes up needs its link-local address.
            {"ip", "netns", "exec", serverNs_, "sysctl", "-qw",
             "net.ipv6.conf.default.accept_dad=0"},
            {"ip", "netns", "exec", clientNs_, "sysctl", "-qw",
             "net.ipv6.conf.default.accept_dad=0"},
            // Made in the namespaces: a link that comes and goes in the machine's own
            // namespace is a network change to every Chromium running (the browser tests),
            // which fails its page's requests.
            {"ip", "-n", serverNs_, "link", "add", vethServer_, "type", "veth", "peer", "name",
             vethClient, "netns", clientNs_},
            {"ip", "-n", serverNs_, "link", "set", vethServer_, "name", kServerIf},
        };
        steps.insert(steps.end(), configure.begin(), configure.end());
        steps.insert(steps.end(), {
                                      {"ip", "-n", serverNs_, "link", "set", "lo", "up"},
                                      {"ip", "-n", serverNs_, "link", "set", kServerIf, "up"},
                                      {"ip", "-n", clientNs_, "link", "set", "lo", "up"},
                                      {"ip", "-n", clientNs_, "link", "set", vethClient, "up"},
                                  });
        for (const auto& step : steps) {
            const ProgramRun r = Run(step);
            if (r.status != 0) {
                std::string command;
                for (const std::string& a : step) command += a + " ";
                ADD_FAILURE() << "set-up step " << command << "failed: " << r.err;
                return why = "set-up failed", false;
            }
        }
        // The kernel sees the pair's carrier, and gives the client its link-local address,
        // up to a second after both ends are up; a client started before has no link yet.
        // (Without IPv6 on the machine the wait ends at its bound, and IPv4 goes on.)
        static_cast<void>(WaitUntil(
            [&] {
                const ProgramRun a = Run({"ip", "-n", clientNs_, "-6", "addr", "show", "dev",
                                          vethClient, "scope", "link"});
                return a.out.find("inet6") != std::string::npos &&
                       a.out.find("tentative") == std::string::npos;
            },
            10));
        std::filesystem::create_directories(root + "/var/log");
        Args install = {SourceDir() + "/system/install-root.sh",
                        "--root",
                        root,
                        "--bin",
                        BuildDir() + "/bin",
                        "--mode",
                        "serve",
                        "--dns-port",
                        "0",
                        "--dnsmasq-log",
                        root + "/var/log/dnsmasq.log"};
        install.insert(install.end(), installArgs.begin(), installArgs.end());
        const ProgramRun installed = Run(install);
        if (installed.status != 0) {
            ADD_FAILURE() << "install-root.sh failed: " << installed.err;
            return why = "set-up failed", false;
        }
        return true;
    }

    // `varo-webapi call` in the server's namespace; the parsed answer (and the call's
    // standard error in `err`, when given). An answer other than success is a test failure.
    Json::Value Call(const std::string& api, int version, const std::string& method,
                     const std::string& params, std::string* err = nullptr) const {
        const ProgramRun r = InServer({BuildDir() + "/bin/varo-webapi", "call", "--root", root, api,
                                       std::to_string(version), method, params});
        if (err) *err = r.err;
        Json::Value answer;
        try {
            answer = ParseJson(r.out.empty() ? "null" : r.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unparsable answer of " << api << " " << method << ": " << r.out
                          << " (" << e.what() << ")";
        }
        if (!answer.isObject() || !answer["success"].asBool())
            ADD_FAILURE() << api << " " << version << " " << method << " " << params << " answered "
                          << r.out << " (status " << r.status << ")\n"
                          << r.err;
        return answer;
    }

    // A long-running process in the client's (or the server's) namespace; stopped by Stop or
    // the destructor.
    StartedProgram& Start(Args args, bool inServer = false) {
        args.insert(args.begin(), {"ip", "netns", "exec", inServer ? serverNs_ : clientNs_});
        return programs_.emplace_back(args);
    }
    void Stop(StartedProgram& program) {
        program.Stop(SIGTERM, 2);
        programs_.remove_if([&](const StartedProgram& p) { return &p == &program; });
    }

    // The pid of the root's dnsmasq, when it runs; 0 otherwise.
    pid_t DnsmasqPid() const {
        const pid_t pid = static_cast<pid_t>(
            std::atol(ReadRealFile(root + "/var/run/varo-dhcp/dnsmasq.pid").c_str()));
        return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
    }

    std::string LeaseFile() const { return ReadRealFile(root + "/etc/dhcpd/dhcpd.conf.leases"); }
    std::string LeaseLog() const { return ReadRealFile(root + "/etc/dhcpd/dhcpd-leases.log"); }

    // What a failed test prints: dnsmasq's log (its first `logBytes`), the lease log,
    // dnsmasq's lease file and the assembled configuration.
    std::string DnsmasqLog() const { return ReadRealFile(root + "/var/log/dnsmasq.log"); }
    std::string Diagnostics(size_t logBytes = std::string::npos) const {
        return "dnsmasq log:\n" + DnsmasqLog().substr(0, logBytes) + "lease log:\n" + LeaseLog() +
               "dnsmasq leases:\n" + LeaseFile() + "assembled configuration:\n" +
               ReadRealFile(root + "/var/lib/varo-dhcp/dnsmasq.conf");
    }

    const std::string& dir() const { return dir_; }
    const std::string& serverNs() const { return serverNs_; }
    const std::string& clientNs() const { return clientNs_; }

    std::string root;
    std::string vethClient;

private:
    std::string dir_, serverNs_, clientNs_, vethServer_;
    bool nsMade_ = false;
    std::list<StartedProgram> programs_;  // a list: Start hands out references
};

// The skips both e2e fixtures share: root, iproute2, dnsmasq and a build to run.
inline std::string MissingForE2e() {
    if (geteuid() != 0) return "needs root for network namespaces";
    if (!OnPath("ip")) return "needs iproute2 (ip netns)";
    if (!OnPath("dnsmasq")) return "needs dnsmasq";
    if (BuildDir().empty()) return "VARO_BUILD_DIR is not set";
    return "";
}

}  // namespace varo::test::e2e
