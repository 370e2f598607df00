// Writes of the lease log: the refresh, the expiry pass and the client list write the log
// only when they change it. A pass that leaves it byte for byte as it was keeps its inode
// and its modification time, and makes no file in its directory (no temporary: the
// directory's modification time stays); a renewed or an expired lease is written as
// before.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "dhcp_base.h"
#include "fixture.h"
#include "varodhcp.h"

namespace varo::test {
namespace {

constexpr char kDir[] = "/etc/dhcpd";
constexpr char kLog[] = "/etc/dhcpd/dhcpd-leases.log";
constexpr char kDnsmasq[] = "/etc/dhcpd/dhcpd.conf.leases";
constexpr char kStatic[] = "/etc/dhcpd/dhcpdStatic.ori";

std::string In(long seconds) { return std::to_string(time(nullptr) + seconds); }

// What a write of the log changes: its inode (an atomic replace), its modification time
// (a write in place) and its directory's (a file made or removed beside it).
struct Stamp {
    ino_t inode = 0;
    timespec logTime{};
    timespec dirTime{};
    bool operator==(const Stamp& o) const {
        return inode == o.inode && logTime.tv_sec == o.logTime.tv_sec &&
               logTime.tv_nsec == o.logTime.tv_nsec && dirTime.tv_sec == o.dirTime.tv_sec &&
               dirTime.tv_nsec == o.dirTime.tv_nsec;
    }
};

class LeaseWritesTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        root.MkDir(kDir);
        root.MkDir("/tmp");
        writeFile("/etc/dhcpd/dhcpd.info", "enable=\"yes\"\n");
        writeFile(kStatic, "dhcp-host=aa:bb:cc:dd:ee:09,r,192.168.1.9,86400\n");
    }

    // Sets the log's and its directory's times a day back, so that any write moves them
    // whatever the file system's time resolution, and returns the stamp.
    Stamp Backdate() const {
        const timespec old[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path(kLog).c_str(), old, 0), 0);
        EXPECT_EQ(utimensat(AT_FDCWD, path(kDir).c_str(), old, 0), 0);
        return Now();
    }
    Stamp Now() const {
        struct stat log {};
        struct stat dir {};
        EXPECT_EQ(stat(path(kLog).c_str(), &log), 0);
        EXPECT_EQ(stat(path(kDir).c_str(), &dir), 0);
        return {log.st_ino, log.st_mtim, dir.st_mtim};
    }
};

int List() {
    const Json::Value answer = CallHandler(&DHCPGetClientList<LeaseV4V6>, R"({"ifname":"all"})");
    return answer["success"].asBool() ? 0 : -1;
}

TEST_F(LeaseWritesTest, PassesWriteTheLogOnlyWhenTheyChangeIt) {
    const std::string end = In(86400);
    const std::string renewedEnd = In(2 * 86400);
    const std::string endedEnd = In(-7200);
    // A log as a refresh leaves it: one record per address, in byte order, five fields.
    const std::string live = end + " aa:bb:cc:dd:ee:01 192.168.1.1 a eth0\n";
    const std::string other = end + " aa:bb:cc:dd:ee:02 192.168.1.2  eth1\n";
    const std::string reserved = "0 aa:bb:cc:dd:ee:09 192.168.1.9 r eth0\n";
    const std::string ended = endedEnd + " aa:bb:cc:dd:ee:03 192.168.1.3 c eth0\n";
    const std::string dnsmasq =
        end + " aa:bb:cc:dd:ee:01 192.168.1.1 a *\n" + end + " aa:bb:cc:dd:ee:02 192.168.1.2 * *\n";
    struct Change {
        const char* name;
        std::string log;
        std::string dnsmasq;
    };
    const Change unchanged{"unchanged", live + other + reserved, dnsmasq};
    const Change renewed{"renewed", live + other + reserved,
                         renewedEnd + " aa:bb:cc:dd:ee:01 192.168.1.1 a *\n" + end +
                             " aa:bb:cc:dd:ee:02 192.168.1.2 * *\n"};
    const Change expired{"expired", live + other + ended + reserved,
                         dnsmasq + endedEnd + " aa:bb:cc:dd:ee:03 192.168.1.3 c *\n"};
    const std::string renewedLog =
        renewedEnd + " aa:bb:cc:dd:ee:01 192.168.1.1 a eth0\n" + other + reserved;
    const std::string prunedLog = live + other + reserved;
    struct Case {
        const char* pass;
        std::function<int()> run;
        const Change& change;
        std::string expectedLog;  // empty: the log as it was, not written
    };
    const auto refresh = [] { return VARODHCPUpdateLease(); };
    const auto prune = [] { return VARODHCPRemoveExpiredLease(); };
    const Case cases[] = {
        {"refresh", refresh, unchanged, ""},
        {"refresh", refresh, renewed, renewedLog},
        {"refresh", refresh, expired, ""},  // the refresh alone prunes nothing
        {"expiry pass", prune, unchanged, ""},
        {"expiry pass", prune, renewed, ""},  // dnsmasq's file is not its concern
        {"expiry pass", prune, expired, prunedLog},
        {"list", List, unchanged, ""},
        {"list", List, renewed, renewedLog},
        {"list", List, expired, prunedLog},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pass) + ", " + c.change.name);
        ClearLog();
        writeFile(kLog, c.change.log);
        writeFile(kDnsmasq, c.change.dnsmasq);
        const Stamp before = Backdate();
        ASSERT_EQ(c.run(), 0);
        EXPECT_TRUE(logLines().empty());
        if (c.expectedLog.empty()) {
            EXPECT_TRUE(Now() == before);
            EXPECT_EQ(readFile(kLog), c.change.log);
            // And so on, list after list.
            ASSERT_EQ(c.run(), 0);
            EXPECT_TRUE(Now() == before);
        } else {
            EXPECT_FALSE(Now() == before);
            EXPECT_EQ(readFile(kLog), c.expectedLog);
            // The written log is the one that needs no writing next time.
            const Stamp written = Backdate();
            ASSERT_EQ(c.run(), 0);
            EXPECT_TRUE(Now() == written);
        }
        EXPECT_EQ(DirEntries(path(kDir)),
                  (std::vector<std::string>{"dhcpd-leases.log", "dhcpd.conf.leases", "dhcpd.info",
                                            "dhcpdStatic.ori"}));
    }
}

}  // namespace
}  // namespace varo::test
