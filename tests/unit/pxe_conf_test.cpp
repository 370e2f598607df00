// Network-boot fragments: the writer's lines with and without a boot file and with the
// switch off, its refusals and failures, and the reader's read-back and failures.
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "server_conf_builder.h"
#include "varodhcp.h"

namespace varo::test {
namespace {

// Exercises the writer and the reader of the network-boot settings for one interface, which live
// in two files: a fragment of dnsmasq lines and a flag file with the on/off switch. Writer tests
// build a struct from PxeFields, call the writer and compare both files and the log word for word.
// Reader tests start from the writer's output or from a fragment written by hand. The captured log
// grows over a whole test, so it is cleared before a step that expects an exact list of messages.
constexpr char kFragment[] = "/etc/dhcpd/dhcpd-eth0-pxe.conf";
constexpr char kFlag[] = "/etc/dhcpd/dhcpd-eth0-pxe.info";

// Only the tag and the domain here come from PxeFields; the addresses, range and lease time are
// what ServerConfFields holds by default, so a new default there has to be followed here.
constexpr char kBaseLines[] =
    "interface=eth0\n"
    "dhcp-range=set:pxe,192.168.1.10,192.168.1.100,255.255.255.0,86400\n"
    "dhcp-option=tag:pxe,option:router,192.168.1.1\n"
    "dhcp-option=tag:pxe,option:domain-search,boot.lan\n"
    "dhcp-option=tag:pxe,option:domain-name,boot.lan\n"
    "domain=boot.lan\n"
    "dhcp-option=tag:pxe,option:dns-server,8.8.8.8\n";

// The tag ends both file names and appears as set:pxe and tag:pxe in the lines, so changing it
// means changing the constants above as well.
ServerConfFields PxeFields(const std::string& bootFile) {
    ServerConfFields f;
    f.tag = "pxe";
    f.domain = "boot.lan";
    f.bootFile = bootFile;
    return f;
}

// Nothing creates /etc/dhcpd up front, so the writer has to make it itself, and a refused call can
// be shown to have left no directory behind.
class PxeConfTest : public RootTest {};

TEST_F(PxeConfTest, WriterAppendsBootLinesAndWritesAlsoWhenOff) {
    struct Case {
        const char* name;
        const char* bootFile;
        int enable;
        std::string fragment;
        const char* flag;
    };
    // The two lines come as a pair: with an empty boot file neither may appear.
    const std::string bootLines =
        "dhcp-boot=tag:pxe,pxelinux.0\n"
        "dhcp-vendorclass=set:pxe,PXEClient\n";
    // The switch changes the flag file alone; the fragment is the same for 1 and 0.
    const Case cases[] = {
        {"on with boot file", "pxelinux.0", 1, kBaseLines + bootLines, "enable=\"yes\"\n"},
        {"off with boot file", "pxelinux.0", 0, kBaseLines + bootLines, "enable=\"no\"\n"},
        {"on without boot file", "", 1, kBaseLines, "enable=\"yes\"\n"},
        {"off without boot file", "", 0, kBaseLines, "enable=\"no\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Old content would show up in the comparison if the writer appended to the fragment or
        // left it alone.
        writeFile(kFragment, "stale\n");
        const DhcpPXEServerConf conf = MakePxeConf(PxeFields(c.bootFile));
        EXPECT_EQ(VARONetSetDhcpPXEServerConfigFiles(&conf, c.enable), 1);
        EXPECT_EQ(readFile(kFragment), c.fragment);
        EXPECT_EQ(readFile(kFlag), c.flag);
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(PxeConfTest, WriterRefusals) {
    EXPECT_EQ(VARONetSetDhcpPXEServerConfigFiles(nullptr, 1), 0);
    DhcpPXEServerConf unterminated = MakePxeConf(PxeFields(""));
    // Fills the whole array, leaving no terminating null byte, so the writer has to notice this
    // within the array's size.
    memset(unterminated.bootFile, 'b', sizeof(unterminated.bootFile));
    EXPECT_EQ(VARONetSetDhcpPXEServerConfigFiles(&unterminated, 1), 0);
    DhcpPXEServerConf slashInTag = MakePxeConf(PxeFields(""));
    // The tag is part of the file name, so a slash in it would point the path at another
    // directory.
    strcpy(slashInTag.base.tag, "../pxe");
    EXPECT_EQ(VARONetSetDhcpPXEServerConfigFiles(&slashInTag, 1), 0);
    // A boot file or domain that would add fields to a line (network boot from another
    // server, a domain over an address range), end it, or start another directive.
    struct Case {
        const char* name;
        std::string bootFile;
        std::string domain;
    };
    // The last two rows sit one past the DNS limits: a label of 64 where 63 is the most, and a
    // name of 63+1+63+1+63+1+62 = 254 characters where 253 is the most. The labels of the long
    // name are all within 63, so only its total length can cause the refusal.
    const Case cases[] = {
        {"boot file with a line", "a.0\ndhcp-script=/bin/sh", "boot.lan"},
        {"boot file naming another server", "pxelinux.0,evilserver,10.66.6.6", "boot.lan"},
        {"boot file with a blank", "pxelinux.0 x", "boot.lan"},
        {"boot file with a tab", "pxelinux.0\tx", "boot.lan"},
        {"boot file with a comment", "pxelinux.0#x", "boot.lan"},
        {"boot file with a quote", "\"pxelinux.0\"", "boot.lan"},
        // Past dnsmasq's 1024-byte piece the rest of the boot line would be a directive.
        {"boot file padded", "a.0" + std::string(1100, ' ') + "tftp-root=/", "boot.lan"},
        {"domain over a range", "pxelinux.0", "lan,10.0.0.0/8,local"},
        {"domain list", "", "a.lan,b.lan"},
        {"domain with a blank", "", "boot lan"},
        {"domain with a comment", "", "boot.lan#x"},
        {"domain label of 64", "", std::string(64, 'd') + ".lan"},
        {"domain of 254", "",
         std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
             std::string(62, 'd')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfFields f = PxeFields(c.bootFile);
        f.domain = c.domain;
        const DhcpPXEServerConf conf = MakePxeConf(f);
        EXPECT_EQ(VARONetSetDhcpPXEServerConfigFiles(&conf, 1), 0);
    }
    // The log is not cleared in this test: the three calls before the table and each row must add
    // exactly one message.
    EXPECT_EQ(logLines(),
              std::vector<std::string>(3 + std::size(cases), "varodhcp:N Bad parameters."));
    EXPECT_FALSE(exists("/etc/dhcpd"));
}

TEST_F(PxeConfTest, WriterFailures) {
    const DhcpPXEServerConf conf = MakePxeConf(PxeFields("pxelinux.0"));
    // A plain file under the directory's name makes the mkdir fail.
    writeFile("/etc/dhcpd", "not a directory");
    EXPECT_EQ(VARONetSetDhcpPXEServerConfigFiles(&conf, 1), 0);
    EXPECT_EQ(logLines(), std::vector<std::string>{"varodhcp:N Failed to mkdir [/etc/dhcpd]"});

    root.Remove("/etc/dhcpd");
    // A directory under the flag file's name cannot be opened for writing, which makes this step
    // fail.
    root.MkDir(kFlag);
    ClearLog();
    EXPECT_EQ(VARONetSetDhcpPXEServerConfigFiles(&conf, 1), 0);
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "varodhcp:N Failed to open file [/etc/dhcpd/dhcpd-eth0-pxe.info]."});

    // The flag file is rewritten before the fragment fails.
    std::filesystem::remove(path(kFlag));
    root.MkDir(kFragment);
    ClearLog();
    // The switch is 0 here, unlike in the calls above, so the "no" read back below can only come
    // from this call.
    EXPECT_EQ(VARONetSetDhcpPXEServerConfigFiles(&conf, 0), 0);
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "varodhcp:N Failed to open file [/etc/dhcpd/dhcpd-eth0-pxe.conf].",
                              "varodhcp:N Failed to set config file of dhcp server [eth0]."}));
    EXPECT_EQ(readFile(kFlag), "enable=\"no\"\n");
}

TEST_F(PxeConfTest, WrittenFragmentReadsBack) {
    // The longest boot file makes a "dhcp-boot=tag:pxe,<file>" line of 1023 bytes, the most
    // dnsmasq reads as one line.
    for (const std::string& bootFile :
         {std::string("pxelinux.0"), std::string("boot/") + std::string(1000, 'f')}) {
        // Shortens the trace, as the second path has 1005 characters: 18 for "dhcp-boot=tag:pxe,"
        // plus 1005 gives the 1023 bytes.
        SCOPED_TRACE(bootFile.substr(0, 20));
        const DhcpPXEServerConf written = MakePxeConf(PxeFields(bootFile));
        ASSERT_EQ(VARONetSetDhcpPXEServerConfigFiles(&written, 1), 1);
        DhcpPXEServerConf read;
        // Fills the struct with non-zero bytes, so a field the reader left unset or without its
        // terminating null would fail the comparisons.
        memset(&read, 0x5a, sizeof(read));
        ASSERT_EQ(VARONetGetDhcpPXEServerConf("pxe", "eth0", &read), 1);
        EXPECT_EQ(std::string(read.bootFile), bootFile);
        EXPECT_EQ(read.base.enable, 1);
        EXPECT_STREQ(read.base.tag, "pxe");
        EXPECT_STREQ(read.base.ifname, "eth0");
        EXPECT_STREQ(read.base.domain, "boot.lan");
        EXPECT_STREQ(read.base.router, "192.168.1.1");
        EXPECT_EQ(read.base.leaseTime, 86400);
    }
}

// An empty boot file leaves no dhcp-boot line, and the reader then succeeds without touching
// bootFile. A caller that reuses a struct has to clear that field first, or an old name stays in
// it.
TEST_F(PxeConfTest, ReaderWithoutBootLineKeepsTheCallersBootFile) {
    const DhcpPXEServerConf written = MakePxeConf(PxeFields(""));
    ASSERT_EQ(VARONetSetDhcpPXEServerConfigFiles(&written, 0), 1);
    DhcpPXEServerConf read;
    memset(&read, 0, sizeof(read));
    strcpy(read.bootFile, "caller's");
    ASSERT_EQ(VARONetGetDhcpPXEServerConf("pxe", "eth0", &read), 1);
    EXPECT_STREQ(read.bootFile, "caller's");
    EXPECT_EQ(read.base.enable, 0);
}

TEST_F(PxeConfTest, ReaderBootLineForms) {
    struct Case {
        const char* name;
        const char* bootLine;
        int result;
        const char* bootFile;
    };
    const Case cases[] = {
        {"tag and file", "dhcp-boot=tag:pxe,undionly.kpxe\n", 1, "undionly.kpxe"},
        {"file, server name and address", "dhcp-boot=tag:pxe,a.0,srv,10.0.0.5\n", 1, "a.0"},
        {"file without tag", "dhcp-boot=a.0\n", 1, "a.0"},
        {"tag without file", "dhcp-boot=tag:pxe\n", 1, ""},
        {"no item", "dhcp-boot=,,\n", 0, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(kFragment, std::string(kBaseLines) + c.bootLine);
        DhcpPXEServerConf read;
        memset(&read, 0, sizeof(read));
        // The preset text tells a field set to empty from one never written.
        strcpy(read.bootFile, "untouched");
        EXPECT_EQ(VARONetGetDhcpPXEServerConf("pxe", "eth0", &read), c.result);
        EXPECT_STREQ(read.bootFile, c.bootFile);
    }
}

TEST_F(PxeConfTest, ReaderFailures) {
    DhcpPXEServerConf read;
    EXPECT_EQ(VARONetGetDhcpPXEServerConf(nullptr, "eth0", &read), 0);
    EXPECT_EQ(VARONetGetDhcpPXEServerConf("pxe", nullptr, &read), 0);
    EXPECT_EQ(VARONetGetDhcpPXEServerConf("pxe", "eth0", nullptr), 0);
    EXPECT_EQ(VARONetGetDhcpPXEServerConf("pxe", "../eth0", &read), 0);
    // Null arguments and a slash in the interface name are refused silently, whereas the writer
    // logs "Bad parameters." for its refusals.
    EXPECT_TRUE(logLines().empty());

    EXPECT_EQ(VARONetGetDhcpPXEServerConf("pxe", "eth1", &read), 0);
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "varodhcp:N File [/etc/dhcpd/dhcpd-eth1-pxe.conf] does not exist."});

    // The base part's failure carries the plain reader's message.
    writeFile(kFragment, "interface=eth0\ndhcp-boot=tag:pxe,a.0\n");
    ClearLog();
    EXPECT_EQ(VARONetGetDhcpPXEServerConf("pxe", "eth0", &read), 0);
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"net_get_dhcp_server_conf:N Failed to get key dhcp-range"});
}

}  // namespace
}  // namespace varo::test
