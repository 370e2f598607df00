// Per-interface fragments and flag files: the writer's lines and refusals, the reader's
// read-back and failures, the flag test and the access-point subnet test.
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "server_conf_builder.h"
#include "varodhcp.h"

namespace varo::test {
namespace {

// The default record from MakeServerConf({}) has interface eth0 and tag eth00, and the file names
// join them as dhcpd-eth0-eth00. A test that gives the record other names must build its own
// paths, as the access-point test does for lbr0.
constexpr char kFragment[] = "/etc/dhcpd/dhcpd-eth0-eth00.conf";
constexpr char kFlag[] = "/etc/dhcpd/dhcpd-eth0-eth00.info";

// The tests use RootTest's helpers: path() maps a system path to the place where the test really
// keeps it, readFile, writeFile and exists take the system path, and logLines() returns what the
// library has logged.
class DhcpConfTest : public RootTest {};

// Each case edits the default fields and compares the whole fragment, so the order of the lines
// and the last line feed count too. The cases write the same two files one after the other. The
// seven-line fragment is followed by a four-line one, so a writer that left old lines behind would
// fail in the third case.
TEST_F(DhcpConfTest, WriterProducesTheFragmentLines) {
    struct Case {
        const char* name;
        std::function<void(ServerConfFields&)> edit;
        const char* fragment;
    };
    const Case cases[] = {
        {"four lines without domain, three-value DNS line", [](ServerConfFields&) {},
         "interface=eth0\n"
         "dhcp-range=set:eth00,192.168.1.10,192.168.1.100,255.255.255.0,86400\n"
         "dhcp-option=tag:eth00,option:router,192.168.1.1\n"
         "dhcp-option=tag:eth00,option:dns-server,8.8.8.8\n"},
        {"seven lines with domain, four-value DNS line",
         [](ServerConfFields& f) {
             // One domain yields three lines: the two options carry the tag, while the domain=
             // line carries none.
             f.domain = "home.lan";
             f.dns2 = "8.8.4.4";
         },
         "interface=eth0\n"
         "dhcp-range=set:eth00,192.168.1.10,192.168.1.100,255.255.255.0,86400\n"
         "dhcp-option=tag:eth00,option:router,192.168.1.1\n"
         "dhcp-option=tag:eth00,option:domain-search,home.lan\n"
         "dhcp-option=tag:eth00,option:domain-name,home.lan\n"
         "domain=home.lan\n"
         "dhcp-option=tag:eth00,option:dns-server,8.8.8.8,8.8.4.4\n"},
        // dnsmasq refuses "option:router," (an empty item); without the comma it sends
        // no router option.
        {"empty router and DNS write the options without values",
         [](ServerConfFields& f) {
             f.router = "";
             f.dns1 = "";
         },
         "interface=eth0\n"
         "dhcp-range=set:eth00,192.168.1.10,192.168.1.100,255.255.255.0,86400\n"
         "dhcp-option=tag:eth00,option:router\n"
         "dhcp-option=tag:eth00,option:dns-server\n"},
        {"empty first DNS leaves no empty item",
         [](ServerConfFields& f) {
             f.dns1 = "";
             f.dns2 = "8.8.4.4";
         },
         "interface=eth0\n"
         "dhcp-range=set:eth00,192.168.1.10,192.168.1.100,255.255.255.0,86400\n"
         "dhcp-option=tag:eth00,option:router,192.168.1.1\n"
         "dhcp-option=tag:eth00,option:dns-server,8.8.4.4\n"},
        {"lease time -1 writes a range without lease time",
         [](ServerConfFields& f) { f.leaseTime = -1; },
         "interface=eth0\n"
         "dhcp-range=set:eth00,192.168.1.10,192.168.1.100,255.255.255.0\n"
         "dhcp-option=tag:eth00,option:router,192.168.1.1\n"
         "dhcp-option=tag:eth00,option:dns-server,8.8.8.8\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh defaults for each case, so that one case's edit does not reach the next.
        ServerConfFields f;
        c.edit(f);
        const DhcpServerConf conf = MakeServerConf(f);
        // The writer returns 1 on success and 0 on refusal or failure. The second argument is the
        // switch that goes into the flag file.
        EXPECT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 1), 1);
        EXPECT_EQ(readFile(kFragment), c.fragment);
        EXPECT_EQ(readFile(kFlag), "enable=\"yes\"\n");
    }
    // Checked once after the loop, since the log is not cleared in between: none of the successful
    // writes may log a line.
    EXPECT_TRUE(logLines().empty());
}

// With the switch at 0 the writer leaves the fragment alone, whether it exists or not. That lets
// an interface be switched off without losing its settings.
TEST_F(DhcpConfTest, SwitchOffWritesOnlyTheFlagFile) {
    const DhcpServerConf conf = MakeServerConf({});
    // No fragment yet: only the flag file appears.
    EXPECT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 0), 1);
    EXPECT_EQ(readFile(kFlag), "enable=\"no\"\n");
    EXPECT_FALSE(exists(kFragment));

    // An existing fragment and a flag file with other keys: the fragment stays as it was,
    // the flag file holds only the switch.
    writeFile(kFragment, "old fragment\n");
    // The key "other" is there to be lost: this writer replaces the flag file as a whole, unlike
    // varo::dhcp::SetFlag, which changes the enable line and keeps the rest.
    writeFile(kFlag, "enable=\"yes\"\nother=\"1\"\n");
    EXPECT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 0), 1);
    EXPECT_EQ(readFile(kFlag), "enable=\"no\"\n");
    EXPECT_EQ(readFile(kFragment), "old fragment\n");

    // Any non-zero switch is on.
    EXPECT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 7), 1);
    EXPECT_EQ(readFile(kFlag), "enable=\"yes\"\n");
    // It is enough that the old text is gone; the exact lines are compared in
    // WriterProducesTheFragmentLines.
    EXPECT_NE(readFile(kFragment), "old fragment\n");
}

