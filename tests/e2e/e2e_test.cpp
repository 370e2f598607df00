// End to end with real DHCP clients (busybox udhcpc, dhclient) on the testbed of testbed.h.
// Addresses come from the documentation ranges (198.51.100.0/24, 2001:db8::/32) and never
// leave the two namespaces. The test skips when not root or without network namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "testbed.h"

namespace {

using varo::test::OnPath;
using varo::test::ReadRealFile;
using varo::test::e2e::Args;
using varo::test::e2e::kRecordSeconds;
using varo::test::e2e::kServerIf;
using varo::test::e2e::Testbed;
using varo::test::e2e::WaitUntil;
using Result = varo::test::ProgramRun;
using Program = varo::test::StartedProgram;

namespace fs = std::filesystem;
// Configures DHCP through API calls on a testbed that each test gets for itself, starts clients in
// the client namespace and compares three views of the outcome: what the client's script wrote to
// an events file, what the lease files hold and what the API answers. The client scripts only
// append lines, so the tests learn of a lease by polling that file. A configuration call has to
// succeed before a client starts, and a lease has to be recorded before a list is requested. Later
// steps of a test build on the leases and files left by earlier ones.
constexpr char kClientMac1[] = "02:00:5e:77:00:01";
constexpr char kClientMac2[] = "02:00:5e:77:00:02";
constexpr char kWpadUrl[] = "http://wpad.example.test/wpad.dat";

// Addresses from the documentation ranges; the client starts with the first client MAC.
std::vector<Args> NetworkOf(const Testbed& bed) {
    const std::string& s = bed.serverNs();
    const std::string& c = bed.clientNs();
    // The kernel uses the larger of the "all" and the per-interface accept_dad, so the client
    // needs both set to 0. With duplicate address detection on, a new IPv6 address stays tentative
    // for a while and a DHCPv6 client could not send from it at once. On the server side "nodad"
    // exempts its one IPv6 address.
    return {
        {"ip", "netns", "exec", s, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0"},
        {"ip", "netns", "exec", c, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0"},
        {"ip", "netns", "exec", c, "sysctl", "-qw",
         "net.ipv6.conf." + bed.vethClient + ".accept_dad=0"},
        {"ip", "-n", s, "addr", "add", "198.51.100.1/24", "dev", kServerIf},
        {"ip", "-n", s, "addr", "add", "2001:db8:77::1/64", "dev", kServerIf, "nodad"},
        {"ip", "-n", c, "link", "set", bed.vethClient, "address", kClientMac1},
    };
}

// A udhcpc script in `dir` that appends "<event> <address> <wpad>" lines to `events`.
std::string WriteUdhcpcScript(const std::string& dir, const std::string& events) {
    const std::string path = dir + "/udhcpc.script";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\necho \"$1 ${ip:-} ${wpad:-}\" >> " << events << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// Lines "bound <address> <wpad>" of the client's events file.
std::vector<std::string> BoundLines(const std::string& events) {
    std::vector<std::string> bound;
    for (const std::string& line : varo::test::TextLines(ReadRealFile(events)))
        if (line.rfind("bound ", 0) == 0 || line.rfind("renew ", 0) == 0)
            bound.push_back(line.substr(line.find(' ') + 1));
    return bound;
}

// The entry of `list` whose identifier member `key` equals `id`, or null.
Json::Value FindEntry(const Json::Value& list, const char* key, const std::string& id) {
    // Anything but an array, such as the null of a missing member, falls through to the null
    // result, so a failed call shows up as a failed expectation on the entry. The comparison is
    // exact, including the case of the hex digits.
    if (list.isArray())
        for (const auto& entry : list)
            if (entry[key].asString() == id) return entry;
    return Json::Value();
}

// Fixture that brings the network up for a test, or skips the test with the reason, and prints the
// testbed's diagnostics only after a failure. googletest constructs a new fixture for each test,
// so no leases or configuration carry over from one to the next.
class E2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = varo::test::e2e::MissingForE2e();
        if (!missing.empty()) GTEST_SKIP() << missing;
        std::string why;
        // NetworkOf is evaluated before Up runs, so it may use only names the testbed has from its
        // construction. When Up returns false, a failure already recorded must stand as a failure;
        // only without one does the reason become a skip.
        if (!bed.Up(why, NetworkOf(bed))) {
            if (HasFailure()) return;
            GTEST_SKIP() << why;
        }
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << bed.Diagnostics();
    }

    // Two different records: dnsmasq's own lease file, and the log that the tests wait on before
    // they ask the API for a list. A removal has to show in both.
    std::string LeaseFile() const { return bed.LeaseFile(); }
    std::string LeaseLog() const { return bed.LeaseLog(); }

    Testbed bed{"e2e"};
};

TEST_F(E2eTest, Ipv4LeaseListReservationRemovalAndWpad) {
    if (!OnPath("busybox")) GTEST_SKIP() << "needs busybox (udhcpc)";
    const char kApi[] = "VARO.Core.Network.DHCPServer.ClientList";

    bed.Call("VARO.Core.Network.DHCPServer", 1, "set", R"({"ifname": "eth7", "ipv4": {
        "enable": true, "begin": "198.51.100.100", "end": "198.51.100.150", "prefix": 24,
        "gateway": "198.51.100.1", "dns1": "198.51.100.1", "dns2": "", "domain": "",
        "lease": 600, "use_host_dns": false}})");
    // Call returns an answer and does not end the test, so a failure it recorded has to be turned
    // into a stop here; otherwise the client would wait its full time for a server that was never
    // configured.
    ASSERT_FALSE(HasFailure());

