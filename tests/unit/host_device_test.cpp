// serve's device paths (/webapi/device/) on the real module in-process: blocking a device
// (the host's fragment, applied through the service script, put back when the script fails),
// the server "set" checked against this machine's interfaces, and the service's state and
// log as the page reads them.
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>

#include "blocked_hosts.h"
#include "fixture.h"
#include "interfaces.h"
#include "module_root_test.h"
#include "routes.h"
#include "service_status.h"

namespace {

using varo::host::HttpAnswer;

constexpr char kServerSet[] = "/webapi/VARO.Core.Network.DHCPServer/1/set";

Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

std::string ServerSet(const std::string& ifname, const std::string& begin, const std::string& end,
                      const std::string& extra = "") {
    return R"({"ifname": ")" + ifname + R"(", )" + extra +
           R"("ipv4": {"enable": true, "begin": ")" + begin + R"(", "end": ")" + end +
           R"(", "prefix": 24, "gateway": "", "dns1": "",
           "dns2": "", "domain": "", "lease": 3600, "use_host_dns": false}})";
}

class HostDeviceTest : public varo::test::ModuleRootTest {
protected:
    void SetUp() override {
        ModuleRootTest::SetUp();
        if (HasFatalFailure()) return;
        routes_ = std::make_unique<varo::host::Routes>(module_, varo::host::RouteOptions{});
        // A device's root: its DHCP folder, lease files and /tmp (the lease-log lock).
        writeFile("/etc/dhcpd/dhcpd.info", "enable=\"yes\"\n");
        writeFile("/etc/dhcpd/dhcpd-leases.log", "");
        writeFile("/etc/dhcpd/dhcpd.conf.leases", "");
        writeFile("/tmp/.keep", "");
    }

    HttpAnswer Send(const std::string& method, const std::string& target,
                    const std::string& body = "") const {
        varo::host::HttpRequest request;
        request.method = method;
        request.target = target;
        request.body = body;
        request.headers.emplace_back("Host", "127.0.0.1:8080");
        return (*routes_)(request);
    }
    Json::Value Data(const std::string& method, const std::string& target,
                     const std::string& body = "") const {
        const HttpAnswer answer = Send(method, target, body);
        EXPECT_EQ(answer.status, 200) << answer.body;
        const Json::Value line = Parse(answer.body);
        EXPECT_TRUE(line["success"].asBool()) << answer.body;
        return line["data"];
    }

    std::unique_ptr<varo::host::Routes> routes_;
};

TEST(BlockedHostsFile, MacsAndLines) {
    struct Case {
        const char* text;
        const char* canonical;  // null: refused
    } cases[] = {
        {"02:00:00:50:01:50", "02:00:00:50:01:50"},
        {"02-AB-00-50-01-5F", "02:ab:00:50:01:5f"},
        {"02:00:00:50:01", nullptr},
        {"02:00:00:50:01:5g", nullptr},
        {"02:00-00:50:01:50", nullptr},
        {"02:00:00:50:01:50\n", nullptr},
        {"02:00:00:50:01:50,x", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto mac = varo::host::CanonicalMac(c.text);
        EXPECT_EQ(mac.value_or("<refused>"), c.canonical ? c.canonical : "<refused>");
    }
    // What the file says survives a round trip; a block written by hand without its note is
    // read, other lines are not blocks.
    const std::vector<varo::host::BlockedHost> hosts = {{"02:00:00:50:01:50", 1767530000, "laptop"},
                                                        {"02:00:00:50:01:51", 0, ""}};
    EXPECT_EQ(varo::host::BlockedHostsText(hosts),
              "# Devices kept from getting any lease (varo-webapi): one dhcp-host line each.\n"
              "# blocked 1767530000 laptop\ndhcp-host=02:00:00:50:01:50,ignore\n"
              "# blocked 0\ndhcp-host=02:00:00:50:01:51,ignore\n");
    const auto read = varo::host::ParseBlockedHosts(
        varo::host::BlockedHostsText(hosts) +
        "dhcp-host=02:00:00:50:01:52,ignore\ndhcp-host=02:00:00:50:01:53,192.168.1.5\n");
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].name, "laptop");
    EXPECT_EQ(read[0].since, 1767530000);
    EXPECT_EQ(read[2].mac, "02:00:00:50:01:52");
    EXPECT_EQ(read[2].since, 0);
}