// Both files are replaced by renaming a finished file over them: a reader that opened the
// old file keeps reading the old content whole, and no temporary file stays behind.
TEST_F(DhcpConfTest, WriterReplacesFilesWholeByRename) {
    writeFile(kFragment, "old fragment\n");
    writeFile(kFlag, "enable=\"no\"\n");
    // Both streams must be opened before the write and read only after it. An open file stays tied
    // to its inode, so after a rename it still gives the old text. Had the writer truncated and
    // refilled the same file, the getline calls below would meet the new first line instead.
    std::ifstream oldFragment(path(kFragment)), oldFlag(path(kFlag));
    const DhcpServerConf conf = MakeServerConf({});
    ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 1), 1);
    std::string line;
    EXPECT_TRUE(std::getline(oldFragment, line) && line == "old fragment");
    EXPECT_TRUE(std::getline(oldFlag, line) && line == "enable=\"no\"");

    // Comparing the full directory listing catches a leftover temporary file whatever its name is.
    EXPECT_EQ(DirEntries(path("/etc/dhcpd")),
              (std::vector<std::string>{"dhcpd-eth0-eth00.conf", "dhcpd-eth0-eth00.info"}));
}

// Each case spoils one field of a record that is otherwise accepted, so the refusal can come only
// from that field. The switch is 1 throughout, which means that the writer would have produced
// both files had it accepted the record.
TEST_F(DhcpConfTest, WriterRefusesRecordsThatWouldBreakAPathOrALine) {
    struct Case {
        const char* name;
        std::function<void(DhcpServerConf&)> edit;
    };
    const auto set = [](char* field, size_t size, const char* text) {
        memset(field, 0, size);
        memcpy(field, text, strnlen(text, size));
    };
// Expands to two arguments, the member array and its size. It works only where the record is
// called c and the member is an array, since sizeof of a pointer would give the wrong length.
#define FIELD(m) c.m, sizeof(c.m)
    // The length cases concern whole lines, not only the value. The domain-search line has 43
    // characters before the domain ("dhcp-option=tag:eth00,option:domain-search,"), so 1000 more
    // make 1043, beyond the 1024 named below. A domain of 300 characters is still accepted, as
    // DomainReadsBackCutAndAsItsLastName shows.
    const Case cases[] = {
        {"slash in interface", [&](DhcpServerConf& c) { set(FIELD(ifname), "../x"); }},
        {"line feed in tag", [&](DhcpServerConf& c) { set(FIELD(tag), "eth00\nport=53"); }},
        {"comma in tag", [&](DhcpServerConf& c) { set(FIELD(tag), "a,b"); }},
        {"empty interface", [&](DhcpServerConf& c) { set(FIELD(ifname), ""); }},
        {"interface without NUL",
         [&](DhcpServerConf& c) { memset(c.ifname, 'e', sizeof(c.ifname)); }},
        {"empty start address", [&](DhcpServerConf& c) { set(FIELD(startIp), ""); }},
        {"netmask not an address", [&](DhcpServerConf& c) { set(FIELD(netmask), "24"); }},
        {"second line in router", [&](DhcpServerConf& c) { set(FIELD(router), "1.1.1.1\nx"); }},
        {"second DNS not an address", [&](DhcpServerConf& c) { set(FIELD(dns2), "1.1.1.1,2"); }},
        {"line break in domain",
         [&](DhcpServerConf& c) { set(FIELD(domain), "lan\ndhcp-script=/bin/sh"); }},
        {"lease time below -1", [&](DhcpServerConf& c) { c.leaseTime = -2; }},
        // dnsmasq would read what lies past its 1024-byte piece as a directive of its own.
        {"domain padded to smuggle a directive",
         [&](DhcpServerConf& c) {
             set(FIELD(domain), ("lan" + std::string(1100, ' ') + "enable-tftp").c_str());
         }},
        {"domain of 1000 characters",
         [&](DhcpServerConf& c) { set(FIELD(domain), std::string(1000, 'd').c_str()); }},
    };
#undef FIELD
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected log is compared as a complete list, so the line logged by the previous case
        // has to go first.
        ClearLog();
        DhcpServerConf conf = MakeServerConf({});
        c.edit(conf);
        EXPECT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 1), 0);
        EXPECT_EQ(logLines(),
                  std::vector<std::string>{"net_set_dhcp_server_config_files:N Bad parameters."});
        // The refusal comes before the first step on disk: not even the directory is made. The
        // check relies on no earlier case having written anything, so a record that is wrongly
        // accepted makes the later cases fail here as well.
        EXPECT_FALSE(exists("/etc/dhcpd"));
    }
    ClearLog();
    // A null record gets the same result and the same log line as a bad field.
    EXPECT_EQ(VARODHCPSetDhcpServerConfigFiles(nullptr, 1), 0);
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"net_set_dhcp_server_config_files:N Bad parameters."});
}

