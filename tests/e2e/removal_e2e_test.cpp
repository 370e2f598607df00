// Device removal on the testbed of testbed.h, with DHCPv4 clients of any hardware type
// (dhcp_client_of_hardware.py beside this file, plain UDP sockets): clients of other
// hardware than Ethernet are listed under the identifier that removes them, and a removal
// killed between recording its release requests and sending them is undone by the next
// call, so the devices that still hold their leases are listed again. (The recorder's part in that,
// a device's next event, is a unit test: dnsmasq runs no script for a renewal, and marks a host
// name change as data missing.) Addresses come from the documentation ranges and never leave the
// two namespaces. The tests skip when not root or without network namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

constexpr char kApi[] = "VARO.Core.Network.DHCPServer.ClientList";
constexpr char kServer[] = "198.51.100.1";
constexpr char kServer6[] = "2001:db8:77::1";

class RemovalE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = varo::test::e2e::MissingForE2e();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!OnPath("python3")) GTEST_SKIP() << "needs python3 for the DHCP client";
        std::string why;
        if (!bed.Up(why, {{"ip", "-n", bed.serverNs(), "addr", "add", std::string(kServer) + "/24",
                           "dev", kServerIf},
                          {"ip", "-n", bed.serverNs(), "addr", "add", kServer6 + std::string("/64"),
                           "dev", kServerIf, "nodad"}})) {
            if (HasFailure()) return;
            GTEST_SKIP() << why;
        }
        bed.Call("VARO.Core.Network.DHCPServer", 1, "set", R"({"ifname": "eth7", "ipv4": {
            "enable": true, "begin": "198.51.100.100", "end": "198.51.100.150", "prefix": 24,
            "gateway": "198.51.100.1", "dns1": "198.51.100.1", "dns2": "", "domain": "",
            "lease": 600, "use_host_dns": false}})");
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << bed.Diagnostics();
    }

    // A lease for a client of hardware type `htype` and address `chaddr`: its address, or
    // "" (a test failure) when none came.
    std::string Lease(int htype, const std::string& chaddr, const std::string& hostname) {
        const varo::test::ProgramRun r = bed.InClient(
            {"python3", varo::test::SourceDir() + "/tests/e2e/dhcp_client_of_hardware.py",
             bed.vethClient, std::to_string(htype), chaddr, hostname},
            30);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
    }

    // The version 2 IPv4 entry of identifier `id` in a list of every interface, or null.
    Json::Value Listed(const std::string& id) {
        const Json::Value answer = bed.Call(kApi, 2, "list", R"({"ifname": "all"})");
        for (const Json::Value& entry : answer["data"]["clientList"]["ipv4"])
            if (entry["clid"] == id) return entry;
        return Json::Value();
    }

    Testbed bed{"removal"};
};

TEST_F(RemovalE2eTest, ClientsOfOtherHardwareAreRemovedByTheIdentifierTheListShows) {
    ASSERT_FALSE(HasFailure());
    const struct {
        int htype;
        const char* chaddr;
        const char* id;  // as dnsmasq and the list give it
    } clients[] = {
        {6, "02:11:22:33:55:04", "06-02:11:22:33:55:04"},
        {32, "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff",
         "20-00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"},
    };
    std::string ids;
    for (const auto& c : clients) {
        SCOPED_TRACE(c.id);
        const std::string address = Lease(c.htype, c.chaddr, "hw" + std::to_string(c.htype));
        ASSERT_FALSE(address.empty());
        ASSERT_TRUE(WaitUntil([&] { return bed.LeaseLog().find(c.id) != std::string::npos; },
                              kRecordSeconds));
        const Json::Value entry = Listed(c.id);
        ASSERT_TRUE(entry.isObject()) << "not listed whole";
        EXPECT_EQ(entry["ip"], address);
        EXPECT_EQ(entry["ifname"], kServerIf);
        const Json::Value v1 = bed.Call(kApi, 1, "list", R"({"ifname": "eth7"})");
        bool inV1 = false;
        for (const Json::Value& e : v1["data"]["clientList"]) inV1 = inV1 || e["mac"] == c.id;
        EXPECT_TRUE(inV1) << v1;
        ids += std::string(ids.empty() ? "" : ",") + "\"" + c.id + "\"";
    }
    // The removal inside the running dnsmasq: a DHCPRELEASE of each hardware type.
    const pid_t dnsmasq = bed.DnsmasqPid();
    ASSERT_GT(dnsmasq, 0);
    std::string err;
    bed.Call(kApi, 1, "delete_devices", R"({"ipv4": [)" + ids + "]}", &err);
    EXPECT_EQ(err.find("removal stops dnsmasq"), std::string::npos) << err;
    EXPECT_EQ(bed.DnsmasqPid(), dnsmasq);
    for (const auto& c : clients) {
        EXPECT_EQ(bed.LeaseLog().find(c.id), std::string::npos) << bed.LeaseLog();
        EXPECT_EQ(bed.LeaseFile().find(c.id), std::string::npos) << bed.LeaseFile();
        EXPECT_FALSE(Listed(c.id).isObject());
    }
}

