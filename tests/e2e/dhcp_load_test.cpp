// Under DHCP load: a serve-mode root whose dnsmasq runs in a network namespace of its own,
// driven by perfdhcp acting as a relay agent from a second namespace (its requests carry its
// own address as giaddr and go to the server's address, the answers come back to it). The
// root runs with DHCP_NO_PING, so new clients are offered an address at once.
//
// What it shows: devices that "delete_devices" removes while dnsmasq is busy writing its
// lease file stay out of that file and of the lease log, through dnsmasq's next writes,
// after the load and after a restart; and after the restart the lease log, refreshed by a
// "list", holds exactly dnsmasq's leases, once each.
//
// The namespaces, the link, the root and every process exist only for the test and are
// removed by its guard, also when it fails. Addresses come from 198.18.0.0/16 (a range set aside
// for benchmarks) and never leave the two namespaces. The load is about a thousand exchanges; every
// wait is bounded. The test skips when not root, without network namespaces, dnsmasq or perfdhcp.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using varo::test::BuildDir;
using varo::test::OnPath;
using varo::test::ReadRealFile;
using varo::test::SourceDir;
using Result = varo::test::ProgramRun;
using Program = varo::test::StartedProgram;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kServerIf[] = "eth7";
constexpr char kServerAddr[] = "198.18.0.1";
constexpr char kRelayAddr[] = "198.18.0.2";
constexpr char kApi[] = "VARO.Core.Network.DHCPServer.ClientList";
// MACs of the clients that get a lease first (some are removed) and of the steady stream
// that keeps dnsmasq writing its lease file meanwhile. The stream picks its clients at
// random from many more than it makes exchanges, so new leases are granted all the while
// and few clients come back: a lease that dnsmasq writes while another process swaps its
// file would be lost from the file (the new dnsmasq would never know it) but not from the
// log.
constexpr char kFirstBase[] = "02:aa:00:00:00:00";
constexpr char kStreamBase[] = "02:bb:00:00:00:00";
constexpr int kFirstClients = 40;
constexpr int kStreamClients = 5000;
// Exchanges a second: what the lease recorder of a sanitizer build (tens of ms a run) still
// keeps up with, so the stop never reaches its bound and nothing queued is lost.
constexpr int kStreamRate = 40;

