// dnsmasq judges what the library writes: every kind of fragment the library produces,
// alone and assembled into one configuration the way the service reads them, must pass
// `dnsmasq --test`; the same check must fail on lines broken on purpose, so a pass means
// something. dnsmasq must be installed (package dnsmasq-base): without it these tests fail.
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "named_process.h"
#include "server_conf_builder.h"
#include "varodhcp.h"

namespace varo::test {
namespace {

class DnsmasqConfTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        ASSERT_TRUE(OnPath("dnsmasq"))
            << "dnsmasq is not installed; install the package dnsmasq-base";
        root.MkDir("/etc/dhcpd");
    }

    void ExpectAccepted(const std::string& systemPath) {
        const DnsmasqCheckResult r = DnsmasqCheck(path(systemPath));
        EXPECT_EQ(r.status, 0) << systemPath << ":\n" << readFile(systemPath) << r.output;
        EXPECT_TRUE(r.ok) << r.output;
    }

    void ExpectRefused(const std::string& systemPath, const std::string& reason) {
        const DnsmasqCheckResult r = DnsmasqCheck(path(systemPath));
        EXPECT_NE(r.status, 0) << readFile(systemPath);
        EXPECT_NE(r.output.find(reason), std::string::npos) << r.output;
    }
};

// Per-interface fragments with and without domain, second DNS, router and DNS values.
std::vector<ServerConfFields> InterfaceRecords() {
    std::vector<ServerConfFields> records(6);
    records[1].domain = "home.lan";
    records[1].dns2 = "8.8.4.4";
    records[2].router = "";
    records[3].dns1 = "";
    records[4].router = records[4].dns1 = "";
    records[4].domain = "a.lan,b.lan";
    records[5].dns1 = "";
    records[5].dns2 = "1.1.1.1";
    records[5].leaseTime = -1;
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].tag = "eth0" + std::to_string(i);
        records[i].startIp = "192.168." + std::to_string(i) + ".10";
        records[i].endIp = "192.168." + std::to_string(i) + ".99";
    }
    return records;
}

TEST_F(DnsmasqConfTest, PerInterfaceFragmentsAreAccepted) {
    for (const ServerConfFields& f : InterfaceRecords()) {
        SCOPED_TRACE(f.tag);
        const DhcpServerConf conf = MakeServerConf(f);
        ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 1), 1);
        ExpectAccepted("/etc/dhcpd/dhcpd-eth0-" + f.tag + ".conf");
    }
}

TEST_F(DnsmasqConfTest, PxeFragmentsAreAccepted) {
    // The edges of what the writer accepts: no boot file, a path, Windows separators, the
    // punctuation a boot file name may hold.
    for (const char* bootFile : {"pxelinux.0", "", "boot/x86_64/grubnetx64.efi",
                                 "boot\\x86\\wdsnbp.com", "ipxe.efi?x=1&y=$z;'q'"}) {
        SCOPED_TRACE(bootFile);
        ServerConfFields f;
        f.ifname = "eth1";
        f.tag = "pxe";
        f.domain = "boot.lan";
        f.bootFile = bootFile;
        const DhcpPXEServerConf conf = MakePxeConf(f);
        ASSERT_EQ(VARONetSetDhcpPXEServerConfigFiles(&conf, 1), 1);
        ExpectAccepted("/etc/dhcpd/dhcpd-eth1-pxe.conf");
    }
}

TEST_F(DnsmasqConfTest, PlaceholdersAreAccepted) {
    NamedProcess named(root.dir());
    ASSERT_TRUE(named.running());
    ASSERT_EQ(VARODHCPDecideDisableDNS(), 1);
    ExpectAccepted("/etc/dhcpd/dhcpd-dns-dns.conf");

    // Reservations of both forms, saved the way the reservation API saves them.
    ASSERT_TRUE(varo::dhcp::StaticFileManager::Save({
        {"aa:bb:cc:dd:ee:01", "192.168.1.50", "printer"},
        {"00:01:00:01:2a:3b:4c:5d:00:11:22:33:44:55", "fd00::50", "nas"},
    }));
    const std::string fragment = readFile("/etc/dhcpd/dhcpd-static-static.conf");
    EXPECT_NE(fragment.find("dhcp-host=aa:bb:cc:dd:ee:01,"), std::string::npos) << fragment;
    EXPECT_NE(fragment.find("dhcp-host=id:00:01:00:01:2a:3b:4c:5d:00:11:22:33:44:55,"),
              std::string::npos)
        << fragment;
    ExpectAccepted("/etc/dhcpd/dhcpd-static-static.conf");
}