    const std::string events = bed.dir() + "/udhcpc.events";
    const std::string script = WriteUdhcpcScript(bed.dir(), events);
    // "-f" keeps udhcpc in the foreground, so the started process is the client itself and
    // receives the signal sent later. "-O wpad" requests the option, which the last block needs.
    // The discovery is sent up to 30 times, one second apart, with a one second pause before a new
    // round. Without "-R" the client does not release its lease when it ends.
    const Args udhcpc = {"busybox",
                         "udhcpc",
                         "-f",
                         "-i",
                         bed.vethClient,
                         "-s",
                         script,
                         "-O",
                         "wpad",
                         "-x",
                         "hostname:e2e-client",
                         "-t",
                         "30",
                         "-T",
                         "1",
                         "-A",
                         "1"};
    // A pointer, because the last block reuses the variable for a second client.
    Program* client = &bed.Start(udhcpc);
    ASSERT_GT(client->pid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return !BoundLines(events).empty(); }, 30))
        << "no lease:\n"
        << client->OutSoFar() << client->ErrSoFar();
    const std::string bound = BoundLines(events).back();
    const std::string address = bound.substr(0, bound.find(' '));
    // The pattern covers exactly the configured range: 1[0-4][0-9] is 100 to 149, and the
    // alternative 50 adds 150.
    EXPECT_TRUE(std::regex_match(address, std::regex(R"(198\.51\.100\.1([0-4][0-9]|50))")))
        << address;

    {
        SCOPED_TRACE("list shows the client");
        // The client can be bound before its lease reaches the log, so asking for the list at once
        // could miss it.
        ASSERT_TRUE(WaitUntil([&] { return LeaseLog().find(kClientMac1) != std::string::npos; },
                              kRecordSeconds));
        // The last field counts minutes: 600 s is 10 minutes, so a fresh lease reads "0,0,10" and
        // soon "0,0,9".
        const std::regex remaining(R"(0,0,([0-9]|10))");  // a 600 s lease
        // Version 1 answers with a flat array keyed by "mac"; version 2 splits the list by address
        // family and uses "clid". In both, an entry names its interface only when "all" was
        // requested.
        struct Case {
            int version;
            const char* ifname;
            const char* key;
            bool withIfname;
        } cases[] = {
            {1, "all", "mac", true},
            {1, "eth7", "mac", false},
            {2, "all", "clid", true},
            {2, "eth7", "clid", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.version) + " " + c.ifname);
            const Json::Value answer = bed.Call(kApi, c.version, "list",
                                                std::string(R"({"ifname": ")") + c.ifname + "\"}");
            const Json::Value& list = c.version == 1 ? answer["data"]["clientList"]
                                                     : answer["data"]["clientList"]["ipv4"];
            Json::Value entry = FindEntry(list, c.key, kClientMac1);
            ASSERT_TRUE(entry.isObject()) << answer;
            EXPECT_TRUE(std::regex_match(entry["expire"].asString(), remaining)) << entry;
            // Comparing whole objects also catches a member that should not be there, such as
            // "ifname" in the answer for a single interface. The remaining time changes between
            // runs and has passed the pattern above, so it is copied from the entry.
            Json::Value expected(Json::objectValue);
            expected[c.key] = kClientMac1;
            expected["ip"] = address;
            expected["hostname"] = "e2e-client";
            if (c.withIfname) expected["ifname"] = kServerIf;
            expected["expire"] = entry["expire"];
            EXPECT_EQ(entry, expected);
        }
    }

    {
        SCOPED_TRACE("a reservation and a renewal give the reserved address, unlimited");
        bed.Call("VARO.Core.Network.DHCPServer.Reservation", 1, "set",
                 std::string(R"({"reservationData": [{"mac": ")") + kClientMac1 +
                     R"(", "ip": "198.51.100.20", "hostname": "e2e-reserved"}]})");
        client->Signal(SIGUSR1);  // renew now
        ASSERT_TRUE(WaitUntil(
            [&] { return BoundLines(events).back().rfind("198.51.100.20 ", 0) == 0; }, 30))
            << ReadRealFile(events);
        ASSERT_TRUE(
            WaitUntil([&] { return LeaseLog().find(" 198.51.100.20 ") != std::string::npos; },
                      kRecordSeconds));
        const Json::Value answer = bed.Call(kApi, 2, "list", R"({"ifname": "eth7"})");
        Json::Value reserved;
        for (const auto& entry : answer["data"]["clientList"]["ipv4"])
            if (entry["ip"] == "198.51.100.20") reserved = entry;
        ASSERT_TRUE(reserved.isObject()) << answer;
        EXPECT_EQ(reserved["clid"], kClientMac1);
        EXPECT_EQ(reserved["expire"], "unlimited");
    }

    {
        SCOPED_TRACE("delete_devices removes the client for good, inside the running dnsmasq");
        bed.Stop(*client);  // no release: the lease stays in dnsmasq's file
        ASSERT_NE(LeaseFile().find(kClientMac1), std::string::npos);
        // Taken before the removal, so that an equal process id afterwards shows that the same
        // dnsmasq is still running.
        const pid_t dnsmasq = bed.DnsmasqPid();
        ASSERT_GT(dnsmasq, 0);
        std::string err;
        bed.Call(kApi, 1, "delete_devices", std::string(R"({"ipv4": [")") + kClientMac1 + "\"]}",
                 &err);
        // No wait here: the removal must be complete in both records when the call returns. The
        // unchanged process id and the two messages then show that it took neither a stop nor a
        // new configuration.
        EXPECT_EQ(LeaseLog().find(kClientMac1), std::string::npos) << LeaseLog();
        EXPECT_EQ(LeaseFile().find(kClientMac1), std::string::npos) << LeaseFile();
        EXPECT_EQ(bed.DnsmasqPid(), dnsmasq);
        EXPECT_EQ(err.find("removal stops dnsmasq"), std::string::npos) << err;
        EXPECT_NE(err.find("rc.network: the DHCP configuration is unchanged"), std::string::npos)
            << err;
    }

    {
        SCOPED_TRACE("WPAD: a new client receives option 252; dnsmasq's next write");
        bed.Call("VARO.Core.Network.DHCPServer.WPAD", 1, "set",
                 std::string(R"({"ifname": "eth7", "enable": true, "url": ")") + kWpadUrl + "\"}");
        // A new MAC address makes the same interface a different client, with no lease or
        // reservation of its own.
        ASSERT_EQ(
            bed.InClient({"ip", "link", "set", bed.vethClient, "address", kClientMac2}).status, 0);
        ::unlink(events.c_str());
        // The events file was deleted first; its old lines would otherwise satisfy the wait below
        // before this client has a lease.
        client = &bed.Start(udhcpc);
        ASSERT_TRUE(WaitUntil([&] { return !BoundLines(events).empty(); }, 30))
            << "no lease:\n"
            << client->OutSoFar() << client->ErrSoFar();
        // The line reads "<address> <url>", so what follows the first space is the WPAD value the
        // client received.
        const std::string line = BoundLines(events).back();
        EXPECT_EQ(line.substr(line.find(' ') + 1), kWpadUrl);
        // The second client in the lease file proves that dnsmasq has written it again since the
        // removal. Only then does the absence of the first client show that dnsmasq's memory had
        // dropped it too.
        ASSERT_TRUE(WaitUntil([&] { return LeaseFile().find(kClientMac2) != std::string::npos; },
                              kRecordSeconds));
        EXPECT_EQ(LeaseFile().find(kClientMac1), std::string::npos) << LeaseFile();
        const Json::Value answer = bed.Call(kApi, 2, "list", R"({"ifname": "all"})");
        // A null Json::Value converts to false, so this expects that no entry was found.
        EXPECT_FALSE(FindEntry(answer["data"]["clientList"]["ipv4"], "clid", kClientMac1))
            << answer;
        EXPECT_TRUE(FindEntry(answer["data"]["clientList"]["ipv4"], "clid", kClientMac2)) << answer;
    }
}