bool WaitUntil(const std::function<bool()>& done, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

Result RunFor(const Args& args, int seconds = 60) {
    return varo::test::RunProgram(args, {}, std::nullopt, seconds);
}

// The namespaces, the link and the root; removed in reverse order by the destructor.
class LoadBed {
public:
    LoadBed() {
        const std::string id = std::to_string(getpid());
        serverNs_ = "varo-load-s" + id;
        clientNs_ = "varo-load-c" + id;
        vethServer_ = "vl" + id + "s";
        vethClient_ = "vl" + id + "c";
        std::string tmpl = (fs::temp_directory_path() / "varo-load-XXXXXX").string();
        if (mkdtemp(tmpl.data())) dir_ = tmpl;
        root = dir_ + "/root";
    }

    ~LoadBed() {
        loads_.clear();  // kills and reaps what still runs
        if (!root.empty() && fs::exists(root + "/etc/rc.network"))
            (void)InServer({root + "/etc/rc.network", "nat-stop-dhcp"}, 30);
        if (nsMade_) {
            for (const std::string& ns : {clientNs_, serverNs_}) {
                const Result pids = RunFor({"ip", "netns", "pids", ns}, 10);
                std::istringstream in(pids.out);
                for (pid_t pid; in >> pid;) kill(pid, SIGKILL);
            }
            (void)RunFor({"ip", "netns", "del", clientNs_}, 10);
            (void)RunFor({"ip", "netns", "del", serverNs_}, 10);
            (void)RunFor({"ip", "link", "del", vethServer_}, 10);
        }
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    Result InServer(Args args, int seconds = 60) const {
        args.insert(args.begin(), {"ip", "netns", "exec", serverNs_});
        return RunFor(args, seconds);
    }

    // perfdhcp in the client namespace as a relay: `clients` MACs from `base`, `rate`
    // exchanges a second, for `seconds` or `count` exchanges.
    Args Perfdhcp(const char* base, int clients, int rate, const char* limitFlag, int limit) const {
        return {"ip",       "netns",
                "exec",     clientNs_,
                "perfdhcp", "-4",
                "-l",       kRelayAddr,
                "-b",       std::string("mac=") + base,
                "-R",       std::to_string(clients),
                "-r",       std::to_string(rate),
                limitFlag,  std::to_string(limit),
                "-W",       "1000000",
                kServerAddr};
    }
    Program& StartLoad(const Args& args) { return loads_.emplace_back(args); }

    bool Up(std::string& why) {
        if (dir_.empty()) return why = "no temporary directory", false;
        if (RunFor({"ip", "netns", "add", serverNs_}).status != 0)
            return why = "cannot create network namespaces", false;
        nsMade_ = true;
        const std::vector<Args> steps = {
            {"ip", "netns", "add", clientNs_},
            {"ip", "link", "add", vethServer_, "type", "veth", "peer", "name", vethClient_},
            {"ip", "link", "set", vethServer_, "netns", serverNs_},
            {"ip", "link", "set", vethClient_, "netns", clientNs_},
            {"ip", "-n", serverNs_, "link", "set", vethServer_, "name", kServerIf},
            {"ip", "-n", serverNs_, "addr", "add", std::string(kServerAddr) + "/16", "dev",
             kServerIf},
            {"ip", "-n", clientNs_, "addr", "add", std::string(kRelayAddr) + "/16", "dev",
             vethClient_},
            {"ip", "-n", serverNs_, "link", "set", "lo", "up"},
            {"ip", "-n", serverNs_, "link", "set", kServerIf, "up"},
            {"ip", "-n", clientNs_, "link", "set", "lo", "up"},
            {"ip", "-n", clientNs_, "link", "set", vethClient_, "up"},
        };
        for (const auto& step : steps) {
            const Result r = RunFor(step);
            if (r.status != 0) {
                ADD_FAILURE() << "set-up step failed: " << r.err;
                return why = "set-up failed", false;
            }
        }
        fs::create_directories(root + "/var/log");
        const Result install =
            RunFor({SourceDir() + "/system/install-root.sh", "--root", root, "--bin",
                    BuildDir() + "/bin", "--mode", "serve", "--dns-port", "0", "--dnsmasq-log",
                    root + "/var/log/dnsmasq.log", "--no-ping", "yes"});
        if (install.status != 0) {
            ADD_FAILURE() << "install-root.sh failed: " << install.err;
            return why = "set-up failed", false;
        }
        return true;
    }

    Json::Value Call(const std::string& api, int version, const std::string& method,
                     const std::string& params) const {
        const Result r = InServer({BuildDir() + "/bin/varo-webapi", "call", "--root", root, api,
                                   std::to_string(version), method, params});
        Json::Value answer;
        try {
            answer = varo::test::ParseJson(r.out.empty() ? "null" : r.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unparsable answer of " << method << ": " << r.out;
        }
        if (!answer.isObject() || !answer["success"].asBool())
            ADD_FAILURE() << api << " " << method << " answered " << r.out << "\n" << r.err;
        return answer;
    }

    std::string LeaseFile() const { return ReadRealFile(root + "/etc/dhcpd/dhcpd.conf.leases"); }
    std::string LeaseLog() const { return ReadRealFile(root + "/etc/dhcpd/dhcpd-leases.log"); }

    std::string root;

private:
    std::string dir_, serverNs_, clientNs_, vethServer_, vethClient_;
    bool nsMade_ = false;
    std::vector<Program> loads_;
};

// "<MAC> <address>" of each IPv4 lease line ("<expiry> <MAC> <address> ...") or log record
// ("<expiry> <MAC> <address> <host> <ifname>"), with the number of times each occurs.
std::map<std::string, int> MacAddressPairs(const std::string& text) {
    std::map<std::string, int> pairs;
    for (const std::string& line : varo::test::TextLines(text)) {
        std::istringstream in(line);
        std::string expiry, mac, address;
        if (in >> expiry >> mac >> address && mac.size() == 17) ++pairs[mac + " " + address];
    }
    return pairs;
}

std::vector<std::string> HeldBy(const std::string& text, const std::set<std::string>& macs) {
    std::vector<std::string> held;
    for (const std::string& mac : macs)
        if (text.find(mac) != std::string::npos) held.push_back(mac);
    return held;
}

class DhcpLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (!OnPath("ip")) GTEST_SKIP() << "needs iproute2 (ip netns)";
        if (!OnPath("dnsmasq")) GTEST_SKIP() << "needs dnsmasq";
        if (!OnPath("perfdhcp")) GTEST_SKIP() << "needs perfdhcp (kea-admin)";
        if (BuildDir().empty()) GTEST_SKIP() << "VARO_BUILD_DIR is not set";
        std::string why;
        if (!bed.Up(why)) {
            if (HasFailure()) return;
            GTEST_SKIP() << why;
        }
    }
    void TearDown() override {
        if (HasFailure())
            std::cerr << "dnsmasq log (tail):\n"
                      << ReadRealFile(bed.root + "/var/log/dnsmasq.log").substr(0, 20000)
                      << "lease log:\n"
                      << bed.LeaseLog() << "dnsmasq leases:\n"
                      << bed.LeaseFile();
    }
    LoadBed bed;
};

TEST_F(DhcpLoadTest, RemovedDevicesStayOutUnderLoadAndAfterRestart) {
    bed.Call("VARO.Core.Network.DHCPServer", 1, "set", R"({"ifname": "eth7", "ipv4": {
        "enable": true, "begin": "198.18.1.1", "end": "198.18.250.250", "prefix": 16,
        "gateway": "198.18.0.1", "dns1": "198.18.0.1", "dns2": "", "domain": "",
        "lease": 3600, "use_host_dns": false}})");
    ASSERT_FALSE(HasFailure());

    // The first clients, then the three of them to remove.
    const Result first =
        RunFor(bed.Perfdhcp(kFirstBase, kFirstClients, 200, "-n", 2 * kFirstClients), 60);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    std::set<std::string> removed;
    for (const auto& [pair, count] : MacAddressPairs(bed.LeaseFile()))
        if (pair.rfind("02:aa:", 0) == 0 && removed.size() < 3) removed.insert(pair.substr(0, 17));
    ASSERT_EQ(removed.size(), 3u) << bed.LeaseFile();
    ASSERT_TRUE(WaitUntil([&] { return HeldBy(bed.LeaseLog(), removed).size() == 3; }, 10));

    {
        SCOPED_TRACE("removal during a steady stream of exchanges");
        Program& stream =
            bed.StartLoad(bed.Perfdhcp(kStreamBase, kStreamClients, kStreamRate, "-p", 8));
        ASSERT_GT(stream.pid(), 0);
        ASSERT_TRUE(
            WaitUntil([&] { return bed.LeaseFile().find("02:bb:") != std::string::npos; }, 10));
        std::string params = R"({"ipv4": [)";
        for (const std::string& mac : removed)
            params += (params.back() == '[' ? "\"" : ",\"") + mac + "\"";
        params += "]}";
        bed.Call(kApi, 1, "delete_devices", params);
        // dnsmasq writes its whole file on each lease event; the stream makes many.
        const std::string fileBefore = bed.LeaseFile();
        ASSERT_TRUE(WaitUntil([&] { return bed.LeaseFile() != fileBefore; }, 10));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(HeldBy(bed.LeaseFile(), removed), std::vector<std::string>{});
        EXPECT_EQ(HeldBy(bed.LeaseLog(), removed), std::vector<std::string>{});
        const Result streamed = stream.Wait(30);
        // 3: some exchanges were dropped, as they are while dnsmasq restarts.
        EXPECT_TRUE(streamed.status == 0 || streamed.status == 3) << streamed.out << streamed.err;
        EXPECT_EQ(HeldBy(bed.LeaseFile(), removed), std::vector<std::string>{});
        EXPECT_EQ(HeldBy(bed.LeaseLog(), removed), std::vector<std::string>{});
    }

    {
        SCOPED_TRACE("a restart settles with no removed, lost, extra or repeated record");
        const Result restart = bed.InServer({bed.root + "/etc/rc.network", "nat-restart-dhcp"});
        ASSERT_EQ(restart.status, 0) << restart.err;
        // The new dnsmasq reports every stored lease to the recorder once; settled when the
        // log stops changing.
        std::string last = bed.LeaseLog();
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                const std::string now = bed.LeaseLog();
                const bool same = now == last;
                last = now;
                return same;
            },
            20));
        bed.Call(kApi, 1, "list", R"({"ifname": "all"})");
        const std::string leases = bed.LeaseFile();
        const std::string log = bed.LeaseLog();
        EXPECT_EQ(HeldBy(leases, removed), std::vector<std::string>{});
        EXPECT_EQ(HeldBy(log, removed), std::vector<std::string>{});
        const std::map<std::string, int> inFile = MacAddressPairs(leases);
        EXPECT_GE(inFile.size(), 150u);
        const std::map<std::string, int> inLog = MacAddressPairs(log);
        std::string differ;
        for (const auto& [pair, count] : inLog)
            if (inFile.count(pair) == 0 || inFile.at(pair) != count)
                differ += "log: " + pair + " x" + std::to_string(count) + "\n";
        for (const auto& [pair, count] : inFile)
            if (inLog.count(pair) == 0) differ += "lease file only: " + pair + "\n";
        EXPECT_EQ(differ, "");
    }
}

}  // namespace