TEST_F(HostDeviceTest, BlockIsAppliedListedAndUndone) {
    const Json::Value blocked =
        Data("POST", "/webapi/device/block", R"({"mac": "02:00:00:50:01:5F", "name": "laptop"})");
    EXPECT_TRUE(blocked["changed"].asBool());
    EXPECT_TRUE(blocked["lease_removed"].asBool()) << blocked;
    EXPECT_NE(
        readFile(varo::host::kBlockedHostsFile).find("\ndhcp-host=02:00:00:50:01:5f,ignore\n"),
        std::string::npos);
    // The block's own restart, then the removal's.
    ASSERT_FALSE(root.RcCalls().empty());
    EXPECT_EQ(root.RcCalls().front(), "nat-restart-dhcp");

    const Json::Value list = Data("GET", "/webapi/device/blocked")["blocked"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["mac"], "02:00:00:50:01:5f");
    EXPECT_EQ(list[0]["name"], "laptop");
    EXPECT_GT(list[0]["since"].asInt64(), 0);

    // Blocking again changes nothing and runs nothing.
    const size_t calls = root.RcCalls().size();
    EXPECT_FALSE(Data("POST", "/webapi/device/block", R"({"mac": "02:00:00:50:01:5f"})")["changed"]
                     .asBool());
    EXPECT_EQ(root.RcCalls().size(), calls);

    EXPECT_TRUE(Data("POST", "/webapi/device/unblock", R"({"mac": "02-00-00-50-01-5f"})")["changed"]
                    .asBool());
    EXPECT_EQ(root.RcCalls().size(), calls + 1);
    EXPECT_EQ(readFile(varo::host::kBlockedHostsFile).find("dhcp-host="), std::string::npos);
    EXPECT_EQ(Data("GET", "/webapi/device/blocked")["blocked"].size(), 0u);
    EXPECT_EQ(Data("GET", "/webapi/device/service")["last_apply"]["what"], "unblock");
}

TEST_F(HostDeviceTest, BadBlocksAreRefusedWithNothingWritten) {
    for (const char* body : {R"({"mac": "02:00:00:50:01"})", R"({"mac": "02:00:00:50:01:50\n"})",
                             R"({"mac": "02:00:00:50:01:50", "name": "a\nb"})", R"({})", "[1]"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(Send("POST", "/webapi/device/block", body).status, 400);
    }
    EXPECT_FALSE(exists(varo::host::kBlockedHostsFile));
    EXPECT_TRUE(root.RcCalls().empty());
}

TEST_F(HostDeviceTest, BlockTheServiceRefusesIsPutBack) {
    ASSERT_EQ(Send("POST", "/webapi/device/block", R"({"mac": "02:00:00:50:01:50"})").status, 200);
    const std::string before = readFile(varo::host::kBlockedHostsFile);
    // A script that refuses once, in its own words on standard error, then takes the file
    // put back; and one that says nothing.
    constexpr char kRefusesOnce[] = R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/rc.network.calls"
if [ ! -f "$here/refused-once" ]; then
    : > "$here/refused-once"
    echo "rc.network: refused the new DHCP configuration: bad line; kept the last configuration that passed" >&2
    exit 1
fi
echo "rc.network: the DHCP configuration is unchanged" >&2
)";
    struct Case {
        const char* name;
        bool words;
        const char* reason;
    } cases[] = {
        {"script's words", true,
         "refused the new DHCP configuration: bad line; kept the last configuration that passed"},
        {"exit status only", false, "/etc/rc.network nat-restart-dhcp exited with status 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.words) {
            root.WriteFile("/etc/rc.network", kRefusesOnce, 0755);
        } else {
            root.WriteFile("/etc/rc.network", "#!/bin/sh\nexit 1\n", 0755);
        }
        const HttpAnswer answer =
            Send("POST", "/webapi/device/block", R"({"mac": "02:00:00:50:01:51"})");
        const Json::Value line = Parse(answer.body);
        EXPECT_FALSE(line["success"].asBool()) << answer.body;
        EXPECT_EQ(line["error"]["reason"], c.reason);
        EXPECT_EQ(readFile(varo::host::kBlockedHostsFile), before);
        const Json::Value apply = Data("GET", "/webapi/device/service")["last_apply"];
        EXPECT_EQ(apply["what"], "block");
        EXPECT_FALSE(apply["ok"].asBool());
        EXPECT_EQ(apply["reason"], c.reason);
    }
}