// The obstacles are files of the wrong kind: a regular file where the directory belongs, or a
// directory where a file belongs. Unlike permission bits, they also stop a process that runs as
// root.
TEST_F(DhcpConfTest, WriterFailuresAreLoggedAndReported) {
    const DhcpServerConf conf = MakeServerConf({});
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> log;
        // Expected content of the flag file after the failure, or a marker text when no regular
        // file is there.
        const char* flagAfter;
    };
    // The cases follow the writer's order, each getting one step further: make the directory,
    // replace the flag file, replace the fragment. Only a failure in the last step logs two lines,
    // one with the path and one with the interface.
    const Case cases[] = {
        {"directory cannot be made",
         [&] { writeFile("/etc/dhcpd", "a file"); },
         {"net_set_dhcp_server_config_files:N Failed to mkdir [/etc/dhcpd]"},
         "<no flag file>"},
        {"flag file cannot be replaced",
         [&] { root.MkDir(kFlag); },
         {"net_set_dhcp_server_config_files:N Failed to open file "
          "[/etc/dhcpd/dhcpd-eth0-eth00.info]."},
         "<no flag file>"},
        // The flag file is written first and keeps enable="yes".
        {"fragment cannot be replaced",
         [&] { root.MkDir(kFragment); },
         {"net_set_dhcp_server_config_files:N Failed to open file "
          "[/etc/dhcpd/dhcpd-eth0-eth00.conf].",
          "net_set_dhcp_server_config_files:N Failed to set config file of dhcp server [eth0]."},
         "enable=\"yes\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the obstacle of the previous case, which must happen before arrange() puts up
        // the next one. The first case leaves a regular file at this path, and the second needs a
        // directory there; remove_all deals with either kind and with a missing path.
        std::filesystem::remove_all(path("/etc/dhcpd"));
        ClearLog();
        c.arrange();
        EXPECT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 1), 0);
        EXPECT_EQ(logLines(), c.log);
        // False for a directory at the flag path and also when /etc/dhcpd itself is a regular
        // file, so readFile is called only where there is a file to read.
        const bool flagIsFile = std::filesystem::is_regular_file(path(kFlag));
        EXPECT_EQ(flagIsFile ? readFile(kFlag) : "<no flag file>", c.flagAfter);
    }
}

