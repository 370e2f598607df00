// Changes made back to back, as the page makes them, on the testbed of testbed.h (the service
// script's own start and stop of dnsmasq, no systemd): no wait between two changes and no DHCP
// exchange in between. Every answer must be success and every change in force in the running
// dnsmasq: after a server set a new dnsmasq runs on a configuration that holds the change;
// after a reservation or WPAD set the same dnsmasq re-read the files that hold it. A client's
// lease at the end of each series shows what dnsmasq serves. The failures are counted and printed, so
// a run says how many changes did not take, not only that one did not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "testbed.h"

namespace {

using varo::test::HasLine;
using varo::test::OnPath;
using varo::test::ReadRealFile;
using varo::test::e2e::Args;
using varo::test::e2e::kServerIf;
using varo::test::e2e::Testbed;

constexpr char kServerApi[] = "VARO.Core.Network.DHCPServer";
constexpr char kReservationApi[] = "VARO.Core.Network.DHCPServer.Reservation";
constexpr char kWpadApi[] = "VARO.Core.Network.DHCPServer.WPAD";
constexpr char kClientMac[] = "02:00:5e:78:00:01";
constexpr char kOtherMac[] = "02:00:5e:78:00:02";

std::string ServerSet(int first, int last) {
    return R"({"ifname": "eth7", "ipv4": {"enable": true, "begin": "198.51.100.)" +
           std::to_string(first) + R"(", "end": "198.51.100.)" + std::to_string(last) +
           R"(", "prefix": 24, "gateway": "198.51.100.1", "dns1": "198.51.100.1", "dns2": "",
           "domain": "", "lease": 600, "use_host_dns": false}})";
}
std::string Reservations(const std::vector<std::pair<std::string, int>>& hosts) {
    std::string rows;
    for (const auto& [mac, host] : hosts)
        rows += std::string(rows.empty() ? "" : ", ") + R"({"mac": ")" + mac +
                R"(", "ip": "198.51.100.)" + std::to_string(host) + R"(", "hostname": ""})";
    return R"({"reservationData": [)" + rows + "]}";
}
std::string WpadUrl(int i) { return "http://wpad" + std::to_string(i % 2) + ".b2b.test/wpad.dat"; }

// One change: the call, whether it restarts dnsmasq, and the parts of a line that the
// configuration in force must hold after it, or must not hold (`absent`).
struct Change {
    const char* api;
    bool restarts;
    std::string params;
    std::vector<std::string> line;
    bool absent = false;
};

// The configuration in force as dnsmasq reads it: its configuration file, and the lines of
// the hosts and options files it names, as the dhcp-host and dhcp-option lines they stand for.
std::string InForce(const std::string& root) {
    const std::string state = root + "/var/lib/varo-dhcp/dnsmasq";
    std::string conf = ReadRealFile(state + ".conf");
    for (const auto& [file, key] : {std::pair{".hosts", "dhcp-host="}, {".opts", "dhcp-option="}})
        for (const std::string& line : varo::test::TextLines(ReadRealFile(state + file)))
            conf += key + line + "\n";
    return conf;
}

class BackToBackTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = varo::test::e2e::MissingForE2e();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!OnPath("busybox")) GTEST_SKIP() << "needs busybox (udhcpc)";
        std::string why;
        const std::vector<Args> network = {
            {"ip", "-n", bed.serverNs(), "addr", "add", "198.51.100.1/24", "dev", kServerIf},
            {"ip", "-n", bed.clientNs(), "link", "set", bed.vethClient, "address", kClientMac},
        };
        if (!bed.Up(why, network)) {
            if (HasFailure()) return;
            GTEST_SKIP() << why;
        }
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << bed.Diagnostics(20000);
    }

    // Makes the changes one after the other; the number that did not answer success or are
    // not in force.
    int Apply(const char* series, const std::vector<Change>& changes) {
        int failed = 0;
        pid_t before = bed.DnsmasqPid();
        for (size_t i = 0; i < changes.size(); ++i) {
            const Change& c = changes[i];
            SCOPED_TRACE(std::string(series) + " #" + std::to_string(i + 1) + " " + c.params);
            const varo::test::ProgramRun r =
                bed.InServer({varo::test::BuildDir() + "/bin/varo-webapi", "call", "--root",
                              bed.root, c.api, "1", "set", c.params});
            const bool holds = HasLine(InForce(bed.root), c.line) != c.absent;
            const pid_t now = bed.DnsmasqPid();
            const bool ok =
                r.status == 0 && holds && now != 0 && (now != before) == c.restarts;
            if (!ok) {
                ++failed;
                ADD_FAILURE() << "status " << r.status << ", line " << (holds ? "" : "not ")
                              << "in force, dnsmasq pid " << before << " -> " << now << "\n"
                              << r.out << r.err;
            }
            before = now;
        }
        std::printf("back-to-back %s: %d of %zu changes failed\n", series, failed,
                    changes.size());
        return failed;
    }

    // udhcpc's exchange from the start: the address and WPAD URL it was given.
    std::pair<std::string, std::string> Lease() {
        const std::string events = bed.dir() + "/udhcpc.events";
        const std::string script = bed.dir() + "/udhcpc.script";
        std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = bound ] && echo \"${ip:-} ${wpad:-}\" >> "
                              << events << "\nexit 0\n";
        chmod(script.c_str(), 0755);
        unlink(events.c_str());
        bed.InClient({"busybox", "udhcpc", "-f", "-q", "-n", "-i", bed.vethClient, "-s", script,
                      "-O", "wpad", "-t", "10", "-T", "1", "-A", "1"},
                     40);
        const std::vector<std::string> bound = varo::test::TextLines(ReadRealFile(events));
        if (bound.empty()) return {};
        const std::string& line = bound.back();
        const size_t space = line.find(' ');
        return {line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)};
    }

    Testbed bed{"b2b"};
};

