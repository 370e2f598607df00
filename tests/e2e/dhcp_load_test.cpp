// Under DHCP load: a serve-mode root whose dnsmasq runs in a network namespace of its own,
// driven by perfdhcp acting as a relay agent from a second namespace (its requests carry its
// own address as giaddr and go to the server's address, the answers come back to it). The
// root runs with DHCP_NO_PING, so new clients are offered an address at once.
//
// What it shows: devices that "delete_devices" removes while dnsmasq is busy writing its
// lease file are released inside the running dnsmasq (its pid stays) and stay out of that
// file and of the lease log, through dnsmasq's next writes, after the load; so do devices
// removed right after a restart, whose "add" events may still wait behind the repeats of
// the stored leases when the removal is done; that after a restart with thousands of stored leases
// (dnsmasq repeats each to the recorder) a stop ends those repeats at once when no lease has
// changed, and waits for them, without having to kill anything, when clients got leases meanwhile,
// whose records then reach the log; and that the lease log, refreshed by a "list", holds exactly
// dnsmasq's leases, once each.
//
// It runs on the testbed of testbed.h. Addresses come from 198.18.0.0/16 (a range set aside for
// benchmarks) and never leave the two namespaces. The load is about a thousand exchanges; every
// wait is bounded. The test skips when not root, without network namespaces, dnsmasq or perfdhcp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "testbed.h"

namespace {

using varo::test::OnPath;
using varo::test::e2e::Args;
using varo::test::e2e::kServerIf;
using varo::test::e2e::Testbed;
using varo::test::e2e::WaitUntil;
using Result = varo::test::ProgramRun;
using Program = varo::test::StartedProgram;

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
// Clients that ask for a lease while a restarted dnsmasq still repeats its stored leases.
constexpr char kLateBase[] = "02:dd:00:00:00:00";
constexpr int kLateClients = 5;
constexpr int kStreamClients = 5000;
// Exchanges a second: what the lease recorder of a sanitizer build (tens of ms a run) still
// keeps up with, so the stop never reaches its bound and nothing queued is lost.
constexpr int kStreamRate = 40;
// Leases added to both files before the restart. A sanitizer build's recorder takes tens of
// ms to start, dnsmasq runs it once per stored lease at its start: fewer there.
// The stop's wait per lease for the script helper is raised to match (rc.network's default
// of 8 ms fits the release recorder, about 1 ms a run).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kStoredLeases = 300;
constexpr char kStopWaitPerLeaseMs[] = "80";
#else
constexpr int kStoredLeases = 3000;
constexpr char kStopWaitPerLeaseMs[] = "8";
#endif

// The server and the relay on one /16; the root answers new clients without a ping first.
std::vector<Args> NetworkOf(const Testbed& bed) {
    return {
        {"ip", "-n", bed.serverNs(), "addr", "add", std::string(kServerAddr) + "/16", "dev",
         kServerIf},
        {"ip", "-n", bed.clientNs(), "addr", "add", std::string(kRelayAddr) + "/16", "dev",
         bed.vethClient},
    };
}

// perfdhcp as a relay: `clients` MACs from `base`, `rate` exchanges a second, for `seconds`
// or `count` exchanges.
Args Perfdhcp(const char* base, int clients, int rate, const char* limitFlag, int limit) {
    return {"perfdhcp", "-4",
            "-l",       kRelayAddr,
            "-b",       std::string("mac=") + base,
            "-R",       std::to_string(clients),
            "-r",       std::to_string(rate),
            limitFlag,  std::to_string(limit),
            "-W",       "1000000",
            kServerAddr};
}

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

// The last `count` lines of `text`, after a line break.
std::string LastLines(const std::string& text, size_t count) {
    size_t at = text.size();
    for (size_t n = 0; n <= count && at != std::string::npos && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    return "\n" + text.substr(at == std::string::npos ? 0 : at + 1);
}

// The "<MAC> <address>" pairs of the late clients.
std::set<std::string> LatePairs(const std::string& text) {
    std::set<std::string> late;
    for (const auto& [pair, count] : MacAddressPairs(text))
        if (pair.rfind("02:dd:", 0) == 0) late.insert(pair);
    return late;
}

std::vector<std::string> HeldBy(const std::string& text, const std::set<std::string>& macs) {
    std::vector<std::string> held;
    for (const std::string& mac : macs)
        if (text.find(mac) != std::string::npos) held.push_back(mac);
    return held;
}

// Appends `count` leases of made-up clients to dnsmasq's lease file and to the lease log
// alike (dnsmasq stopped). Their addresses are in 198.19/16, the other half of the
// benchmark range, which the load is never given.
void StoreLeases(const Testbed& bed, int count) {
    std::ofstream leases(bed.root + "/etc/dhcpd/dhcpd.conf.leases", std::ios::app);
    std::ofstream log(bed.root + "/etc/dhcpd/dhcpd-leases.log", std::ios::app);
    const long expiry = static_cast<long>(time(nullptr)) + 3600;
    for (int i = 0; i < count; ++i) {
        char mac[32], address[32];  // room for any int, so the compiler sees no truncation
        snprintf(mac, sizeof mac, "02:cc:00:00:%02x:%02x", i / 256, i % 256);
        snprintf(address, sizeof address, "198.19.%d.%d", i / 250, 1 + i % 250);
        leases << expiry << ' ' << mac << ' ' << address << " * 01:" << mac << '\n';
        log << expiry << ' ' << mac << ' ' << address << "  " << kServerIf << '\n';
    }
}

// {"ipv4": [the MACs]}.
std::string DeleteParams(const std::set<std::string>& macs) {
    std::string params = R"({"ipv4": [)";
    for (const std::string& mac : macs)
        params += (params.back() == '[' ? "\"" : ",\"") + mac + "\"";
    return params + "]}";
}

class DhcpLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = varo::test::e2e::MissingForE2e();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!OnPath("perfdhcp")) GTEST_SKIP() << "needs perfdhcp (kea-admin)";
        std::string why;
        if (!bed.Up(why, NetworkOf(bed),
                    {"--no-ping", "yes", "--stop-wait-per-lease", kStopWaitPerLeaseMs})) {
            if (HasFailure()) return;
            GTEST_SKIP() << why;
        }
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << bed.Diagnostics(20000);
    }
    Testbed bed{"load"};
};