// Compares member by member and not with memcmp, because the bytes after a string's NUL may
// differ. The reserved members are held against zero and not against the expected record: the
// reader must clear them whatever the writer was given.
void ExpectSameRecord(const DhcpServerConf& got, const DhcpServerConf& want) {
    EXPECT_EQ(got.enable, want.enable);
    EXPECT_EQ(got.reserved1, 0);
    EXPECT_EQ(got.leaseTime, want.leaseTime);
    EXPECT_STREQ(got.startIp, want.startIp);
    EXPECT_STREQ(got.endIp, want.endIp);
    EXPECT_STREQ(got.ifname, want.ifname);
    EXPECT_STREQ(got.domain, want.domain);
    EXPECT_STREQ(got.dns1, want.dns1);
    EXPECT_STREQ(got.dns2, want.dns2);
    EXPECT_STREQ(got.netmask, want.netmask);
    EXPECT_STREQ(got.router, want.router);
    EXPECT_EQ(got.reserved2[0], '\0');
    EXPECT_STREQ(got.tag, want.tag);
}

// Writes a record and reads it back through the public functions, so the writer's lines and the
// reader's parsing are held against each other, including the forms with options left without
// values and the range without lease time.
TEST_F(DhcpConfTest, WrittenFragmentReadsBack) {
    struct Case {
        const char* name;
        std::function<void(ServerConfFields&)> edit;
        // The reader takes enable from the flag file and not from the fragment. The writer is
        // called with switch 1 in each case, hence 1 here.
        int enable;
    };
    const Case cases[] = {
        {"plain", [](ServerConfFields&) {}, 1},
        {"domain and second DNS",
         [](ServerConfFields& f) {
             f.domain = "home.lan";
             f.dns2 = "1.1.1.1";
         },
         1},
        {"no router, no DNS", [](ServerConfFields& f) { f.router = f.dns1 = ""; }, 1},
        {"no lease time", [](ServerConfFields& f) { f.leaseTime = -1; }, 1},
        {"other interface and tag",
         [](ServerConfFields& f) {
             // A longer name with an underscore passes the writer's name check. The files are then
             // dhcpd-ovs_bond0-ovs_bond03.conf and .info.
             f.ifname = "ovs_bond0";
             f.tag = "ovs_bond03";
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfFields f;
        c.edit(f);
        DhcpServerConf written = MakeServerConf(f);
        // Junk in the reserved members must not come back, since the fragment has no line that
        // could carry it.
        written.reserved1 = 77;
        memset(written.reserved2, 'x', 10);
        ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&written, 1), 1);
        DhcpServerConf read;
        // Fills the record with a non-zero pattern, so that a member the reader forgets to set
        // shows up. An empty domain or second DNS must be written by the reader and may not depend
        // on a caller that zeroed the record.
        memset(&read, 0x5a, sizeof(read));
        // The tag comes first and the interface second, the reverse of the file name and of
        // isIfTagEnable. Both are plain strings, so swapped arguments compile and simply name
        // another file.
        ASSERT_EQ(VARODHCPGetDhcpServerConf(f.tag.c_str(), f.ifname.c_str(), &read), 1);
        DhcpServerConf want = MakeServerConf(f);
        want.enable = c.enable;
        ExpectSameRecord(read, want);
    }

    // Switched off afterwards: the fragment stays and reads back with enable 0.
    const DhcpServerConf conf = MakeServerConf({});
    // Switching on again is needed although the loop left a fragment for this pair: its last write
    // there had no lease time, and a call with switch 0 would not replace it.
    ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 1), 1);
    ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 0), 1);
    DhcpServerConf read;
    ASSERT_EQ(VARODHCPGetDhcpServerConf("eth00", "eth0", &read), 1);
    // conf itself serves as the expected record, so its enable member has to be 0, matching the
    // flag file just switched off.
    ExpectSameRecord(read, conf);
    EXPECT_TRUE(logLines().empty());
}

