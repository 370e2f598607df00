// The DNS and static placeholder fragments: present only while a process named "named"
// runs, the fixed lines, the copied static-host lines, repeat calls, the flag files, and
// the two failure messages.
#include <syslog.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"
#include "named_process.h"
#include "varo/core.h"
#include "varodhcp.h"

namespace varo::test {
namespace {

constexpr char kDnsFragment[] = "/etc/dhcpd/dhcpd-dns-dns.conf";
constexpr char kDnsFlag[] = "/etc/dhcpd/dhcpd-dns-dns.info";
constexpr char kStaticFragment[] = "/etc/dhcpd/dhcpd-static-static.conf";
constexpr char kStaticFlag[] = "/etc/dhcpd/dhcpd-static-static.info";
constexpr char kStaticHosts[] = "/etc/dhcpd/dhcpdStatic.ori";

constexpr char kDnsLines[] =
    "port=0\n"
    "interface=dns\n"
    "dhcp-range=set:dns,127.0.0.1,127.0.0.1,255.255.255.0,86400\n"
    "dhcp-option=tag:dns,option:router,127.0.0.1\n"
    "dhcp-option=tag:dns,option:dns-server,127.0.0.1\n";

constexpr char kStaticLines[] =
    "interface=static\n"
    "dhcp-range=set:static,127.0.0.1,127.0.0.1,255.255.255.0,86400\n"
    "dhcp-option=tag:static,option:router,127.0.0.1\n"
    "dhcp-option=tag:static,option:dns-server,127.0.0.1\n";

class PlaceholderTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        root.MkDir("/etc/dhcpd");
    }
};

TEST_F(PlaceholderTest, DnsPlaceholderOnlyWhileNamedRuns) {
    // Tests that start one, in this run or another on the machine, wait for this one to
    // end; only the machine's own can be here.
    const NamedProcessLock alone(NamedProcessLock::kExclusive);
    if (VLIBCIsProcAlive("named") == 1) GTEST_SKIP() << "a DNS server \"named\" runs here";
    // Not running: both files go, whether or not they were there.
    for (bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "files existed" : "no files");
        if (existed) {
            writeFile(kDnsFragment, "old\n");
            writeFile(kDnsFlag, "enable=\"yes\"\n");
        }
        EXPECT_EQ(VARODHCPDecideDisableDNS(), 1);
        EXPECT_FALSE(exists(kDnsFragment));
        EXPECT_FALSE(exists(kDnsFlag));
    }

    NamedProcess named(root.dir(), &alone);
    ASSERT_TRUE(named.running());
    // The flag file is rebuilt from nothing too: other keys do not survive.
    writeFile(kDnsFlag, "other=\"1\"\nenable=\"no\"\n");
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(VARODHCPDecideDisableDNS(), 1);
        EXPECT_EQ(readFile(kDnsFragment), kDnsLines);
        EXPECT_EQ(readFile(kDnsFlag), "enable=\"yes\"\n");
    }

    named.Stop();
    EXPECT_EQ(VARODHCPDecideDisableDNS(), 1);
    EXPECT_FALSE(exists(kDnsFragment));
    EXPECT_FALSE(exists(kDnsFlag));
    EXPECT_TRUE(logLines().empty());
}

