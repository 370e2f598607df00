// The host's device facts with real clients: busybox udhcpc in the client namespace takes a
// lease from the real dnsmasq, and `serve` in the server's namespace reports it through its
// event stream as the lease recorder writes it, with its manufacturer, its presence in the
// server's neighbour table (the client pings the server once it is bound) and when it was
// first seen; a client whose link goes away turns offline; the history outlives a restart
// and a SIGKILL of the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "test_support.h"
#include "testbed.h"

namespace {

using varo::test::OnPath;
using varo::test::ParseJson;
using varo::test::ReadRealFile;
using varo::test::StartedProgram;
using varo::test::e2e::Args;
using varo::test::e2e::kServerIf;
using varo::test::e2e::Testbed;
using varo::test::e2e::WaitUntil;

// A manufacturer's block (the registry names it) and a locally administered address.
constexpr char kVendorMac[] = "00:16:3e:77:00:01";
constexpr char kPrivateMac[] = "02:00:5e:77:00:02";

class FactsE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = varo::test::e2e::MissingForE2e();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!OnPath("busybox") || !OnPath("curl")) GTEST_SKIP() << "needs busybox and curl";
        std::string why;
        const std::string& s = bed.serverNs();
        const std::string& c = bed.clientNs();
        if (!bed.Up(why, {{"ip", "-n", s, "addr", "add", "198.51.100.1/24", "dev", kServerIf},
                          {"ip", "-n", c, "link", "set", bed.vethClient, "address", kVendorMac}})) {
            if (HasFailure()) return;
            GTEST_SKIP() << why;
        }
        bed.Call("VARO.Core.Network.DHCPServer", 1, "set", R"({"ifname": "eth7", "ipv4": {
            "enable": true, "begin": "198.51.100.100", "end": "198.51.100.150", "prefix": 24,
            "gateway": "198.51.100.1", "dns1": "198.51.100.1", "dns2": "", "domain": "",
            "lease": 600, "use_host_dns": false}})");
        // The client configures what it was given and says hello, as any device would.
        script = bed.dir() + "/udhcpc.script";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "[ \"$1\" = bound ] || exit 0\n"
                                 "ip addr add \"$ip/24\" dev \"$interface\"\n"
                                 "ping -c 1 -W 2 198.51.100.1 >/dev/null\n";
        ::chmod(script.c_str(), 0755);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << bed.Diagnostics();
            if (serve) std::cerr << "serve:\n" << serve->ErrSoFar();
            if (events) std::cerr << "events:\n" << events->OutSoFar();
        }
    }

    // serve in the server's namespace on a free loopback port there.
    void StartServe() {
        serve = &bed.Start({varo::test::BuildDir() + "/bin/varo-webapi", "serve", "--root",
                            bed.root, "--listen", "127.0.0.1:0", "--no-token"},
                           true);
        const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
        std::smatch m;
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string err = serve->ErrSoFar();
                if (!std::regex_search(err, m, listening)) return false;
                port = m[1];
                return true;
            },
            20))
            << serve->ErrSoFar();
    }
    void StopServe() {
        bed.Stop(*serve);  // SIGTERM, then SIGKILL after 2 s
        serve = nullptr;
    }
    void KillServe() {
        serve->Signal(SIGKILL);
        bed.Stop(*serve);
        serve = nullptr;
    }
    Json::Value Get(const std::string& path) {
        const auto r = bed.InServer({"curl", "-sg", "http://127.0.0.1:" + port + path}, 20);
        return ParseJson(r.out.empty() ? "null" : r.out);
    }
    Json::Value Device(const std::string& mac) {
        const Json::Value answer = Get("/webapi/facts/devices");
        for (const Json::Value& d : answer["data"]["devices"])
            if (d["identifier"].asString() == mac) return d;
        return Json::Value();
    }
    StartedProgram& Client() {
        return bed.Start({"busybox", "udhcpc", "-f", "-i", bed.vethClient, "-s", script, "-t", "30",
                          "-T", "1", "-A", "1"});
    }

    Testbed bed{"facts"};
    std::string script, port;
    StartedProgram* serve = nullptr;
    StartedProgram* events = nullptr;
};