// The writer accepts these domains, yet the reader returns something shorter. A caller that reads
// such a record and writes it back therefore changes the domain: 300 characters become 254, and
// "a.lan,b.lan" becomes "b.lan".
TEST_F(DhcpConfTest, DomainReadsBackCutAndAsItsLastName) {
    struct Case {
        const char* name;
        std::string domain;
        std::string readBack;
    };
    const Case cases[] = {
        {"254 characters kept", std::string(254, 'd'), std::string(254, 'd')},
        {"longer cut to 254", std::string(300, 'd'), std::string(254, 'd')},
        {"several names give the last", "a.lan,b.lan", "b.lan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfFields f;
        f.domain = c.domain;
        const DhcpServerConf conf = MakeServerConf(f);
        ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&conf, 1), 1);
        DhcpServerConf read;
        ASSERT_EQ(VARODHCPGetDhcpServerConf("eth00", "eth0", &read), 1);
        EXPECT_EQ(std::string(read.domain), c.readBack);
    }
}

TEST_F(DhcpConfTest, ReaderOnHandWrittenFragments) {
    // The pieces of a valid fragment. Each failing case leaves out one line or spoils it, so the
    // result depends on that line alone.
    const std::string range = "dhcp-range=set:eth00,10.0.0.2,10.0.0.9,255.0.0.0,600\n";
    const std::string router = "dhcp-option=tag:eth00,option:router,10.0.0.1\n";
    const std::string dns = "dhcp-option=tag:eth00,option:dns-server,10.0.0.1,10.0.0.3\n";
    const std::string iface = "interface=eth0\n";
    struct Case {
        const char* name;
        std::string fragment;
        int result;
        std::vector<std::string> log;
    };
    // A missing key is logged, while a range that is present but holds only commas fails without a
    // log line. A missing router and a missing DNS line give the same message, so the log does not
    // tell them apart.
    const Case cases[] = {
        {"complete", iface + range + router + dns, 1, {}},
        {"no range",
         iface + router + dns,
         0,
         {"net_get_dhcp_server_conf:N Failed to get key dhcp-range"}},
        {"range of commas only", iface + "dhcp-range=,,,\n" + router + dns, 0, {}},
        {"no DNS line",
         iface + range + router,
         0,
         {"net_get_dhcp_server_conf:N Failed to get key dhcp-option"}},
        {"no router line",
         iface + range + dns,
         0,
         {"net_get_dhcp_server_conf:N Failed to get key dhcp-option"}},
        {"no interface line",
         range + router + dns,
         0,
         {"net_get_dhcp_server_conf:N Failed to get key interface in "
          "/etc/dhcpd/dhcpd-eth0-eth00.conf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // This test has not written a flag file yet. The result 1 for the complete fragment thus
        // shows that the reader does not need one.
        writeFile(kFragment, c.fragment);
        DhcpServerConf read;
        EXPECT_EQ(VARODHCPGetDhcpServerConf("eth00", "eth0", &read), c.result);
        EXPECT_EQ(logLines(), c.log);
    }

    // The complete one, with its four-field variant and a DNS line of another length.
    writeFile(kFragment, iface + "dhcp-range=set:eth00,10.0.0.2,10.0.0.9,255.0.0.0\n" + router +
                             "dhcp-option=tag:eth00,option:dns-server,1.1.1.1,2.2.2.2,3.3.3.3\n");
    writeFile(kFlag, "enable=\"yes \"\n");
    DhcpServerConf read;
    ASSERT_EQ(VARODHCPGetDhcpServerConf("eth00", "eth0", &read), 1);
    // -1 stands for a range without lease time in both directions: the writer leaves the item out
    // for -1, and the reader gives -1 when it is absent.
    EXPECT_EQ(read.leaseTime, -1);
    EXPECT_STREQ(read.startIp, "10.0.0.2");
    EXPECT_STREQ(read.endIp, "10.0.0.9");
    EXPECT_STREQ(read.netmask, "255.0.0.0");
    EXPECT_STREQ(read.router, "10.0.0.1");
    // The tag and the option name count as items, so one server makes three, two make four and the
    // three here make five.
    EXPECT_STREQ(read.dns1, "");  // five items: neither DNS member is filled
    EXPECT_STREQ(read.domain, "");
    EXPECT_EQ(read.enable, 0);  // "yes " is not "yes"
}

TEST_F(DhcpConfTest, ReaderRefusesWithoutTouchingTheRecord) {
    // This fragment lacks its range, router and DNS lines, so reading it would log a missing key.
    // The empty log at the end shows that no case got that far.
    writeFile("/etc/dhcpd/dhcpd-eth0-a.conf", "interface=eth0\n");
    struct Case {
        const char* name;
        const char* tag;
        const char* ifname;
    };
    const Case cases[] = {
        {"no fragment", "eth00", "eth0"},          {"null tag", nullptr, "eth0"},
        {"null interface", "eth00", nullptr},      {"slash in tag", "a/../../dhcpd-eth0-a", "eth0"},
        {"line feed in interface", "a", "eth0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhcpServerConf read;
        // A recognisable pattern, so that a write to the record on a refused call can be seen. The
        // check below samples the first byte of startIp; 0x5a fits a signed char, so the
        // comparison holds whichever way char is signed.
        memset(&read, 0x5a, sizeof(read));
        EXPECT_EQ(VARODHCPGetDhcpServerConf(c.tag, c.ifname, &read), 0);
        EXPECT_EQ(read.startIp[0], 0x5a);
    }
    EXPECT_EQ(VARODHCPGetDhcpServerConf("eth00", "eth0", nullptr), 0);
    EXPECT_TRUE(logLines().empty());
}

// The result is 0 for on and -1 for anything else, so it must be compared with 0: used directly as
// a condition, it would be true for an interface that is off.
TEST_F(DhcpConfTest, IsIfTagEnable) {
    struct Case {
        const char* name;
        const char* flag;  // nullptr: no flag file
        int result;
    };
    const Case cases[] = {
        {"missing", nullptr, -1},
        {"no", "enable=\"no\"\n", -1},
        {"yes", "enable=\"yes\"\n", 0},
        {"other case", "enable=\"YES\"\n", -1},
        {"no enable key", "x=\"yes\"\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's file, so that a null flag means "no file" wherever that case
        // stands in the table.
        root.Remove(kFlag);
        if (c.flag) writeFile(kFlag, c.flag);
        EXPECT_EQ(isIfTagEnable("eth0", "eth00"), c.result);
    }
    // A name with a slash gives the same -1 as a flag that is off; the caller cannot tell the two
    // apart.
    EXPECT_EQ(isIfTagEnable("eth0/..", "eth00"), -1);
}

// Three results are told apart: 1 for the same subnet, 0 for another subnet or no access-point
// fragment at all, and -1 for a fragment that exists but cannot be read back.
TEST_F(DhcpConfTest, IsSameApSubnet) {
    // No access-point fragment: 0, and nothing is read or logged.
    EXPECT_EQ(isSameApSubnet("192.168.2.7", "255.255.255.0"), 0);
    EXPECT_TRUE(logLines().empty());

    ServerConfFields f;
    // Interface and tag are both lbr0, which gives dhcpd-lbr0-lbr0.conf, the fragment that
    // isSameApSubnet looks at.
    f.ifname = f.tag = "lbr0";
    f.startIp = "192.168.2.10";
    f.endIp = "192.168.2.99";
    f.router = "192.168.2.1";
    const DhcpServerConf ap = MakeServerConf(f);
    ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&ap, 1), 1);
    struct Case {
        const char* name;
        const char* ip;
        const char* netmask;
        int result;
    };
    const Case cases[] = {
        {"same subnet", "192.168.2.77", "255.255.255.0", 1},
        {"other subnet", "192.168.3.77", "255.255.255.0", 0},
        {"same under the given, wider mask", "192.168.3.77", "255.255.0.0", 1},
        {"same under the fragment's mask only", "192.168.2.77", "255.255.255.252", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSameApSubnet(c.ip, c.netmask), c.result);
    }

    // A fragment that cannot be read back.
    writeFile("/etc/dhcpd/dhcpd-lbr0-lbr0.conf", "interface=lbr0\n");
    EXPECT_EQ(isSameApSubnet("192.168.2.77", "255.255.255.0"), -1);
}

}  // namespace
}  // namespace varo::test
