// The lease log: its refresh from dnsmasq's lease file (records, order, damaged lines,
// failures, a write that fails halfway), the record reader and the remaining-time text.
#include <limits.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "varodhcp.h"

namespace varo::test {
namespace {

// The paths are given as the daemon knows them; path() turns one into its place under the test's
// root. Messages carry the plain form, so the expected texts below hold "/etc/dhcpd/..." whatever
// the root is.
constexpr char kLog[] = "/etc/dhcpd/dhcpd-leases.log";
constexpr char kDnsmasq[] = "/etc/dhcpd/dhcpd.conf.leases";
constexpr char kStatic[] = "/etc/dhcpd/dhcpdStatic.ori";

class LeaseLogTest : public RootTest {};

// Each case gives both input files and what one refresh must leave: the log's whole text, and the
// messages in order. The log decides which leases exist, while dnsmasq's file can change their
// expiry but adds no record.
TEST_F(LeaseLogTest, RefreshRewritesRecords) {
    struct Case {
        const char* name;
        std::string log;
        std::string dnsmasq;
        std::string expectedLog;
        std::vector<std::string> expectedLines;
    };
    const std::string longHost(1100, 'h');
    const Case cases[] = {
        {"expiry taken from dnsmasq",
         "1000 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth0\n",
         "4600 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 01:aa:bb:cc:dd:ee:ff\n",
         "4600 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth0\n",
         {}},
        {"four fields become five",
         "1000 aa:bb:cc:dd:ee:ff 192.168.1.20 eth0\n",
         "",
         "1000 aa:bb:cc:dd:ee:ff 192.168.1.20  eth0\n",
         {}},
        {"unknown address adds nothing, unlisted one keeps its expiry",
         "1000 aa:bb:cc:dd:ee:01 192.168.1.21 h eth0\n",
         "9999 aa:bb:cc:dd:ee:02 192.168.1.22 * *\n",
         "1000 aa:bb:cc:dd:ee:01 192.168.1.21 h eth0\n",
         {}},
        {"later record of an address wins; order is byte-wise",
         "1 aa:bb:cc:dd:ee:01 192.168.1.20 old eth0\n"
         "2 aa:bb:cc:dd:ee:02 192.168.1.100 b eth0\n"
         "3 aa:bb:cc:dd:ee:03 192.168.1.20 new eth0\n",
         "",
         "2 aa:bb:cc:dd:ee:02 192.168.1.100 b eth0\n"
         "3 aa:bb:cc:dd:ee:03 192.168.1.20 new eth0\n",
         {}},
        {"last dnsmasq line of an address decides; IPv6 alike",
         "1 00:01:00:01:aa fd00::20 printer eth0\n",
         "duid 00:01:00:01:ff\n"
         "5 1234 fd00::20 printer 00:01:00:01:aa\n"
         "7 1234 fd00::20 printer 00:01:00:01:aa\n",
         "7 00:01:00:01:aa fd00::20 printer eth0\n",
         {}},
        {"duid line counts as line 1",
         "1 aa:bb:cc:dd:ee:ff 192.168.1.20 h eth0\n",
         "duid 00:01:00:01:ff\n"
         "bad line\n",
         "1 aa:bb:cc:dd:ee:ff 192.168.1.20 h eth0\n",
         {"varodhcp_update_lease:N Spliting failed on /etc/dhcpd/dhcpd.conf.leases line 2, "
          "skip [buf=bad line]"}},
        {"damaged lines are dropped without erasing a valid record",
         "1 aa:bb:cc:dd:ee:ff 192.168.1.20 h eth0\n"
         "2 aa:bb:cc:dd:ee:ff 192.168.1.20\n"
         "3 aa:bb:cc:dd:ee:ff 192.168.1.20 h eth0 extra\n"
         "4 aa:bb:cc:dd:ee:ff\n"
         "\n",
         "", "1 aa:bb:cc:dd:ee:ff 192.168.1.20 h eth0\n",
         std::vector<std::string>(4, "varodhcp_update_lease:N FILE dhcpd-lease.log be destroied.")},
        {"a last line without line feed gets one",
         "1 aa:bb:cc:dd:ee:02 192.168.1.22 b eth0\n"
         "1 aa:bb:cc:dd:ee:01 192.168.1.21 a eth0",
         "",
         "1 aa:bb:cc:dd:ee:01 192.168.1.21 a eth0\n"
         "1 aa:bb:cc:dd:ee:02 192.168.1.22 b eth0\n",
         {}},
        {"an overlong record is cut and ends its line",
         "1 aa:bb:cc:dd:ee:01 192.168.1.21 " + longHost +
             " eth0\n"
             "1 aa:bb:cc:dd:ee:02 192.168.1.22 b eth0\n",
         "",
         "1 aa:bb:cc:dd:ee:01 192.168.1.21 " + longHost.substr(0, 1022 - 33) + "\n" +
             "1 aa:bb:cc:dd:ee:02 192.168.1.22 b eth0\n",
         {}},
        {"an expiry that is no number reads as 0",
         "soon aa:bb:cc:dd:ee:ff 192.168.1.20 h eth0\n",
         "",
         "0 aa:bb:cc:dd:ee:ff 192.168.1.20 h eth0\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Messages pile up across cases in one test, so without this a case would also see those
        // of the cases before it.
        ClearLog();
        writeFile(kLog, c.log);
        writeFile(kDnsmasq, c.dnsmasq);
        // Damaged lines in either file are reported but do not fail the refresh, so 0 is expected
        // in all the cases.
        EXPECT_EQ(VARODHCPUpdateLease(), 0);
        // Comparing the whole text also checks the record order, the double blank of an empty host
        // name and the final line feed.
        EXPECT_EQ(readFile(kLog), c.expectedLog);
        EXPECT_EQ(logLines(), c.expectedLines);
    }
}

TEST_F(LeaseLogTest, RefreshWarningIsLoggedAsWarning) {
    writeFile(kLog, "");
    // Three fields are too few for a dnsmasq lease line, which gives exactly one message whose
    // priority can be checked.
    writeFile(kDnsmasq, "1 2 3\n");
    EXPECT_EQ(VARODHCPUpdateLease(), 0);
    const std::vector<LogLine> log = CapturedLog();
    // An assertion that stops the test, because log[0] is read next and an empty list has no such
    // element.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].priority, LOG_WARNING);
}

TEST_F(LeaseLogTest, RefreshFileCases) {
    // No dnsmasq lease file: fails before the log is even created.
    root.MkDir("/etc/dhcpd");
    EXPECT_EQ(VARODHCPUpdateLease(), -1);
    EXPECT_FALSE(exists(kLog));
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "varodhcp_update_lease:N Can not open original DHCP lease file"});

