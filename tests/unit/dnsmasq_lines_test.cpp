// The builders of the lines dnsmasq reads and the flag files' one key, called directly.
// The writer tests (dhcp_conf, pxe_conf, placeholder, wpad) show the same lines in the
// files they write; the integration tests hold them against `dnsmasq --test`.
#include "dnsmasq_lines.h"

#include <varo/net.h>

#include <string>

#include "fixture.h"
#include "net_conf_builder.h"

namespace varo::test {
namespace {

using boost::asio::ip::make_address_v6;
using varo::net::DhcpServer;

// Checks how interface, tag and suffix become file names, and which names count as the flag file
// of an interface.
TEST(DnsmasqLinesTest, FileNames) {
    EXPECT_EQ(varo::dhcp::ConfFilePath("eth0", "eth00", ".conf"),
              "/etc/dhcpd/dhcpd-eth0-eth00.conf");
    EXPECT_EQ(varo::dhcp::ConfFilePath("lbr0", "pxe", ".info"), "/etc/dhcpd/dhcpd-lbr0-pxe.info");
    // The number is appended in decimal without a separator, so a tag cannot be split back with
    // certainty: "eth112" is eth1 with 12 but also eth11 with 2.
    EXPECT_EQ(varo::dhcp::NumberedTag("eth1", 0), "eth10");
    EXPECT_EQ(varo::dhcp::NumberedTag("eth1", 12), "eth112");
    EXPECT_EQ(varo::dhcp::V6ConfFilePath("eth0", ".info"), "/etc/dhcpd/dhcpd6-eth0.info");

    // The decision rests on the name alone: the prefix dhcpd- or dhcpd6- and the suffix .info are
    // needed, and the two placeholders, static and dns, are left out.
    struct Case {
        const char* name;
        bool flag;
    } cases[] = {
        {"dhcpd-eth0-eth00.info", true},
        {"dhcpd6-eth0.info", true},
        {"dhcpd-lbr0-pxe.info", true},
        {"dhcpd-static-static.info", false},
        {"dhcpd-dns-dns.info", false},
        {"dhcpd-eth0-eth00.conf", false},
        {"dhcpd.info", false},
        {"dhcpd-proxyserver-options.info", true},  // no fragment beside it: the caller looks
        {"wpad-eth0.info", false},
        {"xdhcpd-eth0-eth00.info", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(varo::dhcp::IsInterfaceFlagName(c.name), c.flag);
    }
}

// These tests need files under the test root; the tests in DnsmasqLinesTest only compare returned
// strings and do without a fixture.
class DnsmasqFlagTest : public RootTest {};

// Everything but an exact yes counts as off, including a missing file, an empty one and a key that
// merely begins with "enable". With two enable lines the first decides, so a later yes does not
// help.
TEST_F(DnsmasqFlagTest, OnlyEnableYesIsOn) {
    constexpr char kFlag[] = "/etc/dhcpd/dhcpd-eth0-eth00.info";
    EXPECT_FALSE(varo::dhcp::IsFlagOn(kFlag)) << "missing file";
    struct Case {
        const char* name;
        const char* content;
        bool on;
    } cases[] = {
        {"quoted yes", "enable=\"yes\"\n", true},
        {"unquoted yes", "enable=yes\n", true},
        {"after other keys", "owner=\"x\"\nenable=\"yes\"\n", true},
        {"first line of the key decides", "enable=\"no\"\nenable=\"yes\"\n", false},
        {"no", "enable=\"no\"\n", false},
        {"trailing blank", "enable=\"yes \"\n", false},
        {"upper case", "enable=\"YES\"\n", false},
        {"no such key", "enabled=\"yes\"\n", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(kFlag, c.content);
        EXPECT_EQ(varo::dhcp::IsFlagOn(kFlag), c.on);
    }

    // The switch of the whole server has its own file, dhcpd.info, without interface or tag in its
    // name. The interface's flag file, left behind by the loop with no content, plays no part in
    // it.
    writeFile("/etc/dhcpd/dhcpd.info", "enable=\"yes\"\n");
    EXPECT_TRUE(varo::dhcp::IsServerEnabled());
    writeFile("/etc/dhcpd/dhcpd.info", "enable=\"no\"\n");
    EXPECT_FALSE(varo::dhcp::IsServerEnabled());
}

// SetFlag edits one key in place, whereas VARODHCPSetDhcpServerConfigFiles writes the flag file
// anew and drops other keys.
TEST_F(DnsmasqFlagTest, SetFlagWritesTheLineAndKeepsOtherKeys) {
    constexpr char kFlag[] = "/etc/dhcpd/dhcpd-eth0-eth00.info";
    // The directory is made beforehand, so this part covers a missing file in an existing
    // directory.
    root.MkDir("/etc/dhcpd");
    ASSERT_TRUE(varo::dhcp::SetFlag(kFlag, true));
    EXPECT_EQ(readFile(kFlag), varo::dhcp::FlagFileContent(true));
    EXPECT_EQ(varo::dhcp::FlagFileContent(true), "enable=\"yes\"\n");
    EXPECT_EQ(varo::dhcp::FlagFileContent(false), "enable=\"no\"\n");

    // The enable line stands between two others, which shows that it is replaced where it is and
    // not removed and appended at the end.
    writeFile(kFlag, "owner=\"x\"\nenable=\"yes\"\nnote=\"y\"\n");
    ASSERT_TRUE(varo::dhcp::SetFlag(kFlag, false));
    EXPECT_EQ(readFile(kFlag), "owner=\"x\"\nenable=\"no\"\nnote=\"y\"\n");

    root.Remove(kFlag);
    root.MkDir(kFlag);  // a directory where the file should be
    EXPECT_FALSE(varo::dhcp::SetFlag(kFlag, true));
    // The failure above shows only in the return value and adds no log line, so a caller that
    // wants a message has to write it itself.
    EXPECT_TRUE(logLines().empty());
}

TEST(DnsmasqLinesTest, PlaceholderAndWpadLines) {
    EXPECT_EQ(varo::dhcp::DnsPlaceholderLines(),
              "port=0\n"
              "interface=dns\n"
              "dhcp-range=set:dns,127.0.0.1,127.0.0.1,255.255.255.0,86400\n"
              "dhcp-option=tag:dns,option:router,127.0.0.1\n"
              "dhcp-option=tag:dns,option:dns-server,127.0.0.1\n");
    // The host lines are appended as they are, with the line feed they bring along, after the
    // tagged lines.
    EXPECT_EQ(varo::dhcp::StaticPlaceholderLines("dhcp-host=02:00:00:aa:bb:cc,a,10.0.0.2,86400\n"),
              "interface=static\n"
              "dhcp-range=set:static,127.0.0.1,127.0.0.1,255.255.255.0,86400\n"
              "dhcp-option=tag:static,option:router,127.0.0.1\n"
              "dhcp-option=tag:static,option:dns-server,127.0.0.1\n"
              "dhcp-host=02:00:00:aa:bb:cc,a,10.0.0.2,86400\n");

    // Here the comma carries meaning: switched on with an empty URL the line ends in "252,",
    // switched off it ends in "252" even if a URL is given. The fragment writer treats an empty
    // router differently and drops the comma.
    struct Case {
        const char* name;
        bool enable;
        const char* url;
        const char* line;
    } cases[] = {
        {"on", true, "http://wpad/wpad.dat", "dhcp-option=tag:eth00,252,http://wpad/wpad.dat\n"},
        {"on, empty URL", true, "", "dhcp-option=tag:eth00,252,\n"},
        {"off drops the URL", false, "http://wpad/wpad.dat", "dhcp-option=tag:eth00,252\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The interface goes in and the tag in the line is eth00, the same text that NumberedTag
        // gives for eth0 and 0.
        EXPECT_EQ(varo::dhcp::WpadOptionLine("eth0", c.enable, c.url), c.line);
    }
}

// Compares the complete IPv6 fragment for the three modes. The two ra- modes give the prefix and
// the mode name, while the stateful one gives a first and a last address; the prefix length 64 and
// the lease time 7200 follow in each.
TEST(DnsmasqLinesTest, V6Fragment) {
    struct Case {
        const char* name;
        DhcpServer::Conf6::Type type;
        // When set, the line holds [::] and the configured servers are ignored, as the second case
        // shows with dns1 filled in. dnsmasq replaces [::] with the address of the machine it runs
        // on.
        bool useHostDns;
        // "::" means that no server is set. It is left out of the list, so the second server alone
        // gives one item, and two unset servers leave the option without a value or comma.
        const char* dns1;
        const char* dns2;
        const char* range;
        const char* dnsLine;
    } cases[] = {
        {"ra-only", DhcpServer::Conf6::RA_ONLY, false, "2001:db8::53",
         "::", "dhcp-range=set:eth0@v6,fd00:1:2:3::,ra-only,64,7200",
         "dhcp-option=tag:eth0@v6,option6:dns-server,[2001:db8::53]"},
        {"ra-stateless, the device's DNS", DhcpServer::Conf6::RA_STATELESS, true, "2001:db8::53",
         "::", "dhcp-range=set:eth0@v6,fd00:1:2:3::,ra-stateless,64,7200",
         "dhcp-option=tag:eth0@v6,option6:dns-server,[::]"},
        {"stateful, two servers, scope id dropped", DhcpServer::Conf6::STATEFUL, false,
         "fe80::53%lo", "2001:db8::54",
         "dhcp-range=set:eth0@v6,fd00:1:2:3::100,fd00:1:2:3::1ff,64,7200",
         "dhcp-option=tag:eth0@v6,option6:dns-server,[fe80::53],[2001:db8::54]"},
        {"only the second server", DhcpServer::Conf6::STATEFUL, false, "::", "2001:db8::54",
         "dhcp-range=set:eth0@v6,fd00:1:2:3::100,fd00:1:2:3::1ff,64,7200",
         "dhcp-option=tag:eth0@v6,option6:dns-server,[2001:db8::54]"},
        {"no server: no value", DhcpServer::Conf6::STATEFUL, false,
         "::", "::", "dhcp-range=set:eth0@v6,fd00:1:2:3::100,fd00:1:2:3::1ff,64,7200",
         "dhcp-option=tag:eth0@v6,option6:dns-server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhcpServer::Conf6 conf = SampleConf6(c.type);
        conf.use_host_dns = c.useHostDns;
        // For a link-local address the parser also takes a scope id, here %lo. It has a meaning
        // only on the machine itself, so the line sent to clients must hold the bare [fe80::53].
        conf.dns1 = make_address_v6(c.dns1);
        conf.dns2 = make_address_v6(c.dns2);
        // enable-ra is expected in all three modes, the stateful one included.
        EXPECT_EQ(varo::dhcp::V6FragmentLines("eth0", conf),
                  std::string("interface=eth0\nenable-ra\n") + c.range + "\n" + c.dnsLine + "\n");
    }
}

TEST(DnsmasqLinesTest, StaticAddressField) {
    EXPECT_EQ(varo::dhcp::StaticAddressField("10.0.0.2", false), ",10.0.0.2,");
    EXPECT_EQ(varo::dhcp::StaticAddressField("fd00::2", true), ",[fd00::2],");
}

}  // namespace
}  // namespace varo::test