TEST_F(FactsE2eTest, ClientsJoinGoSilentAndAreRememberedAcrossRestarts) {
    ASSERT_FALSE(HasFailure());
    StartServe();
    ASSERT_FALSE(HasFailure());
    events = &bed.Start({"curl", "-sN", "http://127.0.0.1:" + port + "/webapi/facts/events"}, true);
    ASSERT_TRUE(
        WaitUntil([&] { return events->OutSoFar().find("retry:") != std::string::npos; }, 20));

    // A new client: its lease is an event of the stream, then a device with its facts.
    StartedProgram& first = Client();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string out = events->OutSoFar();
            return out.find("event: added") != std::string::npos &&
                   out.find(kVendorMac) != std::string::npos;
        },
        30))
        << first.ErrSoFar();
    // Online once the kernel confirmed the client, 5 s after its ping, and serve's next
    // reading of the table (every 5 s at the least) saw it.
    ASSERT_TRUE(
        WaitUntil([&] { return Device(kVendorMac)["presence"].asString() == "online"; }, 30))
        << Get("/webapi/facts/devices");
    // The online count of the metrics says the same (it is cached for a few seconds).
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto metrics =
                bed.InServer({"curl", "-s", "http://127.0.0.1:" + port + "/metrics"}, 20);
            return metrics.out.find(
                       "varo_dhcp_clients_online{ifname=\"eth7\",family=\"ipv4\"} 1") !=
                   std::string::npos;
        },
        30));
    Json::Value device = Device(kVendorMac);
    EXPECT_EQ(device["vendor"].asString(), "Xensource, Inc.");
    EXPECT_FALSE(device["private_address"].asBool());
    ASSERT_TRUE(device["first_seen"].isIntegral());
    const Json::Int64 firstSeen = device["first_seen"].asInt64();

    // It goes silent: its link goes down, the server's end loses its carrier and the kernel
    // forgets the neighbour. The lease stays; the client is offline.
    bed.Stop(first);
    ASSERT_EQ(bed.InClient({"ip", "link", "set", bed.vethClient, "down"}).status, 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return events->OutSoFar().find("event: presence") != std::string::npos &&
                   Device(kVendorMac)["presence"].asString() == "offline";
        },
        20))
        << Get("/webapi/facts/devices");

    // Another device on the same link: a randomised address is named private.
    ASSERT_EQ(bed.InClient({"ip", "link", "set", bed.vethClient, "address", kPrivateMac}).status,
              0);
    ASSERT_EQ(bed.InClient({"ip", "addr", "flush", "dev", bed.vethClient}).status, 0);
    ASSERT_EQ(bed.InClient({"ip", "link", "set", bed.vethClient, "up"}).status, 0);
    StartedProgram& second = Client();
    ASSERT_TRUE(WaitUntil([&] { return Device(kPrivateMac).isObject(); }, 30)) << second.ErrSoFar();
    EXPECT_TRUE(Device(kPrivateMac)["private_address"].asBool());
    EXPECT_TRUE(Device(kPrivateMac)["vendor"].isNull());

    // The history outlives a stop and a kill of the host.
    bed.Stop(*events);
    events = nullptr;
    StopServe();
    StartServe();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(
        Get("/webapi/facts/device?identifier=" + std::string(kVendorMac))["data"]["first_seen"]
            .asInt64(),
        firstSeen);
    KillServe();
    StartServe();
    ASSERT_FALSE(HasFailure());
    const Json::Value history = Get("/webapi/facts/device?identifier=" + std::string(kVendorMac));
    EXPECT_EQ(history["data"]["first_seen"].asInt64(), firstSeen) << history;
    ASSERT_TRUE(history["data"]["holdings"].isArray());
    EXPECT_TRUE(std::regex_match(history["data"]["holdings"][0]["address"].asString(),
                                 std::regex(R"(198\.51\.100\.1([0-4][0-9]|50))")))
        << history;
}

}  // namespace
