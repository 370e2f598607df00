// Lease pruning: the expiry pass (grace hour, reservations, records it cannot judge), the
// removal pass (every record of a device, the matching dnsmasq line), the temporary copy,
// and that both passes leave the files byte for byte as deleting line by line with the
// core library's VLIBCFileRemoveLine / VLIBCFileGetLine would.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <varo/core.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "lease_passes.h"
#include "varodhcp.h"

namespace varo::test {
namespace {

constexpr char kLog[] = "/etc/dhcpd/dhcpd-leases.log";
constexpr char kTmp[] = "/etc/dhcpd/dhcpd-leases.log.tmp";
constexpr char kDnsmasq[] = "/etc/dhcpd/dhcpd.conf.leases";
constexpr char kStatic[] = "/etc/dhcpd/dhcpdStatic.ori";
constexpr char kRefLog[] = "/ref/log";
constexpr char kRefDnsmasq[] = "/ref/dnsmasq";

std::string Ago(long seconds) { return std::to_string(time(nullptr) - seconds); }

std::vector<std::string> SplitLines(const std::string& content) {
    std::vector<std::string> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Trim(const std::string& s) {
    std::string t = s;
    t.resize(static_cast<size_t>(VLIBCStrTrimSpace(t.data(), 0)));
    return t;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ' ')) fields.push_back(field);
    if (!line.empty() && line.back() == ' ') fields.push_back("");
    return fields;
}

class LeasePruneTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        root.MkDir("/etc/dhcpd");
        root.MkDir("/ref");
    }
};

TEST_F(LeasePruneTest, ExpiryPassKeepsGraceHourAndReservations) {
    writeFile(kStatic,
              "dhcp-host=aa:bb:cc:dd:ee:05,r,192.168.1.5,86400\n"
              "dhcp-host=id:00:01:06,r6,[fd00::6],86400\n");
    // A minute inside the grace hour, so that a slow run still finds it there.
    const std::string inGrace = Ago(3540) + " aa:bb:cc:dd:ee:01 192.168.1.1 a eth0";
    const std::string hourAgo = Ago(3600) + " aa:bb:cc:dd:ee:02 192.168.1.2 b eth0";
    const std::string zero = "0 aa:bb:cc:dd:ee:03 192.168.1.3 c eth0";
    const std::string live = Ago(-600) + " aa:bb:cc:dd:ee:04 192.168.1.4  eth0";
    const std::string reserved = "0 aa:bb:cc:dd:ee:05 192.168.1.5 r eth0";
    const std::string reserved6 = "0 00:01:06 fd00::6 r6 eth0";
    const std::string unjudged = "0 aa:bb:cc:dd:ee:07 not-an-address g eth0";
    writeFile(kLog, inGrace + "\n" + hourAgo + "\n" + zero + "\n" + live + "\n" + reserved + "\n" +
                        reserved6 + "\n" + unjudged + "\n");

    EXPECT_EQ(VARODHCPRemoveExpiredLease(), 0);
    EXPECT_EQ(readFile(kLog),
              inGrace + "\n" + live + "\n" + reserved + "\n" + reserved6 + "\n" + unjudged + "\n");
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"varodhcp:N check reserved list fail",
                                        "dhcp_lease:N Calculating expired time failed."}));
    EXPECT_FALSE(exists(kTmp));
}

// Deleting the trimmed text of a line takes the FIRST remaining line of that trimmed
// text, which need not be the line itself; the batch must do the same.
TEST_F(LeasePruneTest, ExpiryPassMatchesLineByLineRemoval) {
    const std::string old = "0 aa:bb:cc:dd:ee:01 192.168.1.1 a eth0";
    const std::string live = Ago(-600) + " aa:bb:cc:dd:ee:02 192.168.1.2 b eth0";
    const std::string content =
        " " + old + "\n" +  // not judged (fields shift), but trimmed-equal to `old`
        live + "\n" +       //
        old + "\n" +        // expired: deletes the line above it with the blank
        old + " \n" +       // expired twice more, trimmed-equal
        old + "\r\n" +      //
        live + "\n" +       //
        "0 aa:bb:cc:dd:ee:03 192.168.1.3 c eth0";  // expired, last line without line feed
    writeFile(kLog, content);
    writeFile(kRefLog, content);
    for (const std::string& line : SplitLines(content)) {
        const std::vector<std::string> f = Fields(line);
        if (f.size() >= 3 && f[0] == "0" && f[2].rfind("192.168.", 0) == 0) {
            ASSERT_EQ(VLIBCFileRemoveLine(kRefLog, Trim(line).c_str()), 1) << line;
        }
    }

    EXPECT_EQ(VARODHCPRemoveExpiredLease(), 0);
    EXPECT_EQ(readFile(kLog), readFile(kRefLog));
    EXPECT_EQ(readFile(kLog), live + "\n" + old + "\r\n" + live + "\n");
}