    // No log but a dnsmasq lease file: the log is created and stays empty.
    ClearLog();
    // The log holds no record of this address, so the lease is not taken over and the new log
    // stays empty.
    writeFile(kDnsmasq, "9999 aa:bb:cc:dd:ee:ff 192.168.1.20 h *\n");
    EXPECT_EQ(VARODHCPUpdateLease(), 0);
    EXPECT_EQ(readFile(kLog), "");
    EXPECT_TRUE(logLines().empty());
}

// A log that cannot be created or loaded fails the refresh with the load's messages and
// leaves the log (and what stands in its place) as it was.
TEST_F(LeaseLogTest, RefreshFailsWhenTheLogCannotBeCreatedOrLoaded) {
    // The dnsmasq file has to be readable here. Without it the refresh would already fail with
    // "Can not open original DHCP lease file" and not get as far as the log.
    writeFile(kDnsmasq, "9999 aa:bb:cc:dd:ee:ff 192.168.1.20 h *\n");
    // A link into a missing directory: the log does not exist and cannot be made.
    ASSERT_EQ(symlink("missing/dir/log", path(kLog).c_str()), 0);
    EXPECT_EQ(VARODHCPUpdateLease(), -1);
    EXPECT_EQ(logLines(), std::vector<std::string>{"varodhcp_update_lease:N Failed to touch file "
                                                   "/etc/dhcpd/dhcpd-leases.log"});

    // A directory in its place opens but cannot be read.
    root.Remove(kLog);
    root.MkDir(kLog);
    // Drops the message of the failed creation above, so that the next comparison sees just the
    // messages of the failed read.
    ClearLog();
    EXPECT_EQ(VARODHCPUpdateLease(), -1);
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{
                  "varodhcp_update_lease:N Failed to read /etc/dhcpd/dhcpd-leases.log",
                  "varodhcp_update_lease:N Failed to parse lease /etc/dhcpd/dhcpd-leases.log"}));
    // The directory is still there and nothing was written into it.
    EXPECT_EQ(DirEntries(path(kLog)), std::vector<std::string>{});
}