TEST(RangeRefusal, RangeMustLieInOneNetworkOfTheInterface) {
    const std::vector<varo::host::NetInterface> links = {
        {"eth7",
         true,
         false,
         "02:00:00:00:00:07",
         {{4, "203.0.113.1", 24}, {6, "fd00:7::1", 64}, {4, "10.7.0.1", 16}}},
        {"eth8", true, false, "02:00:00:00:00:08", {{6, "fd00:8::1", 64}}},
    };
    struct Case {
        const char* name;
        std::string body;
        bool planned;
        const char* reason;  // "" : served
    } cases[] = {
        {"in the first network", ServerSet("eth7", "203.0.113.100", "203.0.113.150"), false, ""},
        {"in the second network", ServerSet("eth7", "10.7.3.1", "10.7.9.9"), false, ""},
        {"outside both", ServerSet("eth7", "198.18.0.110", "198.18.0.150"), false,
         "the range 198.18.0.110-198.18.0.150 lies outside 203.0.113.0/24, 10.7.0.0/16, the "
         "IPv4 networks of eth7"},
        {"ends in two networks", ServerSet("eth7", "203.0.113.100", "10.7.0.5"), false,
         "the range 203.0.113.100-10.7.0.5 lies outside 203.0.113.0/24, 10.7.0.0/16, the IPv4 "
         "networks of eth7"},
        {"no IPv4 address", ServerSet("eth8", "10.0.0.10", "10.0.0.20"), false,
         "the range 10.0.0.10-10.0.0.20 cannot be served on eth8: the interface has no IPv4 "
         "address"},
        {"no such interface", ServerSet("eht1", "10.0.0.10", "10.0.0.20"), false,
         "the device has no interface eht1; say that it is planned to store a configuration "
         "for it"},
        {"planned", ServerSet("eht1", "10.0.0.10", "10.0.0.20"), true, ""},
        // An existing interface is held to its networks, planned or not.
        {"planned but existing", ServerSet("eth7", "198.18.0.110", "198.18.0.150"), true,
         "the range 198.18.0.110-198.18.0.150 lies outside 203.0.113.0/24, 10.7.0.0/16, the "
         "IPv4 networks of eth7"},
        {"switched off", R"({"ifname": "eth7", "ipv4": {"enable": false, "begin": "198.18.0.1",
           "end": "198.18.0.9"}})",
         false, ""},
        {"IPv6 only", R"({"ifname": "eht1", "ipv6": {"enable": true}})", false, ""},
        {"not addresses (the module's to refuse)", ServerSet("eth7", "x", "y"), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(varo::host::RangeRefusal(links, Parse(c.body), c.planned), c.reason);
    }
}

TEST_F(HostDeviceTest, ServerSetIsCheckedWhereTheRootServes) {
    // The loopback interface is in every network namespace, with 127.0.0.1/8.
    const std::string outside = ServerSet("lo", "198.18.0.110", "198.18.0.150");
    const std::string planned = R"({"ifname": "varo-no-if", "planned_interface": true,
        "ipv4": {"enable": true, "begin": "10.0.0.10", "end": "10.0.0.20", "prefix": 24,
        "gateway": "10.0.0.1", "dns1": "10.0.0.1", "dns2": "", "domain": "", "lease": 3600,
        "use_host_dns": false}})";
    writeFile("/etc/rc.network.conf", "DHCP_MODE=serve\n");
    EXPECT_TRUE(Data("GET", "/webapi/device/interfaces")["checked"].asBool());
    Json::Value line = Parse(Send("POST", kServerSet, outside).body);
    EXPECT_EQ(line["error"]["code"], 4302);
    EXPECT_EQ(
        line["error"]["reason"],
        "the range 198.18.0.110-198.18.0.150 lies outside 127.0.0.0/8, the IPv4 network of lo");
    EXPECT_TRUE(root.RcCalls().empty());
    // The module never sees the host's member, and stores the planned interface's range.
    line = Parse(Send("POST", kServerSet, planned).body);
    EXPECT_TRUE(line["success"].asBool()) << line;
    EXPECT_EQ(Data("GET", "/webapi/VARO.Core.Network.DHCPServer/1/get")["data"][0]["ifname"],
              "varo-no-if");

    // A root that only checks (the demo) is not held to this machine's interfaces.
    writeFile("/etc/rc.network.conf", "DHCP_MODE=check\n");
    EXPECT_FALSE(Data("GET", "/webapi/device/interfaces")["checked"].asBool());
    line = Parse(Send("POST", kServerSet, outside).body);
    EXPECT_NE(
        line["error"]["reason"],
        "the range 198.18.0.110-198.18.0.150 lies outside 127.0.0.0/8, the IPv4 network of lo");
}