TEST_F(LeasePruneTest, PassesFailWithoutLog) {
    struct Case {
        const char* name;
        int (*pass)();
    };
    const Case cases[] = {
        {"expiry", [] { return VARODHCPRemoveExpiredLease(); }},
        {"removal", [] { return DHCPRemoveLeaseByMacs({"aa:bb:cc:dd:ee:ff"}, "ipv4"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        EXPECT_EQ(c.pass(), -1);
        EXPECT_EQ(logLines(), (std::vector<std::string>{
                                  "dhcp_lease:N Can not open DHCP lease file",
                                  "dhcp_lease:N Generating temporary lease file failed"}));
        EXPECT_FALSE(exists(kTmp));
        EXPECT_FALSE(exists(kLog));
    }
}

// The sequential reference: what deleting record by record with the core library's line
// functions leaves in copies of both files.
void RemoveLineByLine(const std::string& log, const std::set<std::string>& ids,
                      const std::string& family) {
    for (const std::string& line : SplitLines(log)) {
        const std::vector<std::string> f = Fields(line);
        if (f.size() < 2 || ids.count(f[1]) == 0) continue;
        ASSERT_EQ(VLIBCFileRemoveLine(kRefLog, Trim(line).c_str()), 1);
        if (family != "ipv4" && family != "ipv6") continue;
        const std::string host = f.size() == 4 ? "" : (f.size() > 3 ? f[3] : "");
        const std::string ip = f.size() > 2 ? f[2] : "";
        const std::string search =
            family == "ipv4" ? f[1] + " " + ip + " " + host : ip + " " + host + " " + f[1];
        char found[1024] = {};
        if (VLIBCFileGetLine(kRefDnsmasq, search.c_str(), found, sizeof(found), 0) > 0) {
            ASSERT_EQ(VLIBCFileRemoveLine(kRefDnsmasq, found), 1);
        }
    }
}

TEST_F(LeasePruneTest, RemovalPassMatchesLineByLineRemoval) {
    const std::string future = Ago(-86400);
    struct Case {
        const char* name;
        std::string log;
        std::string dnsmasq;
        std::set<std::string> ids;
        const char* family;
        std::string expectedLog;
        std::string expectedDnsmasq;
    };
    const std::string a1 = future + " aa:bb:cc:dd:ee:01 192.168.1.1 one eth0";
    const std::string a2 = future + " aa:bb:cc:dd:ee:01 192.168.1.11 two eth1";
    const std::string upper = future + " AA:BB:CC:DD:EE:01 192.168.1.12 three eth0";
    const std::string b = future + " aa:bb:cc:dd:ee:02 192.168.1.2  eth0";
    const std::string dA1 = future + " aa:bb:cc:dd:ee:01 192.168.1.1 one 01:aa:bb:cc:dd:ee:01";
    const std::string dA2 = future + " aa:bb:cc:dd:ee:01 192.168.1.11 two *";
    const std::string dUpper = future + " AA:BB:CC:DD:EE:01 192.168.1.12 three *";
    const std::string dB = future + " aa:bb:cc:dd:ee:02 192.168.1.2  *";
    const std::string v6 = future + " 00:01:00:01:aa fd00::20 printer eth0";
    const std::string dV6 = future + " 1234 fd00::20 printer 00:01:00:01:aa";
    const std::string duid = "duid 00:01:00:01:ff";
    const std::string log = a1 + "\n" + upper + "\n" + b + "\n" + a2 + "\n" + v6 + "\n";
    const std::string dnsmasq =
        duid + "\n" + dA1 + "\n" + dUpper + "\n" + dA2 + "\n" + dA1 + "\n" + dB + "\n" + dV6 + "\n";
    const Case cases[] = {
        {"both records of a device, first dnsmasq line each; case is exact",
         log,
         dnsmasq,
         {"aa:bb:cc:dd:ee:01"},
         "ipv4",
         upper + "\n" + b + "\n" + v6 + "\n",
         duid + "\n" + dUpper + "\n" + dA1 + "\n" + dB + "\n" + dV6 + "\n"},
        {"empty host name: the search text ends in a blank",
         log,
         dnsmasq,
         {"aa:bb:cc:dd:ee:02"},
         "ipv4",
         a1 + "\n" + upper + "\n" + a2 + "\n" + v6 + "\n",
         duid + "\n" + dA1 + "\n" + dUpper + "\n" + dA2 + "\n" + dA1 + "\n" + dV6 + "\n"},
        {"IPv6: address, host name, identifier",
         log,
         dnsmasq,
         {"00:01:00:01:aa"},
         "ipv6",
         a1 + "\n" + upper + "\n" + b + "\n" + a2 + "\n",
         duid + "\n" + dA1 + "\n" + dUpper + "\n" + dA2 + "\n" + dA1 + "\n" + dB + "\n"},
        {"no record of the identifiers",
         log,
         dnsmasq,
         {"aa:bb:cc:dd:ee:99", "00:99"},
         "ipv4",
         log,
         dnsmasq},
        {"another family leaves dnsmasq's file alone",
         log,
         dnsmasq,
         {"aa:bb:cc:dd:ee:02"},
         "ipv9",
         a1 + "\n" + upper + "\n" + a2 + "\n" + v6 + "\n",
         dnsmasq},
        {"trimmed-equal lines and a last line without line feed",
         " " + a1 + "\n" + a1 + "\n" + a1 + "\r\n" + b,
         dnsmasq + dA1,
         {"aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:01"},
         "ipv4",
         // the blank-led line reads as another record; deleting a1 twice takes it and a1
         a1 + "\r\n",
         duid + "\n" + dUpper + "\n" + dA2 + "\n" + dV6 + "\n" + dA1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        writeFile(kLog, c.log);
        writeFile(kDnsmasq, c.dnsmasq);
        writeFile(kRefLog, c.log);
        writeFile(kRefDnsmasq, c.dnsmasq);
        RemoveLineByLine(c.log, c.ids, c.family);
        struct stat before {};
        stat(path(kDnsmasq).c_str(), &before);

        EXPECT_EQ(DHCPRemoveLeaseByMacs(c.ids, c.family), 0);
        EXPECT_EQ(readFile(kLog), c.expectedLog);
        EXPECT_EQ(readFile(kDnsmasq), c.expectedDnsmasq);
        EXPECT_EQ(readFile(kLog), readFile(kRefLog));
        EXPECT_EQ(readFile(kDnsmasq), readFile(kRefDnsmasq));
        struct stat after {};
        stat(path(kDnsmasq).c_str(), &after);
        EXPECT_EQ(after.st_ino, before.st_ino) << "dnsmasq keeps its lease file open";
        EXPECT_FALSE(exists(kTmp));
        EXPECT_TRUE(logLines().empty());
    }
}

// dnsmasq writes "*" for a missing host name; the log holds an empty one. The IPv6 text
// "address, empty, identifier" never occurs in dnsmasq's file, so the "*" form is looked
// for as well; the IPv4 text ends in a blank after the address and finds the line as is.
TEST_F(LeasePruneTest, RemovalFindsDnsmasqLineOfClientWithoutHostName) {
    const std::string t = Ago(-86400);
    writeFile(kLog, t + " 00:01:00:01:aa fd00::30  eth0\n" + t +
                        " aa:bb:cc:dd:ee:01 192.168.1.1  eth0\n");
    const std::string dV4Other = t + " aa:bb:cc:dd:ee:01 192.168.1.10 x *\n";
    writeFile(kDnsmasq, dV4Other + t + " aa:bb:cc:dd:ee:01 192.168.1.1 * *\n" +
                            "duid 00:01:00:01:ff\n" + t + " 77 fd00::30 * 00:01:00:01:aa\n");
    EXPECT_EQ(DHCPRemoveLeaseByMacs({"00:01:00:01:aa"}, "ipv6"), 0);
    EXPECT_EQ(DHCPRemoveLeaseByMacs({"aa:bb:cc:dd:ee:01"}, "ipv4"), 0);
    EXPECT_EQ(readFile(kLog), "");
    EXPECT_EQ(readFile(kDnsmasq), dV4Other + "duid 00:01:00:01:ff\n");
    EXPECT_TRUE(logLines().empty());
}

// One removal of both families (the pass behind "delete_devices") leaves both files as
// the exported pass of each family, IPv4 first, leaves them, while reading and writing
// each file once.
TEST_F(LeasePruneTest, RemovalOfBothFamiliesMatchesOnePassPerFamily) {
    const std::string t = Ago(-86400);
    const std::string longHost(1100, 'h');
    const std::string log = t + " aa:bb:cc:dd:ee:01 192.168.1.1 one eth0\n" + t +
                            " AA:BB:CC:DD:EE:01 192.168.1.12 three eth0\n" + " " + t +
                            " aa:bb:cc:dd:ee:01 192.168.1.1 one eth0\n" + t +
                            " aa:bb:cc:dd:ee:02 192.168.1.2  eth0\n" + t +
                            " aa:bb:cc:dd:ee:01 192.168.1.11 two eth1\n" + t +
                            " 00:01:00:01:aa fd00::20 printer eth0\n" + t +
                            " 00:01:00:01:bb fd00::21  eth0\n" + t + " 00:01:00:01:cc fd00::22 " +
                            longHost + " eth0\n" + t + " aa:bb:cc:dd:ee:01 192.168.1.1 one eth0\r";
    const std::string dnsmasq =
        "duid 00:01:00:01:ff\n" + t + " aa:bb:cc:dd:ee:01 192.168.1.1 one 01:aa:bb:cc:dd:ee:01\n" +
        t + " AA:BB:CC:DD:EE:01 192.168.1.12 three *\n" + t +
        " aa:bb:cc:dd:ee:01 192.168.1.11 two *\n" + t + " xaa:bb:cc:dd:ee:01 192.168.1.1 onex *\n" +
        t + " aa:bb:cc:dd:ee:02 192.168.1.2  *\n" + t + " 1234 fd00::20 printer 00:01:00:01:aa\n" +
        t + " 1235 fd00::21 * 00:01:00:01:bb\n" + t + " 1236 fd00::22 " + longHost +
        " 00:01:00:01:cc\n" + t + " aa:bb:cc:dd:ee:01 192.168.1.1 one *";
    struct Case {
        const char* name;
        std::set<std::string> v4;
        std::set<std::string> v6;
    };
    const Case cases[] = {
        {"IPv4 only", {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"}, {}},
        {"IPv6 only, a \"*\" host name and a search text cut at the limit",
         {},
         {"00:01:00:01:aa", "00:01:00:01:bb", "00:01:00:01:cc"}},
        {"both", {"aa:bb:cc:dd:ee:01", "AA:BB:CC:DD:EE:01"}, {"00:01:00:01:aa", "00:01:00:01:bb"}},
        {"an identifier in both lists: the IPv4 pass takes its records",
         {"aa:bb:cc:dd:ee:02"},
         {"aa:bb:cc:dd:ee:02", "00:01:00:01:cc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(kLog, log);
        writeFile(kDnsmasq, dnsmasq);
        ClearLog();
        if (!c.v4.empty()) {
            ASSERT_EQ(DHCPRemoveLeaseByMacs(c.v4, "ipv4"), 0);
        }
        if (!c.v6.empty()) {
            ASSERT_EQ(DHCPRemoveLeaseByMacs(c.v6, "ipv6"), 0);
        }
        const std::string expectedLog = readFile(kLog);
        const std::string expectedDnsmasq = readFile(kDnsmasq);
        const std::vector<std::string> expectedLines = logLines();
        ASSERT_NE(expectedLog, log);

        writeFile(kLog, log);
        writeFile(kDnsmasq, dnsmasq);
        ClearLog();
        EXPECT_EQ(varo::dhcp::RemoveDevices({c.v4, c.v6}), 0);
        EXPECT_EQ(readFile(kLog), expectedLog);
        EXPECT_EQ(readFile(kDnsmasq), expectedDnsmasq);
        EXPECT_EQ(logLines(), expectedLines);
        EXPECT_FALSE(exists(kTmp));
    }
}

// Leases of a device whose records the log no longer holds are removed from dnsmasq's file
// by its identifier: the MAC address of an IPv4 lease, the client identifier of an IPv6
// one; other lines stay byte for byte.
TEST_F(LeasePruneTest, RemovalCleansDnsmasqOfDevicesTheLogLacks) {
    const std::string t = Ago(-86400);
    const std::string keep = t + " aa:bb:cc:dd:ee:03 192.168.1.3 three *\n";
    const std::string keepV6 = t + " 1234 fd00::9 x 00:01:00:01:99\n";
    writeFile(kLog, t + " aa:bb:cc:dd:ee:03 192.168.1.3 three eth0\n");
    writeFile(kDnsmasq, "duid 00:01:00:01:ff\n" + keep + t +
                            " aa:bb:cc:dd:ee:01 192.168.1.1 one *\n" + keepV6 + t +
                            " 1235 fd00::20 printer 00:01:00:01:aa\n" + t +
                            " aa:bb:cc:dd:ee:01 192.168.1.9 again *\n");
    EXPECT_EQ(varo::dhcp::RemoveDevices({{"aa:bb:cc:dd:ee:01"}, {"00:01:00:01:aa"}}), 0);
    EXPECT_EQ(readFile(kLog), t + " aa:bb:cc:dd:ee:03 192.168.1.3 three eth0\n");
    EXPECT_EQ(readFile(kDnsmasq), "duid 00:01:00:01:ff\n" + keep + keepV6);
    EXPECT_TRUE(logLines().empty());
}

// A removal whose second write fails (a file-size limit that the cleaned log fits under and
// dnsmasq's file does not, as on a full disk) fails with both files as they were: the log
// it wrote is put back. A removal killed between its two writes leaves the new log and the
// old dnsmasq file; the same call repeated then answers success and leaves both files as
// one uninterrupted removal does.
TEST_F(LeasePruneTest, RemovalStoppedBetweenItsWritesIsFinishedByARepeat) {
    const std::string t = Ago(-86400);
    const std::string log = t + " aa:bb:cc:dd:ee:01 192.168.1.1 one eth0\n" + t +
                            " aa:bb:cc:dd:ee:02 192.168.1.2  eth0\n" + t +
                            " 00:01:00:01:aa fd00::20 printer eth0\n";
    // Leases the log does not list (a recorder that missed them) make dnsmasq's file the
    // larger one.
    std::string others;
    for (int i = 10; i < 30; ++i)
        others += t + " aa:bb:cc:dd:ee:" + std::to_string(i) + " 192.168.1." + std::to_string(i) +
                  " other-host *\n";
    const std::string dnsmasq = "duid 00:01:00:01:ff\n" + t +
                                " aa:bb:cc:dd:ee:01 192.168.1.1 one *\n" + t +
                                " aa:bb:cc:dd:ee:02 192.168.1.2 * *\n" + others + t +
                                " 1234 fd00::20 printer 00:01:00:01:aa\n";
    const varo::dhcp::RemovedDevices devices{{"aa:bb:cc:dd:ee:01"}, {"00:01:00:01:aa"}};
    writeFile(kLog, log);
    writeFile(kDnsmasq, dnsmasq);
    ASSERT_EQ(varo::dhcp::RemoveDevices(devices), 0);
    const std::string cleanLog = readFile(kLog);
    const std::string cleanDnsmasq = readFile(kDnsmasq);
    ASSERT_EQ(cleanLog, t + " aa:bb:cc:dd:ee:02 192.168.1.2  eth0\n");
    ASSERT_LT(cleanLog.size(), 512u);
    ASSERT_GT(cleanDnsmasq.size(), 512u);

    writeFile(kLog, log);
    writeFile(kDnsmasq, dnsmasq);
    EXPECT_EXIT(
        {
            FileSizeLimit limit(512);
            _exit(varo::dhcp::RemoveDevices(devices) == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(kLog), log);
    EXPECT_EQ(readFile(kDnsmasq), dnsmasq);

    writeFile(kLog, cleanLog);  // what a kill between the two writes leaves
    ClearLog();
    EXPECT_EQ(varo::dhcp::RemoveDevices(devices), 0);
    EXPECT_EQ(readFile(kLog), cleanLog);
    EXPECT_EQ(readFile(kDnsmasq), cleanDnsmasq);
    EXPECT_TRUE(logLines().empty());
    EXPECT_EQ(DirEntries(path("/etc/dhcpd")),
              (std::vector<std::string>{"dhcpd-leases.log", "dhcpd.conf.leases"}));
}

// Runs in a child: making the copy fails when writes stop at 256 bytes.
int RemoveUnderFileSizeLimit() {
    FileSizeLimit limit(256);
    ClearLog();
    const int rc = DHCPRemoveLeaseByMacs({"aa:bb:cc:dd:ee:01"}, "ipv4");
    const std::vector<std::string> expected = {
        "dhcp_lease:N Can not write temp DHCP lease file",
        "dhcp_lease:N Generating temporary lease file failed"};
    return rc == -1 && LogLines() == expected ? 0 : 1;
}

TEST_F(LeasePruneTest, IncompleteCopyFailsAndChangesNothing) {
    std::string log;
    for (int i = 0; i < 20; ++i)
        log += "0 aa:bb:cc:dd:ee:01 192.168.1." + std::to_string(i) + " host eth0\n";
    const std::string dnsmasq = "0 aa:bb:cc:dd:ee:01 192.168.1.0 host *\n";
    writeFile(kLog, log);
    writeFile(kDnsmasq, dnsmasq);
    EXPECT_EXIT(_exit(RemoveUnderFileSizeLimit()), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(kLog), log);
    EXPECT_EQ(readFile(kDnsmasq), dnsmasq);
    EXPECT_FALSE(exists(kTmp));
}

TEST_F(LeasePruneTest, ExtractLeaseRecord) {
    writeFile(kStatic, "dhcp-host=aa:bb:cc:dd:ee:ff,r,192.168.1.5,86400\n");
    char mac[1024] = {}, ip[46] = {}, host[1024] = {}, expire[1024] = {}, ifname[16] = {};
    // A reserved client's record is read without asking the reservations.
    EXPECT_EQ(DHCPExtractLeaseRecord(mac, ip, host, expire, ifname,
                                     "0 aa:bb:cc:dd:ee:ff 192.168.1.5 eth0\n"),
              0);
    EXPECT_STREQ(mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_STREQ(ip, "192.168.1.5");
    EXPECT_STREQ(host, "");
    EXPECT_STREQ(ifname, "eth0");
    EXPECT_STREQ(expire, "expired");
    const std::string later = Ago(-(2 * 86400 + 3 * 3600 + 4 * 60 + 30));
    EXPECT_EQ(DHCPExtractLeaseRecord(mac, ip, host, expire, ifname,
                                     (later + " aa 192.168.1.5 h eth1").c_str()),
              0);
    EXPECT_STREQ(expire, "2,3,4");
    EXPECT_TRUE(logLines().empty());

    EXPECT_EQ(DHCPExtractLeaseRecord(mac, ip, host, nullptr, ifname, "0 a b c d"), -1);
    EXPECT_EQ(DHCPExtractLeaseRecord(nullptr, ip, host, expire, ifname, "0 a b c d"), -1);
    EXPECT_EQ(DHCPExtractLeaseRecord(mac, nullptr, host, expire, ifname, "0 a b c d"), -1);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"dhcp_lease:N szExpireTime is null",
                                                    "dhcp_lease:N szMac is null",
                                                    "dhcp_lease:N szIP is null"}));
}

}  // namespace
}  // namespace varo::test