// Runs in a child: a refresh with writes limited to 512 bytes must fail as a failed save.
int RefreshUnderFileSizeLimit() {
    // The limit has to stand before the refresh starts and stays in force until the function
    // returns.
    FileSizeLimit limit(512);
    ClearLog();
    const int rc = VARODHCPUpdateLease();
    // A write that breaks off is reported by these two texts in this order. The load's "Failed to
    // read" and "Failed to parse lease" must not appear, which shows that the refresh got past
    // loading.
    const std::vector<std::string> expected = {
        "varodhcp_update_lease:N Failed to open /etc/dhcpd/dhcpd-leases.log",
        "varodhcp_update_lease:N Failed to save lease to /etc/dhcpd/dhcpd-leases.log"};
    // A failed expectation inside the child would not reach the parent's test result, so the
    // outcome travels as an exit code: 0 when both the return value and the messages fit, 1
    // otherwise.
    return rc == -1 && LogLines() == expected ? 0 : 1;
}

// A refresh whose write fails halfway (file-size limit) leaves the old log whole and no
// temporary file behind.
TEST_F(LeaseLogTest, FailedWriteKeepsOldLog) {
    // Fifty records of 42 or 43 bytes make 2140 bytes, far beyond the 512 allowed, so the write is
    // cut off partway and not refused for lack of any room.
    std::string old;
    for (int i = 0; i < 50; ++i)
        old += "1000 aa:bb:cc:dd:ee:" + std::to_string(10 + i) + " 10.0.0." + std::to_string(i) +
               " host eth0\n";
    writeFile(kLog, old);
    // Gives the first record a new expiry, 5000 for 1000, so a log that had been rewritten could
    // not pass for the old one.
    writeFile(kDnsmasq, "5000 aa:bb:cc:dd:ee:10 10.0.0.0 host *\n");
    EXPECT_EXIT(_exit(RefreshUnderFileSizeLimit()), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(kLog), old);
    // The complete listing of the folder would show a temporary file under whatever name it had.
    EXPECT_EQ(DirEntries(path("/etc/dhcpd")),
              (std::vector<std::string>{"dhcpd-leases.log", "dhcpd.conf.leases"}));
}