// The IPv6 counterpart: dhclient obtains a stateful lease, the API lists it under its DUID, and
// after the removal that DUID must stay away through another client's lease and a restart of the
// service.
TEST_F(E2eTest, Ipv6StatefulLeaseListAndRemoval) {
    if (!OnPath("dhclient")) GTEST_SKIP() << "needs dhclient (isc-dhcp-client) for DHCPv6";
    const char kApi[] = "VARO.Core.Network.DHCPServer.ClientList";

    bed.Call("VARO.Core.Network.DHCPServer", 1, "set", R"({"ifname": "eth7", "ipv6": {
        "enable": true, "type": "stateful", "prefix": "2001:db8:77::",
        "begin": "2001:db8:77::100", "end": "2001:db8:77::1ff", "gateway": "2001:db8:77::1",
        "dns1": "2001:db8:77::1", "dns2": "", "prefer_life_time": 3600,
        "valid_life_time": 7200, "use_host_dns": false}})");
    ASSERT_FALSE(HasFailure());

    const std::string events = bed.dir() + "/dhclient.events";
    const std::string script = bed.dir() + "/dhclient.script";
    std::ofstream(script) << "#!/bin/sh\necho \"$reason ${new_ip6_address:-}\" >> " << events
                          << "\n";
    ::chmod(script.c_str(), 0755);
    // dhclient with lease and pid files named `name` (a new lease file: a new DUID); the
    // address its script reported bound ("" when none within 40 s).
    const auto startClient = [&](const std::string& name) -> Program& {
        // "-d" keeps dhclient in the foreground, so the testbed can stop the process it started.
        return bed.Start({"dhclient", "-6", "-d", "-sf", script, "-lf",
                          bed.dir() + "/" + name + ".leases", "-pf",
                          bed.dir() + "/" + name + ".pid", bed.vethClient});
    };
    // Reads the events file that all dhclient runs share, so it cannot tell one client from
    // another; the file has to be removed before the next client starts. The last BOUND6 line
    // wins. EXPECT is used since a lambda that returns a value cannot use ASSERT, so callers check
    // for the empty string.
    const auto boundAddress = [&](Program& client) {
        std::string bound;
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (const std::string& line : varo::test::TextLines(ReadRealFile(events)))
                    if (line.rfind("BOUND6 ", 0) == 0) bound = line.substr(7);
                return !bound.empty();
            },
            40))
            << client.OutSoFar() << client.ErrSoFar();
        return bound;
    };
    Program& client = startClient("dhclient");
    ASSERT_GT(client.pid(), 0);
    const std::string address = boundAddress(client);
    ASSERT_FALSE(address.empty());
    // One followed by two hex digits is ::100 to ::1ff, the whole configured range.
    EXPECT_TRUE(std::regex_match(address, std::regex(R"(2001:db8:77::1[0-9a-f]{2})"))) << address;
    ASSERT_TRUE(
        WaitUntil([&] { return LeaseLog().find(address) != std::string::npos; }, kRecordSeconds));

    // The client's DUID is a DUID-LLT of its MAC address (type 1, hardware type 1).
    const Json::Value answer = bed.Call(kApi, 2, "list", R"({"ifname": "eth7"})");
    Json::Value entry;
    for (const auto& e : answer["data"]["clientList"]["ipv6"])
        if (e["ip"] == address) entry = e;
    ASSERT_TRUE(entry.isObject()) << answer;
    // The four groups between the type fields and the MAC address are the DUID's time stamp, which
    // differs between runs, so the pattern accepts any value there.
    const std::string duid = entry["clid"].asString();
    EXPECT_TRUE(
        std::regex_match(duid, std::regex(std::string("00:01:00:01:(..:){4}") + kClientMac1)))
        << duid;
    // The valid lifetime of 7200 s is two hours: "0,2,0" at first, then "0,1,59" and down.
    EXPECT_TRUE(std::regex_match(entry["expire"].asString(), std::regex(R"(0,[0-2],[0-9]+)")))
        << entry;
    // Version 1 does not report the IPv6 client, and must still answer with an empty array, not
    // with null or a missing member.
    EXPECT_EQ(bed.Call(kApi, 1, "list", R"({"ifname": "eth7"})")["data"]["clientList"],
              Json::Value(Json::arrayValue));

    // The removal inside the running dnsmasq: a DHCPv6 release of the lease's IAID with the
    // server's DUID. The device stays out through dnsmasq's next write (a new client's
    // lease) and a restart.
    bed.Stop(client);
    const pid_t dnsmasq = bed.DnsmasqPid();
    ASSERT_GT(dnsmasq, 0);
    std::string err;
    bed.Call(kApi, 1, "delete_devices", R"({"ipv6": [")" + duid + "\"]}", &err);
    EXPECT_EQ(bed.DnsmasqPid(), dnsmasq);
    EXPECT_EQ(err.find("removal stops dnsmasq"), std::string::npos) << err;
    EXPECT_EQ(LeaseLog().find(address), std::string::npos) << LeaseLog();
    EXPECT_EQ(LeaseFile().find(duid), std::string::npos) << LeaseFile();

    // A second client (a fresh DUID: dhclient makes one for a new lease file). Its address in
    // dnsmasq's lease file shows the write happened, which is what the removed one must miss.
    ::unlink(events.c_str());
    Program& second = startClient("dhclient2");
    const std::string secondAddress = boundAddress(second);
    ASSERT_FALSE(secondAddress.empty());
    bed.Stop(second);
    ASSERT_TRUE(
        WaitUntil([&] { return LeaseFile().find(" " + secondAddress + " ") != std::string::npos; },
                  kRecordSeconds))
        << LeaseFile();
    EXPECT_EQ(LeaseFile().find(duid), std::string::npos) << LeaseFile();
    const Args rc = {bed.root + "/etc/rc.network"};
    ASSERT_EQ(bed.InServer({rc[0], "nat-stop-dhcp"}).status, 0);
    ASSERT_EQ(bed.InServer({rc[0], "nat-restart-dhcp"}).status, 0);
    // The answer is not used. The call runs before the files are read, so the two checks also
    // cover whatever listing the clients leaves in them.
    bed.Call(kApi, 2, "list", R"({"ifname": "all"})");
    EXPECT_EQ(LeaseFile().find(duid), std::string::npos) << LeaseFile();
    EXPECT_EQ(LeaseLog().find(duid), std::string::npos) << LeaseLog();
}