// The call is killed by the service script's "nat-release-dhcp" itself (a stand-in that
// kills its caller and sends nothing): the requests are written, the devices out of the
// log, and dnsmasq still holds both leases.
TEST_F(RemovalE2eTest, ARemovalKilledBeforeItsReleasesIsUndone) {
    ASSERT_FALSE(HasFailure());
    const std::string first = "02:00:5e:77:00:05";
    const std::string second = "02:00:5e:77:00:06";
    ASSERT_FALSE(Lease(1, first, "first").empty());
    ASSERT_FALSE(Lease(1, second, "second").empty());
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string log = bed.LeaseLog();
            return log.find(first) != std::string::npos && log.find(second) != std::string::npos;
        },
        kRecordSeconds));

    const std::string script = bed.root + "/etc/rc.network";
    ASSERT_EQ(std::rename(script.c_str(), (script + ".real").c_str()), 0);
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = nat-release-dhcp ] && kill -KILL $PPID && "
                             "exit 1\nexec /bin/sh \"$0.real\" \"$@\"\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const varo::test::ProgramRun killed = bed.InServer(
        {varo::test::BuildDir() + "/bin/varo-webapi", "call", "--root", bed.root, kApi, "1",
         "delete_devices", R"({"ipv4": [")" + first + "\", \"" + second + "\"]}"});
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    const std::string requests = ReadRealFile(bed.root + "/var/run/varo-dhcp/releasing");
    EXPECT_NE(requests.find(first), std::string::npos) << requests;
    EXPECT_NE(requests.find(" owner="), std::string::npos) << requests;
    EXPECT_EQ(bed.LeaseLog().find(first), std::string::npos) << bed.LeaseLog();
    EXPECT_NE(bed.LeaseFile().find(first), std::string::npos) << bed.LeaseFile();

    {
        SCOPED_TRACE("the next call puts both devices back");
        for (const std::string& mac : {first, second}) {
            const Json::Value entry = Listed(mac);
            ASSERT_TRUE(entry.isObject()) << mac;
            EXPECT_EQ(entry["ifname"], kServerIf);
        }
        EXPECT_FALSE(std::filesystem::exists(bed.root + "/var/run/varo-dhcp/releasing"));
    }
    {
        SCOPED_TRACE("a removal that runs to its end removes both");
        ASSERT_EQ(std::rename((script + ".real").c_str(), script.c_str()), 0);
        bed.Call(kApi, 1, "delete_devices", R"({"ipv4": [")" + first + "\", \"" + second + "\"]}");
        for (const std::string& mac : {first, second}) {
            EXPECT_EQ(bed.LeaseLog().find(mac), std::string::npos) << bed.LeaseLog();
            EXPECT_EQ(bed.LeaseFile().find(mac), std::string::npos) << bed.LeaseFile();
        }
    }
}

// A DHCPv6 release goes out from the server's own address, with a neighbour entry for it
// during the run. One that a killed run left is taken over and removed by the next run,
// not kept for good.
TEST_F(RemovalE2eTest, AReleaseRemovesTheNeighbourEntryAKilledOneLeft) {
    ASSERT_FALSE(HasFailure());
    const pid_t dnsmasq = bed.DnsmasqPid();
    ASSERT_GT(dnsmasq, 0);
    const auto ownEntry = [&] {
        const varo::test::ProgramRun r =
            bed.InServer({"ip", "-6", "neigh", "show", "dev", kServerIf, "nud", "permanent"});
        return r.out.find(kServer6) != std::string::npos;
    };
    ASSERT_EQ(bed.InServer({"ip", "-6", "neigh", "add", kServer6, "lladdr", "02:00:5e:77:00:99",
                            "dev", kServerIf, "nud", "permanent"})
                  .status,
              0);
    ASSERT_TRUE(ownEntry());
    const std::string requests = bed.dir() + "/requests";
    std::ofstream(requests) << "6 eth7 2001:db8:77::123 00:01:00:01:aa 1 00:01:00:01:bb\n";
    const varo::test::ProgramRun r = bed.InServer(
        {varo::test::BuildDir() + "/bin/lease-release", "--pid", std::to_string(dnsmasq),
         "--wait-ms", "5000", requests, bed.root + "/etc/dhcpd/dhcpd.conf.leases"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(ownEntry());
}

}  // namespace