TEST_F(BackToBackTest, EveryChangeAnswersSuccessAndIsInForce) {
    int failed = 0;

    std::vector<Change> servers;
    for (int i = 0; i < 10; ++i) {
        const int first = i % 2 ? 120 : 100;
        servers.push_back({kServerApi, true, ServerSet(first, first + 9),
                           {"dhcp-range=", "198.51.100." + std::to_string(first) + ",198.51.100." +
                                               std::to_string(first + 9) + ","}});
    }
    failed += Apply("server sets", servers);
    const auto served = Lease();
    EXPECT_EQ(served.first.rfind("198.51.100.12", 0), 0u) << served.first;

    std::vector<Change> reservations;
    for (int i = 0; i < 30; ++i)
        reservations.push_back({kReservationApi, false, Reservations({{kClientMac, 50 + i}}),
                                {"dhcp-host=", kClientMac,
                                 "198.51.100." + std::to_string(50 + i)}});
    failed += Apply("reservation sets", reservations);
    EXPECT_EQ(Lease().first, "198.51.100.79");

    std::vector<Change> wpads;
    for (int i = 0; i < 10; ++i)
        wpads.push_back({kWpadApi, false,
                         R"({"ifname": "eth7", "enable": true, "url": ")" + WpadUrl(i) + "\"}",
                         {"dhcp-option=", ",252,", WpadUrl(i)}});
    failed += Apply("WPAD sets", wpads);
    EXPECT_EQ(Lease(), std::make_pair(std::string("198.51.100.79"), WpadUrl(9)));

    std::vector<Change> pairs;
    const std::vector<std::string> other = {"dhcp-host=", kOtherMac, "198.51.100.60"};
    for (int i = 0; i < 10; ++i) {
        pairs.push_back(
            {kReservationApi, false, Reservations({{kClientMac, 79}, {kOtherMac, 60}}), other});
        pairs.push_back({kReservationApi, false, Reservations({{kClientMac, 79}}), other, true});
    }
    failed += Apply("reserve-then-remove pairs", pairs);
    EXPECT_EQ(Lease().first, "198.51.100.79");

    std::printf("back-to-back: %d of 80 changes failed\n", failed);
}

// Each change on its own, and a client's exchange right after the answer: a reservation added,
// edited and removed, and WPAD enabled, changed and disabled, are served by the same dnsmasq
// (it re-read its files before the answer came); a range change starts a new one.
TEST_F(BackToBackTest, ReservationsAndWpadAreInForceWhenAnsweredWithoutARestart) {
    ASSERT_EQ(Apply("server set", {{kServerApi, true, ServerSet(100, 109),
                                    {"dhcp-range=", "198.51.100.100,198.51.100.109,"}}}),
              0);
    const auto wpad = [](const std::string& url) {
        return R"({"ifname": "eth7", "enable": )" + std::string(url.empty() ? "false" : "true") +
               R"(, "url": ")" + (url.empty() ? WpadUrl(0) : url) + "\"}";
    };
    const struct {
        const char* name;
        Change change;
        std::string address;  // the client's address, or the start of it
        std::string url;
    } steps[] = {
        {"reservation added",
         {kReservationApi, false, Reservations({{kClientMac, 50}}), {}},
         "198.51.100.50",
         ""},
        {"reservation edited",
         {kReservationApi, false, Reservations({{kClientMac, 51}}), {}},
         "198.51.100.51",
         ""},
        {"reservation removed", {kReservationApi, false, Reservations({}), {}}, "198.51.100.10", ""},
        {"WPAD enabled", {kWpadApi, false, wpad(WpadUrl(0)), {}}, "198.51.100.10", WpadUrl(0)},
        {"WPAD changed", {kWpadApi, false, wpad(WpadUrl(1)), {}}, "198.51.100.10", WpadUrl(1)},
        {"WPAD disabled", {kWpadApi, false, wpad(""), {}}, "198.51.100.10", ""},
        {"range changed", {kServerApi, true, ServerSet(120, 129), {}}, "198.51.100.12", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(Apply(step.name, {step.change}), 0);
        const auto [address, url] = Lease();
        EXPECT_EQ(address.rfind(step.address, 0), 0u) << address;
        EXPECT_EQ(url, step.url);
    }
}

}  // namespace