TEST_F(DnsmasqConfTest, AssembledConfigurationIsAccepted) {
    std::vector<std::string> fragments;
    for (ServerConfFields f : InterfaceRecords()) {
        const DhcpServerConf conf = MakeServerConf(f);
        ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 1), 1);
        fragments.push_back("/etc/dhcpd/dhcpd-eth0-" + f.tag + ".conf");
    }
    ServerConfFields pxe;
    pxe.ifname = "eth1";
    pxe.tag = "pxe";
    pxe.startIp = "10.1.0.10";
    pxe.endIp = "10.1.0.99";
    pxe.router = "10.1.0.1";
    pxe.bootFile = "pxelinux.0";
    const DhcpPXEServerConf pxeConf = MakePxeConf(pxe);
    ASSERT_EQ(VARONetSetDhcpPXEServerConfigFiles(&pxeConf, 1), 1);
    fragments.push_back("/etc/dhcpd/dhcpd-eth1-pxe.conf");

    NamedProcess named(root.dir());
    ASSERT_TRUE(named.running());
    ASSERT_EQ(VARODHCPDecideDisableDNS(), 1);
    fragments.push_back("/etc/dhcpd/dhcpd-dns-dns.conf");
    ASSERT_TRUE(varo::dhcp::StaticFileManager::Save({
        {"aa:bb:cc:dd:ee:01", "192.168.1.50", "printer"},
        {"00:01:00:01:2a:3b:4c:5d", "fd00::50", "nas"},
    }));
    fragments.push_back("/etc/dhcpd/dhcpd-static-static.conf");

    // As the service reads them: one main configuration naming every fragment.
    std::string main = "dhcp-leasefile=" + path("/etc/dhcpd/dhcpd.conf.leases") + "\n";
    for (const std::string& fragment : fragments) main += "conf-file=" + path(fragment) + "\n";
    writeFile("/etc/dhcpd/dnsmasq.conf", main);
    ExpectAccepted("/etc/dhcpd/dnsmasq.conf");

    // And all in one file, the other way to assemble them.
    std::string all;
    for (const std::string& fragment : fragments) all += readFile(fragment);
    writeFile("/etc/dhcpd/all.conf", all);
    ExpectAccepted("/etc/dhcpd/all.conf");
}

TEST_F(DnsmasqConfTest, BrokenLinesAreRefused) {
    const DhcpServerConf conf = MakeServerConf({});
    ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 1), 1);
    const std::string good = readFile("/etc/dhcpd/dhcpd-eth0-eth00.conf");
    ExpectAccepted("/etc/dhcpd/dhcpd-eth0-eth00.conf");

    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"option with an empty value", good + "dhcp-option=tag:eth00,option:router,\n",
         "bad IP address"},
        {"empty first DNS item", good + "dhcp-option=tag:eth00,option:dns-server,,8.8.4.4\n",
         "bad IPv4 address"},
        {"negative lease time",
         good + "dhcp-range=set:eth01,192.168.1.10,192.168.1.100,255.255.255.0,-1\n",
         "bad dhcp-range"},
        {"comma in a tag", good + "dhcp-range=set:a,b,192.168.1.10,192.168.1.100,255.255.255.0\n",
         "bad dhcp-range"},
        {"port twice in one configuration", "port=0\n" + good + "port=0\n",
         "illegal repeated keyword"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("/etc/dhcpd/broken.conf", c.text);
        ExpectRefused("/etc/dhcpd/broken.conf", c.reason);
    }
}

}  // namespace
}  // namespace varo::test