TEST_F(LeaseLogTest, ReadClientListReadsBothForms) {
    // No reservation file is written, so no client is reserved and the expiry of 0 in the records
    // reads as "expired", not "unlimited".
    root.MkDir("/etc/dhcpd");
    struct Case {
        const char* name;
        std::string record;
        int rc;
        std::string identifier, ip, hostname, ifname;
    };
    const std::string longIp(60, '1');
    // The cuts follow the buffer sizes less the closing NUL: 45 characters for an address, 15 for
    // an interface. "abcdefghijklmn\tpq" is first cut to fourteen letters and the tab, then
    // trimming takes the tab. The address of 45 ones is no valid address, so that read fails
    // although its fields are filled.
    const Case cases[] = {
        {"five fields", "0 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth0\n", 0, "aa:bb:cc:dd:ee:ff",
         "192.168.1.20", "host1", "eth0"},
        {"five fields, empty host name", "0 aa:bb:cc:dd:ee:ff 192.168.1.20  eth0", 0,
         "aa:bb:cc:dd:ee:ff", "192.168.1.20", "", "eth0"},
        {"four fields", "0 aa:bb:cc:dd:ee:ff 192.168.1.20 eth0\n", 0, "aa:bb:cc:dd:ee:ff",
         "192.168.1.20", "", "eth0"},
        {"interface cut to 15, then trimmed", "0 aa 192.168.1.20 h abcdefghijklmn\tpq", 0, "aa",
         "192.168.1.20", "h", "abcdefghijklmn"},
        // Not an address: the reservation test fails, and so does the read.
        {"missing fields read as empty", "0 aa", -1, "aa", "", "", ""},
        {"address cut to 45", "0 aa " + longIp + " h eth0", -1, "aa", longIp.substr(0, 45), "h",
         "eth0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from "x" tells a field that was set to empty from one that was left alone.
        char identifier[1024] = "x", ip[46] = "x", hostname[1024] = "x", expire[1024] = "x",
             ifname[16] = "x";
        EXPECT_EQ(readClientList(identifier, ip, hostname, expire, ifname, c.record.c_str()), c.rc);
        EXPECT_EQ(identifier, c.identifier);
        EXPECT_EQ(ip, c.ip);
        EXPECT_EQ(hostname, c.hostname);
        EXPECT_EQ(ifname, c.ifname);
        // The remaining time is written last and just on success; a failed reservation test leaves
        // the buffer as it was.
        EXPECT_STREQ(expire, c.rc == 0 ? "expired" : "x");
    }
}

TEST_F(LeaseLogTest, ExpireTimeText) {
    // One reservation by MAC address and one by client identifier. The file writes the latter with
    // "id:" and the IPv6 address in brackets, but callers pass both without these.
    writeFile(kStatic,
              "dhcp-host=aa:bb:cc:dd:ee:ff,laptop,192.168.1.20,86400\n"
              "dhcp-host=id:00:01:aa,printer,[fd00::20],86400\n");
    struct Case {
        const char* name;
        long offset;  // expiry minus now, seconds
        // When set, offset is the expiry itself and not a distance from now, which allows an
        // expiry of exactly 0.
        bool fromEpoch;
        const char* mac;
        const char* ip;
        const char* expected;
    };
    const long day = 86400, hour = 3600, minute = 60;
    const Case cases[] = {
        {"now is expired", 0, false, "aa:bb:cc:dd:ee:01", "192.168.1.21", "expired"},
        {"one day, hour, minute, second", day + hour + minute + 1 + 30, false, "aa:bb:cc:dd:ee:01",
         "192.168.1.21", "1,1,1"},
        {"seconds are dropped", 40, false, "aa:bb:cc:dd:ee:01", "192.168.1.21", "0,0,0"},
        {"reserved in the past", -day, false, "aa:bb:cc:dd:ee:ff", "192.168.1.20", "unlimited"},
        {"reserved IPv6", -day, false, "00:01:aa", "fd00::20", "unlimited"},
        {"reserved identifier, other address", 0, true, "aa:bb:cc:dd:ee:ff", "192.168.1.99",
         "expired"},
        {"expiry 0", 0, true, "aa:bb:cc:dd:ee:01", "192.168.1.21", "expired"},
        {"expiry 0, reserved", 0, true, "aa:bb:cc:dd:ee:ff", "192.168.1.20", "unlimited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char text[1024] = {};
        // The clock is read anew for each case, right before the call, so that time spent on
        // earlier cases does not eat into the offset.
        const time_t expiry = c.fromEpoch ? c.offset : time(nullptr) + c.offset;
        EXPECT_EQ(getExpireTime(text, expiry, c.mac, c.ip), 0);
        EXPECT_STREQ(text, c.expected);
    }
    EXPECT_TRUE(logLines().empty());

    // A failing call must leave the caller's text alone, which this content makes visible.
    char text[1024] = "untouched";
    EXPECT_EQ(getExpireTime(nullptr, 0, "aa", "192.168.1.1"), -1);
    EXPECT_EQ(getExpireTime(text, 0, nullptr, "192.168.1.1"), -1);
    EXPECT_EQ(getExpireTime(text, 0, "aa", nullptr), -1);
    // Here the promise is just a negative result, not -1 in particular.
    EXPECT_LT(getExpireTime(text, 0, "aa", "no address"), 0);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "varodhcp:N szExpireTime is null", "varodhcp:N szMac is null",
                              "varodhcp:N szIP is null", "varodhcp:N check reserved list fail"}));
}

// Extreme expiries must neither overflow nor read as remaining time.
TEST_F(LeaseLogTest, ExpireTimeExtremes) {
    root.MkDir("/etc/dhcpd");
    char text[1024] = {};
    // Subtracting the current time from LONG_MIN would overflow a signed long, so the outcome must
    // not depend on that difference.
    EXPECT_EQ(getExpireTime(text, LONG_MIN, "aa", "192.168.1.1"), 0);
    EXPECT_STREQ(text, "expired");
    // The text counts from the second of the call: either second around it may be that one.
    const auto textAt = [](time_t now) {
        // LONG_MAX minus a time after 1970 cannot overflow. The rest splits the seconds as the
        // tested function must: 90091 gives 1 day, then 3691 / 3600 = 1 hour, then 91 / 60 = 1
        // minute.
        const unsigned long long s = static_cast<unsigned long long>(LONG_MAX - now);
        return std::to_string(s / 86400) + "," + std::to_string((s % 86400) / 3600) + "," +
               std::to_string((s % 3600) / 60);
    };
    // The two clock readings must enclose the call, since the second it used is then one of them
    // or lies between.
    const time_t before = time(nullptr);
    EXPECT_EQ(getExpireTime(text, LONG_MAX, "aa", "192.168.1.1"), 0);
    const time_t after = time(nullptr);
    // One second can change the text: with 60 seconds left over the minutes read 1, a second later
    // 0.
    EXPECT_TRUE(text == textAt(before) || text == textAt(after))
        << text << " is neither " << textAt(before) << " nor " << textAt(after);
}

}  // namespace
}  // namespace varo::test