// Serve mode keeps the server that runs when a new configuration is refused, and falls back
// to the last configuration that passed when dnsmasq cannot start with a new one.
TEST_F(E2eTest, ServeModeKeepsTheLastConfigurationThatPassed) {
    if (!OnPath("python3")) GTEST_SKIP() << "needs python3 to hold a port";
    bed.Call("VARO.Core.Network.DHCPServer", 1, "set", R"({"ifname": "eth7", "ipv4": {
        "enable": true, "begin": "198.51.100.100", "end": "198.51.100.150", "prefix": 24,
        "gateway": "198.51.100.1", "dns1": "198.51.100.1", "dns2": "", "domain": "",
        "lease": 600, "use_host_dns": false}})");
    ASSERT_FALSE(HasFailure());
    const std::string pidFile = bed.root + "/var/run/varo-dhcp/dnsmasq.pid";
    const std::string active = bed.root + "/var/lib/varo-dhcp/dnsmasq.conf";
    // Gives 0 for a missing, empty or stale pid file. Signal 0 only tests that the process exists,
    // and the pid > 0 guard matters because kill(0, 0) would address the test's own process group
    // and succeed. Network namespaces do not change process ids, so the number is valid here.
    const auto runningPid = [&] {
        const int pid = std::atoi(ReadRealFile(pidFile).c_str());
        return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
    };
    const int first = runningPid();
    ASSERT_GT(first, 0);
    // The exact text of the accepted configuration, against which both refusals are compared.
    const std::string passed = ReadRealFile(active);
    // A fragment is a pair of files: the .conf holds the directives, the .info whether it is
    // enabled.
    const auto writeFragment = [&](const std::string& name, const std::string& content) {
        std::ofstream(bed.root + "/etc/dhcpd/" + name + ".conf") << content;
        std::ofstream(bed.root + "/etc/dhcpd/" + name + ".info") << "enable=\"yes\"\n";
    };
    const Args restart = {bed.root + "/etc/rc.network", "nat-restart-dhcp"};

    {
        SCOPED_TRACE("refused by the check: the running server stays");
        writeFragment("dhcpd-eth8-eth80",
                      "interface=eth8\ndhcp-range=set:eth80,10.8.0.1,10.8.0.9,-1\n");
        const Result r = bed.InServer(restart);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("rc.network: refused the new DHCP configuration: dnsmasq: bad "
                             "dhcp-range"),
                  std::string::npos)
            << r.err;
        // The same process id and an unchanged active file show that the check refused the
        // fragment before the running server was touched.
        EXPECT_EQ(runningPid(), first);
        EXPECT_EQ(ReadRealFile(active), passed);
        // Disables the bad fragment; left enabled, it would fail the check again and the next
        // block would never get as far as starting dnsmasq.
        std::ofstream(bed.root + "/etc/dhcpd/dhcpd-eth8-eth80.info") << "enable=\"no\"\n";
    }

    {
        SCOPED_TRACE("refused at start: the previous configuration runs again");
        // Ports belong to a network namespace, so the holder has to run in the server's. It takes
        // 5353 for both UDP and TCP and prints "held" only once it has both, flushed so that the
        // wait sees it at once. Its 120 s sleep keeps the port taken during the restart.
        Program& holder = bed.Start(
            {"python3", "-c",
             "import socket, time\n"
             "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('0.0.0.0', 5353))\n"
             "t = socket.socket(); t.bind(('0.0.0.0', 5353)); t.listen()\n"
             "print('held', flush=True); time.sleep(120)\n"},
            true);
        ASSERT_TRUE(WaitUntil([&] { return holder.OutSoFar() == "held\n"; }, 30))
            << holder.OutSoFar() << holder.ErrSoFar();
        // Valid as a configuration, so it passes the check that refused the first fragment; it
        // fails only when dnsmasq tries to bind the occupied port.
        writeFragment("dhcpd-dns-dns", "port=5353\ninterface=dns\n");
        const Result r = bed.InServer(restart);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("rc.network: dnsmasq did not start: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("rc.network: dnsmasq refused the new configuration at start; "
                             "restarted with the previous one\n"),
                  std::string::npos)
            << r.err;
        // A live process with a new id means that the old server was stopped and another one
        // started, and the active file shows that it runs with the earlier configuration.
        const int second = runningPid();
        EXPECT_GT(second, 0);
        EXPECT_NE(second, first);
        EXPECT_EQ(ReadRealFile(active), passed);
        bed.Stop(holder);
    }
}