TEST_F(PlaceholderTest, StaticPlaceholderCopiesTheStaticHostFile) {
    struct Case {
        const char* name;
        const char* hosts;  // nullptr: no static-host file
        std::string copied;
    };
    const std::string v4 = "dhcp-host=aa:bb:cc:dd:ee:01,printer,192.168.1.50,86400";
    const std::string v6 = "dhcp-host=id:00:01:00:01:2a:3b:4c:5d,nas,[fd00::50],86400";
    const std::string longLine =
        "dhcp-host=aa:bb:cc:dd:ee:02," + std::string(9000, 'h') + ",192.168.1.51,86400";
    const std::string threeLines = v4 + "\n" + v6 + "\n" + longLine;  // last without LF
    const Case cases[] = {
        {"no static-host file", nullptr, ""},
        {"empty static-host file", "", ""},
        {"three lines, the last without line feed", threeLines.c_str(),
         v4 + "\n" + v6 + "\n" + longLine + "\n"},
        {"lines with line feeds", "a\nb\n", "a\nb\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.Remove(kStaticHosts);
        if (c.hosts) writeFile(kStaticHosts, c.hosts);
        for (int call = 1; call <= 2; ++call) {
            SCOPED_TRACE(call);
            EXPECT_EQ(VARODHCPGenFakeStaticFile(), 1);
            EXPECT_EQ(readFile(kStaticFragment), kStaticLines + c.copied);
            EXPECT_EQ(readFile(kStaticFlag), "enable=\"yes\"\n");
        }
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(PlaceholderTest, StaticFlagFileKeepsOtherKeys) {
    writeFile(kStaticFlag, "owner=\"resv\"\nenable=\"no\"\nnote=\"x\"\n");
    EXPECT_EQ(VARODHCPGenFakeStaticFile(), 1);
    EXPECT_EQ(readFile(kStaticFlag), "owner=\"resv\"\nenable=\"yes\"\nnote=\"x\"\n");
}

TEST_F(PlaceholderTest, FilesThatCannotBeCreated) {
    NamedProcess named(root.dir());
    ASSERT_TRUE(named.running());
    struct Case {
        const char* name;
        int (*function)();
        const char* blocked;  // a directory in place of this file; nullptr: no /etc/dhcpd
        std::string log;
    };
    const Case cases[] = {
        {"static, no directory", VARODHCPGenFakeStaticFile, nullptr,
         "varodhcp_generate_fake_static_file:N File [/etc/dhcpd/dhcpd-static-static.conf] "
         "touch failed."},
        {"static flag file", VARODHCPGenFakeStaticFile, kStaticFlag,
         "varodhcp_generate_fake_static_file:N File [/etc/dhcpd/dhcpd-static-static.info] "
         "touch failed."},
        {"DNS, no directory", VARODHCPDecideDisableDNS, nullptr,
         "varodhcp_decide_enable_dns_server:N File [/etc/dhcpd/dhcpd-dns-dns.conf] touch "
         "failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path("/etc/dhcpd"));
        if (c.blocked) root.MkDir(c.blocked);
        ClearLog();
        EXPECT_EQ(c.function(), 0);
        EXPECT_EQ(logLines(), std::vector<std::string>{c.log});
    }
}

// A file-size limit of one byte lets both files be created but nothing be written into
// them: the "Disable dnsmasq DNS SERVER failed" message names the function and repeats
// the line number of the prefix.
TEST_F(PlaceholderTest, ContentThatCannotBeWritten) {
    NamedProcess named(root.dir());
    ASSERT_TRUE(named.running());
    struct Case {
        const char* name;
        int (*function)();
        const char* unit;
        const char* function_name;
    };
    const Case cases[] = {
        {"static", VARODHCPGenFakeStaticFile, "varodhcp_generate_fake_static_file",
         "VARODHCPGenFakeStaticFile"},
        {"DNS", VARODHCPDecideDisableDNS, "varodhcp_decide_enable_dns_server",
         "VARODHCPDecideDisableDNS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        const int result = [&] {
            FileSizeLimit limit(1);
            return c.function();
        }();

        EXPECT_EQ(result, 0);
        const auto log = CapturedLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].priority, LOG_ERR);
        std::smatch m;
        const std::regex line(std::string(c.unit) + ":([0-9]+) Disable dnsmasq DNS SERVER failed " +
                              c.function_name + "\\(([0-9]+)\\)");
        ASSERT_TRUE(std::regex_match(log[0].text, m, line)) << log[0].text;
        EXPECT_EQ(m[1].str(), m[2].str());
    }
}

}  // namespace
}  // namespace varo::test