TEST_F(HostDeviceTest, InterfacesGiveTheLoopbackNetwork) {
    const Json::Value list = Data("GET", "/webapi/device/interfaces")["interfaces"];
    const Json::Value* lo = nullptr;
    for (const Json::Value& link : list)
        if (link["name"] == "lo") lo = &link;
    ASSERT_NE(lo, nullptr) << list;
    EXPECT_TRUE((*lo)["loopback"].asBool());
    bool found = false;
    for (const Json::Value& a : (*lo)["addresses"])
        found |= a["family"] == 4 && a["address"] == "127.0.0.1" && a["prefix"] == 8 &&
                 a["network"] == "127.0.0.0/8";
    EXPECT_TRUE(found) << *lo;
}

TEST_F(HostDeviceTest, ServiceStateAndLog) {
    writeFile("/etc/dhcpd/dhcpd.info", "enable=\"yes\"\n");
    writeFile("/var/lib/varo-dhcp/dnsmasq.conf", "interface=eth0\n");
    Json::Value state = Data("GET", "/webapi/device/service");
    EXPECT_TRUE(state["configured"].asBool());
    EXPECT_FALSE(state["running"].asBool());
    EXPECT_FALSE(state["served"].asBool());
    // No check has run yet (the script leaves its output at every check).
    EXPECT_TRUE(state["last_check"].isNull());
    EXPECT_TRUE(state["last_apply"].isNull());

    // A refused configuration newer than the one in force, with dnsmasq's words.
    struct timespec later[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    writeFile("/var/lib/varo-dhcp/dnsmasq.conf.refused", "x\n");
    writeFile(
        "/var/run/varo-dhcp/dnsmasq.test.out",
        "\ndnsmasq: bad option at line 3 of " + path("/var/lib/varo-dhcp/dnsmasq.conf.new") + "\n");
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("/var/lib/varo-dhcp/dnsmasq.conf").c_str(), old, 0), 0);
    ASSERT_EQ(
        utimensat(AT_FDCWD, path("/var/lib/varo-dhcp/dnsmasq.conf.refused").c_str(), later, 0), 0);
    state = Data("GET", "/webapi/device/service");
    EXPECT_FALSE(state["last_check"]["passed"].asBool());
    EXPECT_EQ(state["last_check"]["reason"],
              "dnsmasq: bad option at line 3 of the assembled configuration");

    // The restart runs the script and says so.
    const Json::Value restart = Data("POST", "/webapi/device/restart");
    EXPECT_TRUE(restart["ok"].asBool());
    EXPECT_EQ(root.RcCalls(), std::vector<std::string>{"nat-restart-dhcp"});
    EXPECT_EQ(Data("GET", "/webapi/device/service")["last_apply"]["what"], "restart");

    // The log: none without a file; the file's last lines with one.
    EXPECT_EQ(Data("GET", "/webapi/device/log")["source"], "none");
    const std::string log = path("/var/log/dnsmasq.log");
    std::string text;
    for (int i = 1; i <= 80; ++i) text += "line " + std::to_string(i) + "\n";
    writeFile("/var/log/dnsmasq.log", text);
    writeFile("/etc/rc.network.conf", "DNSMASQ_LOG=" + log + "\n");
    const Json::Value shown = Data("GET", "/webapi/device/log?lines=3");
    EXPECT_EQ(shown["source"], "file");
    ASSERT_EQ(shown["lines"].size(), 3u);
    EXPECT_EQ(shown["lines"][0], "line 78");
    EXPECT_EQ(shown["lines"][2], "line 80");
    EXPECT_EQ(Data("GET", "/webapi/device/log")["lines"].size(), 50u);
    // A file longer than the part read, with fewer lines in that part than asked for: the
    // line cut at the part's start is not shown.
    std::string big;
    while (big.size() < 70000)
        big += "a longer line of the log, number " + std::to_string(big.size()) + " " +
               std::string(300, 'x') + "\n";
    big += "the last line\n";
    writeFile("/var/log/dnsmasq.log", big);
    const Json::Value many = Data("GET", "/webapi/device/log?lines=500")["lines"];
    ASSERT_GT(many.size(), 100u);
    ASSERT_LT(many.size(), 500u);
    EXPECT_EQ(many[many.size() - 1], "the last line");
    EXPECT_EQ(many[0].asString().rfind("a longer line of the log, number ", 0), 0u) << many[0];
}

// The page holds a list to the limit the module enforces, so the host tells that limit.
TEST_F(HostDeviceTest, LimitsAreTheModulesOwn) {
    EXPECT_EQ(Data("GET", "/webapi/device/limits")["reservations_per_family"], 500);
    writeFile("/etc.defaults/varoinfo.conf", "reservation_rule_max_count=\"2000\"\n");
    EXPECT_EQ(Data("GET", "/webapi/device/limits")["reservations_per_family"], 2000);
}

}  // namespace