// dnsmasq reads its configuration in pieces of 1024 bytes, so the rest of a longer line would
// be a directive of its own. A fragment line padded past that point with a TFTP server behind
// it (as a damaged fragment or a careless writer could hold) must not switch TFTP on: the
// service script drops the line, and a TFTP client in the other namespace gets nothing.
TEST_F(E2eTest, ADirectiveSmuggledPastTheLineLengthHasNoEffect) {
    if (!OnPath("busybox")) GTEST_SKIP() << "needs busybox (tftp)";
    bed.Call("VARO.Core.Network.DHCPServer", 1, "set", R"({"ifname": "eth7", "ipv4": {
        "enable": true, "begin": "198.51.100.100", "end": "198.51.100.150", "prefix": 24,
        "gateway": "198.51.100.1", "dns1": "198.51.100.1", "dns2": "", "domain": "",
        "lease": 600, "use_host_dns": false}})");
    ASSERT_FALSE(HasFailure());
    const std::string secretDir = bed.dir() + "/outside";
    fs::create_directories(secretDir);
    std::ofstream(secretDir + "/secret.txt") << "not for DHCP clients\n";
    // Readable by the user dnsmasq drops to, so that only the configuration stands between
    // a TFTP client and the file.
    for (const std::string& d : {bed.dir(), secretDir})
        fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // Pads the 26 byte prefix with 1074 spaces so that the directive starts at offset 1100, past
    // the first 1024 byte piece. With "enable-tftp", 11 bytes, the line is 1111 bytes long, the
    // number expected in the message below. The prefix must stay shorter than 1100 bytes, or the
    // unsigned subtraction would wrap.
    const auto padded = [](const std::string& directive) {
        std::string line = "dhcp-option=tag:eth70,252,";
        line.append(1100 - line.size(), ' ');
        return line + directive + "\n";
    };
    // The WPAD fragment is assembled as it stands (the interface fragments are rewritten from
    // the store first).
    std::ofstream(bed.root + "/etc/dhcpd/wpad-eth7.conf")
        << padded("enable-tftp") << padded("tftp-root=" + secretDir);

    const Result restart = bed.InServer({bed.root + "/etc/rc.network", "nat-restart-dhcp"});
    // Dropping a line is not a refusal: the restart succeeds with what remains, and the message is
    // the only sign of it.
    EXPECT_EQ(restart.status, 0) << restart.err;
    EXPECT_NE(restart.err.find("rc.network: dropped from /etc/dhcpd/wpad-eth7.conf: a line of "
                               "1111 bytes"),
              std::string::npos)
        << restart.err;
    const std::string assembled = ReadRealFile(bed.root + "/var/lib/varo-dhcp/dnsmasq.conf");
    // Both directives contain "tftp", so this one search covers the two padded lines.
    EXPECT_EQ(assembled.find("tftp"), std::string::npos);

    // An address outside the range, so the TFTP client needs no lease.
    ASSERT_EQ(bed.InClient({"ip", "addr", "add", "198.51.100.99/24", "dev", bed.vethClient}).status,
              0);
    const std::string fetched = bed.dir() + "/fetched.txt";
    const Result tftp = bed.InClient(
        {"busybox", "tftp", "-g", "-r", "secret.txt", "-l", fetched, "198.51.100.1"}, 20);
    // The exit status alone would not rule out that the content arrived before an error, so the
    // fetched file is compared as well.
    EXPECT_NE(tftp.status, 0) << tftp.out << tftp.err;
    EXPECT_NE(ReadRealFile(fetched), "not for DHCP clients\n");
}

}  // namespace
