// dnsmasq judges the WPAD fragments: every kind of fragment DHCPWpadSet writes, put
// together with the per-interface fragment of the same interface (whose range sets the
// tag the WPAD line uses), must pass `dnsmasq --test`. The check must also fail on the
// lines the handler refuses to write, so that a pass means something. dnsmasq must be
// installed (package dnsmasq-base): without it these tests fail.
#include <optional>
#include <string>

#include "../unit/wpad_cases.h"
#include "dhcp_base.h"
#include "fixture.h"
#include "server_conf_builder.h"
#include "varodhcp.h"

namespace varo::test {
namespace {

std::string SetParams(const std::string& ifname, std::optional<bool> enable,
                      std::optional<std::string> url) {
    Json::Value p(Json::objectValue);
    p["ifname"] = ifname;
    if (enable) p["enable"] = *enable;
    if (url) p["url"] = *url;
    return VARO::ToCompactJson(p);
}

class DnsmasqWpadTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        ASSERT_TRUE(OnPath("dnsmasq"))
            << "dnsmasq is not installed; install the package dnsmasq-base";
    }

    // Writes the interface's own fragment, tag "<ifname>0", as the server "set" does.
    void WriteInterfaceFragment(const std::string& ifname) {
        ServerConfFields f;
        f.ifname = ifname;
        f.tag = ifname + "0";
        const DhcpServerConf conf = MakeServerConf(f);
        ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 1), 1);
    }

    // The interface fragment followed by `wpadLine`, checked as one configuration.
    DnsmasqCheckResult CheckWith(const std::string& ifname, const std::string& wpadLine) {
        const std::string own = readFile("/etc/dhcpd/dhcpd-" + ifname + "-" + ifname + "0.conf");
        EXPECT_NE(own.find("set:" + ifname + "0,"), std::string::npos) << own;
        writeFile("/tmp/assembled.conf", own + wpadLine);
        return DnsmasqCheck(path("/tmp/assembled.conf"));
    }

    void ExpectWrittenAndAccepted(const std::string& ifname, const std::string& params) {
        WriteInterfaceFragment(ifname);
        const Json::Value answer = CallHandler(DHCPWpadSet, params);
        ASSERT_TRUE(answer["success"].asBool()) << answer;
        const std::string fragment = readFile("/etc/dhcpd/wpad-" + ifname + ".conf");
        const DnsmasqCheckResult r = CheckWith(ifname, fragment);
        EXPECT_EQ(r.status, 0) << fragment << r.output;
        EXPECT_TRUE(r.ok) << r.output;
    }
};

TEST_F(DnsmasqWpadTest, EverySwitchedOnFragmentIsAccepted) {
    for (const auto& c : wpad::AcceptedUrls()) {
        SCOPED_TRACE(c.name);
        ExpectWrittenAndAccepted("eth0", SetParams("eth0", true, c.url));
    }
}

TEST_F(DnsmasqWpadTest, SwitchedOffAndUrlLessFragmentsAreAccepted) {
    struct Case {
        const char* name;
        std::string ifname;
        std::string params;
    };
    const Case cases[] = {
        {"off", "eth0", SetParams("eth0", false, "http://a/w.dat")},
        {"no switch", "eth0", SetParams("eth0", std::nullopt, "http://a/w.dat")},
        {"on without a URL", "eth0", SetParams("eth0", true, std::nullopt)},
        {"nothing but the interface", "eth0", SetParams("eth0", std::nullopt, std::nullopt)},
        {"VLAN interface", "bond0.100", SetParams("bond0.100", true, "http://a/w.dat")},
        {"interface name with a '#'", "lan#1", SetParams("lan#1", true, "http://a/w.dat")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectWrittenAndAccepted(c.ifname, c.params);
    }
}

// What the handler refuses is what dnsmasq itself would refuse, or would send as other
// bytes than the URL (those pass --test: the handler test covers them).
TEST_F(DnsmasqWpadTest, LinesTheHandlerRefusesAreRefusedByDnsmasqToo) {
    struct Case {
        const char* name;
        std::string url;
        const char* reason;
    };
    const Case cases[] = {
        {"double quote", "http://a/\"x", "missing \""},
        {"digits and dots", "1.2", "bad IPv4 address"},
        {"digits and a blank", "12 34", "bad IPv4 address"},
        {"longer than an option holds", "http://x/" + std::string(247, 'a'),
         "dhcp-option too long"},
    };
    WriteInterfaceFragment("eth0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallHandler(DHCPWpadSet, SetParams("eth0", true, c.url))["error"]["code"], 4302);
        const DnsmasqCheckResult r = CheckWith("eth0", "dhcp-option=tag:eth00,252," + c.url + "\n");
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    }
}

}  // namespace
}  // namespace varo::test