TEST_F(DhcpLoadTest, RemovedDevicesStayOutUnderLoadAndAfterRestart) {
    bed.Call("VARO.Core.Network.DHCPServer", 1, "set", R"({"ifname": "eth7", "ipv4": {
        "enable": true, "begin": "198.18.1.1", "end": "198.18.250.250", "prefix": 16,
        "gateway": "198.18.0.1", "dns1": "198.18.0.1", "dns2": "", "domain": "",
        "lease": 3600, "use_host_dns": false}})");
    ASSERT_FALSE(HasFailure());

    // The first clients, then the three of them to remove.
    const Result first =
        bed.InClient(Perfdhcp(kFirstBase, kFirstClients, 200, "-n", 2 * kFirstClients), 60);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    std::set<std::string> removed;
    for (const auto& [pair, count] : MacAddressPairs(bed.LeaseFile()))
        if (pair.rfind("02:aa:", 0) == 0 && removed.size() < 3) removed.insert(pair.substr(0, 17));
    ASSERT_EQ(removed.size(), 3u) << bed.LeaseFile();
    ASSERT_TRUE(WaitUntil([&] { return HeldBy(bed.LeaseLog(), removed).size() == 3; }, 10));

    {
        SCOPED_TRACE("removal during a steady stream of exchanges");
        Program& stream = bed.Start(Perfdhcp(kStreamBase, kStreamClients, kStreamRate, "-p", 8));
        ASSERT_GT(stream.pid(), 0);
        ASSERT_TRUE(
            WaitUntil([&] { return bed.LeaseFile().find("02:bb:") != std::string::npos; }, 10));
        const pid_t dnsmasq = bed.DnsmasqPid();
        ASSERT_GT(dnsmasq, 0);
        std::string err;
        bed.Call(kApi, 1, "delete_devices", DeleteParams(removed), &err);
        // Released inside the running dnsmasq: no stop, no start.
        EXPECT_EQ(bed.DnsmasqPid(), dnsmasq) << err << LastLines(bed.DnsmasqLog(), 25);
        EXPECT_EQ(err.find("removal stops dnsmasq"), std::string::npos) << err;
        // dnsmasq writes its whole file on each lease event; the stream makes many.
        const std::string fileBefore = bed.LeaseFile();
        ASSERT_TRUE(WaitUntil([&] { return bed.LeaseFile() != fileBefore; }, 10));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(HeldBy(bed.LeaseFile(), removed), std::vector<std::string>{});
        EXPECT_EQ(HeldBy(bed.LeaseLog(), removed), std::vector<std::string>{});
        const Result streamed = stream.Wait(30);
        // 3: some exchanges were dropped, as they are under load.
        EXPECT_TRUE(streamed.status == 0 || streamed.status == 3) << streamed.out << streamed.err;
        EXPECT_EQ(bed.DnsmasqPid(), dnsmasq);
        EXPECT_EQ(HeldBy(bed.LeaseFile(), removed), std::vector<std::string>{});
        EXPECT_EQ(HeldBy(bed.LeaseLog(), removed), std::vector<std::string>{});
    }

    {
        SCOPED_TRACE(
            "a restart with thousands of leases settles with no removed, lost, extra "
            "or repeated record");
        const std::string rc = bed.root + "/etc/rc.network";
        const Result stopped = bed.InServer({rc, "nat-stop-dhcp"});
        ASSERT_EQ(stopped.status, 0) << stopped.err;
        // The leases of many more clients than the load made, in both files, as a device
        // that has served them holds them: the new dnsmasq repeats each one to the recorder.
        StoreLeases(bed, kStoredLeases);
        const std::string fileBefore = bed.LeaseFile(), logBefore = bed.LeaseLog();
        // A stop while dnsmasq still repeats them, no lease having changed: nothing else can
        // be queued, so the stop ends the repeats at once and says so; nothing is lost.
        Result restart = bed.InServer({rc, "nat-restart-dhcp"});
        ASSERT_EQ(restart.status, 0) << restart.err;
        const Result cut = bed.InServer({rc, "nat-stop-dhcp"}, 120);
        EXPECT_EQ(cut.status, 0) << cut.err;
        EXPECT_NE(cut.err.find("no lease had changed since it started"), std::string::npos)
            << cut.err;
        EXPECT_EQ(cut.err.find("killing"), std::string::npos) << cut.err;
        EXPECT_EQ(bed.LeaseFile(), fileBefore);
        EXPECT_EQ(bed.LeaseLog(), logBefore);
        // New clients while the repeats run: their "add" events wait behind the repeats, so
        // the stop must wait for the helper to run them all, within its bound.
        restart = bed.InServer({rc, "nat-restart-dhcp"});
        ASSERT_EQ(restart.status, 0) << restart.err;
        const Result late =
            bed.InClient(Perfdhcp(kLateBase, kLateClients, 100, "-n", kLateClients), 60);
        // A dnsmasq still busy with its repeats may let an exchange time out (perfdhcp then
        // says so with status 3); the two clients removed below are what must have leases.
        ASSERT_TRUE(late.status == 0 || late.status == 3) << late.out << late.err;
        // Two of them removed at once, inside dnsmasq: their "add" events may still wait
        // behind the repeats, and must not bring them back when they run after the removal.
        std::set<std::string> lateRemoved;
        for (const std::string& pair : LatePairs(bed.LeaseFile()))
            if (lateRemoved.size() < 2) lateRemoved.insert(pair.substr(0, 17));
        ASSERT_EQ(lateRemoved.size(), 2u) << bed.LeaseFile();
        const pid_t dnsmasq = bed.DnsmasqPid();
        std::string err;
        bed.Call(kApi, 1, "delete_devices", DeleteParams(lateRemoved), &err);
        EXPECT_EQ(bed.DnsmasqPid(), dnsmasq) << err << LastLines(bed.DnsmasqLog(), 25);
        EXPECT_EQ(err.find("removal stops dnsmasq"), std::string::npos) << err;
        EXPECT_EQ(HeldBy(bed.LeaseFile(), lateRemoved), std::vector<std::string>{});
        const Result settled = bed.InServer({rc, "nat-stop-dhcp"}, 120);
        EXPECT_EQ(settled.status, 0) << settled.err;
        EXPECT_EQ(settled.err, "");
        // Every late client that holds a lease (an exchange may have timed out) has its
        // record in the log, and nothing else was added.
        const std::set<std::string> lateInFile = LatePairs(bed.LeaseFile());
        EXPECT_EQ(LatePairs(bed.LeaseLog()), lateInFile);
        EXPECT_EQ(MacAddressPairs(bed.LeaseLog()).size() - MacAddressPairs(logBefore).size(),
                  lateInFile.size())
            << "the late clients' records";
        EXPECT_EQ(HeldBy(bed.LeaseLog(), lateRemoved), std::vector<std::string>{});
        EXPECT_EQ(HeldBy(bed.LeaseFile(), lateRemoved), std::vector<std::string>{});
        for (const std::string& mac : lateRemoved) removed.insert(mac);
        const Result again = bed.InServer({rc, "nat-restart-dhcp"});
        ASSERT_EQ(again.status, 0) << again.err;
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
