// The host's device facts: manufacturer lookup from registry files, the kernel's neighbour
// table (in a network namespace of the test's own), the history store (bounds, persistence,
// a kill in the middle of writes) and the lease follower's events from a lease log that grows
// and is replaced as the recorder and the client list do it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <thread>

#include "device_facts.h"
#include "device_history.h"
#include "fixture.h"
#include "http_engine.h"
#include "lease_events.h"
#include "lease_follower.h"
#include "metrics.h"
#include "neighbours.h"
#include "routes.h"
#include "text_checks.h"
#include "vendors.h"

namespace varo::host {
namespace {

using test::RootTest;

void WriteReal(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// ---- manufacturers --------------------------------------------------------------------

class VendorTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        dir = root.dir() + "/ieee";
        mkdir(dir.c_str(), 0755);
        WriteReal(dir + "/oui.csv",
                  "Registry,Assignment,Organization Name,Organization Address\n"
                  "MA-L,00163E,Xensource Inc.,street\r\n"
                  "MA-L,F4F5D8,\"Google, Inc.\",\"1600 \"\"A\"\" Pkwy\"\n"
                  "MA-L,70B3D5,IEEE Registration Authority,somewhere\n");
        WriteReal(dir + "/mam.csv", "MA-M,F4F5D89,Carved Out Ltd,x\n");
        WriteReal(dir + "/oui36.csv", "MA-S,70B3D5123,Tiny Block GmbH,y\n");
        index = VendorIndex::Load(dir);
    }
    std::string dir;
    VendorIndex index;
};

TEST_F(VendorTest, LongestPrefixNamesTheHolderAndPrivateAddressesHaveNone) {
    struct Case {
        const char* identifier;
        VendorKind kind;
        const char* name;
    } cases[] = {
        {"00:16:3e:12:34:56", VendorKind::kKnown, "Xensource Inc."},
        {"00-16-3E-12-34-56", VendorKind::kKnown, "Xensource Inc."},
        {"f4:f5:d8:01:02:03", VendorKind::kKnown, "Google, Inc."},     // quoted name with a comma
        {"f4:f5:d8:91:02:03", VendorKind::kKnown, "Carved Out Ltd"},   // 28-bit block inside it
        {"70:b3:d5:12:3f:ff", VendorKind::kKnown, "Tiny Block GmbH"},  // 36-bit block
        {"70:b3:d5:12:40:00", VendorKind::kKnown, "IEEE Registration Authority"},
        {"02:16:3e:12:34:56", VendorKind::kPrivate, ""},  // locally administered
        {"da:a1:19:00:00:01", VendorKind::kPrivate, ""},  // a randomised Wi-Fi address
        {"01:00:5e:00:00:01", VendorKind::kUnknown, ""},  // a group address is no device
        {"00:11:22:33:44:55", VendorKind::kUnknown, ""},  // not in the registry
        // DHCPv6 identifiers: DUID-LLT and DUID-LL of Ethernet carry the MAC address.
        {"00:01:00:01:2b:3c:4d:5e:00:16:3e:aa:bb:cc", VendorKind::kKnown, "Xensource Inc."},
        {"00:03:00:01:f4:f5:d8:01:02:03", VendorKind::kKnown, "Google, Inc."},
        {"00:02:00:00:ab:11:01:02:03:04", VendorKind::kUnknown, ""},  // DUID-EN: no MAC
        // dnsmasq's form of hardware type 6: the MAC after the type decides.
        {"06-02:11:22:33:55:04", VendorKind::kPrivate, ""},
        {"06-00:16:3e:12:34:56", VendorKind::kKnown, "Xensource Inc."},
        {"20-00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee", VendorKind::kUnknown, ""},
        {"06:02:11:22:33:55:04", VendorKind::kUnknown, ""},  // a client id, no dash form
        {"00:16:3e:12:34", VendorKind::kUnknown, ""},
        {"00:16:3e:12:34:5g", VendorKind::kUnknown, ""},
        {"", VendorKind::kUnknown, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        const Vendor v = index.Lookup(c.identifier);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(std::string(v.name), c.name);
    }
    EXPECT_EQ(index.size(), 5u);
}

TEST(VendorRegistryTest, TheInstalledRegistryLoadsWhole) {
    if (access((std::string(kIeeeDataDir) + "/oui.csv").c_str(), R_OK) != 0)
        GTEST_SKIP() << "needs Debian's ieee-data";
    const VendorIndex index = VendorIndex::Load();
    EXPECT_GT(index.size(), 30000u);
}

// ---- neighbour table ------------------------------------------------------------------

TEST(NeighbourTest, ReadsStatesOfBothFamiliesInANamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        // A namespace of the child's own: the neighbour entries exist only there.
        if (unshare(CLONE_NEWNET) != 0) _exit(2);
        const int set = system(
            "ip link add d0 type veth peer name d1 && ip link set d1 up && ip link set d0 up && ip "
            "addr add 192.0.2.1/24 dev d0 && "
            "ip -6 addr add 2001:db8::1/64 dev d0 nodad && "
            "ip neigh add 192.0.2.5 lladdr 00:16:3e:00:00:05 dev d0 nud reachable && "
            "ip neigh add 192.0.2.6 lladdr 00:16:3e:00:00:06 dev d0 nud stale && "
            "ip neigh add 192.0.2.7 dev d0 nud failed 2>/dev/null; "
            "ip neigh add 2001:db8::5 lladdr 00:16:3e:00:00:15 dev d0 nud permanent");
        if (set != 0) _exit(3);
        const NeighbourTable table = NeighbourTable::Read();
        std::string out;
        for (const char* a : {"192.0.2.5", "192.0.2.6", "192.0.2.7", "192.0.2.8", "2001:db8::5"}) {
            const Neighbour n = table.Find("d0", a);
            out += std::string(a) + "=" + PresenceName(n.presence) + (n.mac ? "+mac" : "") + " ";
        }
        out +=
            table.Find("lo", "192.0.2.5").presence == Presence::kOffline ? "other-if-offline" : "";
        (void)!write(pipeFds[1], out.data(), out.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(out,
              "192.0.2.5=online+mac 192.0.2.6=idle+mac 192.0.2.7=offline 192.0.2.8=offline "
              "2001:db8::5=online+mac other-if-offline");
}

// ---- history store --------------------------------------------------------------------

class HistoryTest : public RootTest {
protected:
    std::unique_ptr<DeviceHistory> Open(DeviceHistoryLimits limits = {}) {
        std::string error;
        auto history = DeviceHistory::Open(file, limits, error);
        EXPECT_TRUE(history) << error;
        return history;
    }
    std::string file = root.dir() + "/history.sqlite3";
};

TEST_F(HistoryTest, KeepsFirstAndLastSeenAndWhatEachDeviceHeld) {
    {
        auto h = Open();
        ASSERT_TRUE(h->Record(
            {{"aa:01", "10.0.0.5", "tv", "eth0", 1000}, {"aa:02", "10.0.0.6", "", "eth0", 1100}},
            {}));
        ASSERT_TRUE(h->Record(
            {{"aa:01", "10.0.0.9", "tv", "eth0", 5000},
             {"aa:01", "10.0.0.5", "tv", "eth0", 900}},  // late report of an older sighting
            {{"eth0", 4, 960, 3, 100}}));
    }
    auto h = Open();  // reopened: all of it is on disk
    const auto device = h->Device("aa:01");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->firstSeen, 900);
    EXPECT_EQ(device->lastSeen, 5000);
    const auto holdings = h->Holdings("aa:01");
    ASSERT_EQ(holdings.size(), 2u);
    EXPECT_EQ(holdings[0].address, "10.0.0.9");
    EXPECT_EQ(holdings[1].address, "10.0.0.5");
    EXPECT_EQ(holdings[1].firstSeen, 900);
    EXPECT_EQ(holdings[1].lastSeen, 1000);
    EXPECT_EQ(h->Devices().size(), 2u);
    const auto samples = h->Samples("eth0", 4, 0);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].used, 3u);
    EXPECT_TRUE(h->Samples("eth0", 6, 0).empty());
    ASSERT_TRUE(h->Forget("aa:01"));
    EXPECT_FALSE(h->Device("aa:01"));
    EXPECT_TRUE(h->Holdings("aa:01").empty());
}

TEST_F(HistoryTest, PruneAppliesAgeSizeAndPerDeviceBounds) {
    DeviceHistoryLimits limits;
    limits.maxDevices = 3;
    limits.maxAgeSeconds = 1000;
    limits.sampleAgeSeconds = 100;
    limits.maxHoldingsPerDevice = 2;
    auto h = Open(limits);
    std::vector<LeaseSighting> sightings;
    for (int i = 0; i < 5; ++i)
        sightings.push_back(
            {"dev" + std::to_string(i), "10.0.0." + std::to_string(i), "", "eth0", 9000 + i * 100});
    sightings.push_back({"dev4", "10.0.1.1", "", "eth0", 9401});
    sightings.push_back({"dev4", "10.0.1.2", "", "eth0", 9402});
    sightings.push_back({"old", "10.0.9.9", "", "eth0", 100});
    ASSERT_TRUE(h->Record(sightings, {{"eth0", 4, 9850, 1, 10}, {"eth0", 4, 9950, 1, 10}}));
    ASSERT_TRUE(h->Prune(10000));
    std::vector<std::string> kept;
    for (const auto& d : h->Devices()) kept.push_back(d.identifier);
    // "old" is past the age bound; of the rest the three seen most recently stay.
    EXPECT_EQ(kept, (std::vector<std::string>{"dev2", "dev3", "dev4"}));
    const auto holdings = h->Holdings("dev4");
    ASSERT_EQ(holdings.size(), 2u);
    EXPECT_EQ(holdings[0].address, "10.0.1.2");
    EXPECT_EQ(holdings[1].address, "10.0.1.1");
    EXPECT_TRUE(h->Holdings("dev0").empty());
    EXPECT_EQ(h->Samples("eth0", 4, 0).size(), 1u);
}

TEST_F(HistoryTest, RefusesAFileThatIsNoStore) {
    WriteReal(file, std::string(4096, 'x'));
    std::string error;
    EXPECT_FALSE(DeviceHistory::Open(file, {}, error));
    EXPECT_FALSE(error.empty());
}

// A writer killed at random moments leaves a store that opens, passes SQLite's own check and
// holds every batch it committed before the one in progress.
TEST_F(HistoryTest, SurvivesAKillDuringWrites) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The writer says on a pipe when its first batch is committed: the kill comes while
        // it writes, however long a loaded machine takes to open the store.
        int firstBatch[2];
        ASSERT_EQ(pipe(firstBatch), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(firstBatch[0]);
            std::string error;
            auto h = DeviceHistory::Open(file, {}, error);
            if (!h) _exit(2);
            for (int batch = 0;; ++batch) {
                std::vector<LeaseSighting> sightings;
                for (int i = 0; i < 200; ++i)
                    sightings.push_back(
                        {"r" + std::to_string(round) + "-" + std::to_string(batch),
                         "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), "host",
                         "eth0", batch});
                if (!h->Record(sightings, {})) _exit(3);
                // Tell the parent how many batches are committed.
                (void)h->SetSetting("committed-" + std::to_string(round),
                                    std::to_string(batch + 1));
                if (batch == 0) {
                    (void)!write(firstBatch[1], "1", 1);
                    close(firstBatch[1]);
                }
            }
        }
        close(firstBatch[1]);
        pollfd committedOne{firstBatch[0], POLLIN, 0};
        const bool told = poll(&committedOne, 1, 60000) == 1;
        close(firstBatch[0]);
        if (told) std::this_thread::sleep_for(std::chrono::milliseconds(50 + round * 70));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        ASSERT_TRUE(told) << "the writer committed no batch within 60 s";

        std::string error;
        auto h = DeviceHistory::Open(file, {}, error);
        ASSERT_TRUE(h) << error;
        const auto committed = h->Setting("committed-" + std::to_string(round));
        ASSERT_TRUE(committed);
        const int batches = std::stoi(*committed);
        EXPECT_GT(batches, 0);
        size_t devices = 0;
        for (const auto& d : h->Devices())
            if (d.identifier.rfind("r" + std::to_string(round) + "-", 0) == 0) ++devices;
        // The batch in progress may or may not have committed before its setting was written.
        EXPECT_TRUE(devices == static_cast<size_t>(batches) ||
                    devices == static_cast<size_t>(batches) + 1)
            << devices << " devices, " << batches << " batches";
        EXPECT_EQ(h->Holdings("r" + std::to_string(round) + "-0").size(),
                  64u);  // the per-device cap on reads
    }
    // SQLite's own consistency check, on the file as the kills left it.
    const test::ProgramRun check = test::RunProgram({"sqlite3", file, "PRAGMA integrity_check"});
    if (check.status != -1) {
        EXPECT_EQ(check.out, "ok\n") << check.err;
    }
}

// ---- event log ------------------------------------------------------------------------

TEST(LeaseEventLogTest, ResumesAfterAnIdAndSaysWhenEventsWereMissed) {
    LeaseEventLog log(100);
    bool missed = true;
    EXPECT_TRUE(log.Since(100, std::chrono::milliseconds(0), missed).empty());
    EXPECT_FALSE(missed);
    for (int i = 0; i < 3; ++i) log.Publish("added", std::to_string(i));
    auto after = log.Since(101, std::chrono::milliseconds(0), missed);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].id, 102u);
    EXPECT_EQ(after[1].data, "2");
    EXPECT_FALSE(missed);
    log.Since(5, std::chrono::milliseconds(0), missed);  // an id of an earlier run
    EXPECT_TRUE(missed);
    log.Since(500, std::chrono::milliseconds(0), missed);  // an id this run never gave
    EXPECT_TRUE(missed);
    for (size_t i = 0; i < LeaseEventLog::kCapacity; ++i) log.Publish("renewed", "{}");
    log.Since(103, std::chrono::milliseconds(0), missed);
    EXPECT_FALSE(missed);  // 104 is the oldest kept
    log.Since(102, std::chrono::milliseconds(0), missed);
    EXPECT_TRUE(missed);  // 103 was pushed out of the kept events
    // A waiting reader wakes for a new event. The id is taken before the publisher starts,
    // so a publisher that runs first is still an event after it.
    const uint64_t last = log.LastId();
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log.Publish("removed", "x");
    });
    after = log.Since(last, std::chrono::seconds(30), missed);
    later.join();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].type, "removed");
}

// ---- lease follower -------------------------------------------------------------------

class FollowerTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        root.MkDir("/etc/dhcpd");
    }
    void Append(const std::string& lines) {
        std::ofstream(path(kLog), std::ios::app | std::ios::binary) << lines;
    }
    // The client list's way: a new file renamed over the log.
    void Replace(const std::string& content) {
        const std::string tmp = path("/etc/dhcpd/.dhcpd-leases.log.x");
        WriteReal(tmp, content);
        ASSERT_EQ(rename(tmp.c_str(), path(kLog).c_str()), 0);
    }
    std::vector<std::string> Events() {
        bool missed = false;
        std::vector<std::string> out;
        for (const LeaseEvent& e : events.Since(seen, std::chrono::milliseconds(0), missed)) {
            const Json::Value v = test::ParseJson(e.data);
            out.push_back(e.type + " " + v["address"].asString() + " " +
                          v["identifier"].asString() + " " + v["hostname"].asString() + " " +
                          std::to_string(v["expiry"].asInt64()));
            seen = e.id;
        }
        return out;
    }
    std::unique_ptr<DeviceHistory> OpenHistory() {
        std::string error;
        return DeviceHistory::Open(root.dir() + "/h.sqlite3", {}, error);
    }

    static constexpr char kLog[] = "/etc/dhcpd/dhcpd-leases.log";
    LeaseEventLog events;
    uint64_t seen = 0;
    int64_t now = 5000;
    std::function<int64_t()> clock = [this] { return now; };
};

TEST_F(FollowerTest, AppendsAndRewritesBecomeEventsInProportionToTheChange) {
    Append("9000 aa:01 10.0.0.5 tv eth0\n9000 aa:02 10.0.0.6  eth0\n");
    auto history = OpenHistory();
    LeaseFollower follower(events, history.get(), nullptr, clock);
    EXPECT_EQ(follower.Poll(), 0u);  // the first read is the state the page fetches itself
    EXPECT_EQ(follower.Leases().size(), 2u);
    EXPECT_TRUE(history->Device("aa:01"));

    Append(
        "9100 aa:03 10.0.0.7 phone eth0\n9200 aa:01 10.0.0.5 tv-room eth0\n9300 aa:04 10.0.0.8 ha");
    EXPECT_EQ(follower.Poll(), 2u);  // the torn last record waits for its line feed
    EXPECT_EQ(Events(), (std::vector<std::string>{"added 10.0.0.7 aa:03 phone 9100",
                                                  "changed 10.0.0.5 aa:01 tv-room 9200"}));
    Append("lf eth0\n");
    EXPECT_EQ(follower.Poll(), 1u);
    EXPECT_EQ(Events(), (std::vector<std::string>{"added 10.0.0.8 aa:04 half 9300"}));
    EXPECT_EQ(follower.Poll(), 0u);

    // The list's refresh: a later end time for one, another dropped, the rest as they were.
    Replace(
        "9200 aa:01 10.0.0.5 tv-room eth0\n9999 aa:02 10.0.0.6  eth0\n9300 aa:04 10.0.0.8 half "
        "eth0\n");
    EXPECT_EQ(follower.Poll(), 2u);
    EXPECT_EQ(Events(), (std::vector<std::string>{"renewed 10.0.0.6 aa:02  9999",
                                                  "removed 10.0.0.7 aa:03 phone 9100"}));
    // An address that ended and is handed out again is a new lease, not a change.
    now = 9500;
    Append("9800 aa:05 10.0.0.8 new eth0\n");
    EXPECT_EQ(follower.Poll(), 1u);
    EXPECT_EQ(Events(), (std::vector<std::string>{"added 10.0.0.8 aa:05 new 9800"}));
    ASSERT_TRUE(history->Device("aa:05"));
    EXPECT_EQ(history->Device("aa:05")->firstSeen, 9500);
}

// A renewal reaches dnsmasq's file first; the log hears of it at the next list.
TEST_F(FollowerTest, RenewalsComeFromDnsmasqsOwnFile) {
    Append("9000 aa:01 10.0.0.5 tv eth0\n9000 00:01:00:01:aa 2001:db8::5 pc eth0\n");
    LeaseFollower follower(events, nullptr, nullptr, clock);
    follower.Poll();
    writeFile("/etc/dhcpd/dhcpd.conf.leases",
              "9600 aa:01 10.0.0.5 tv 01:aa:01\n"
              "9000 aa:09 10.0.0.9 other *\n"  // no lease the log knows
              "duid 00:01:00:01:ff\n"
              "9700 1234 2001:db8::5 pc 00:01:00:01:aa\n"
              "9900 bb:02 10.0.0.5 * *\n");  // another client: the recorder says so
    EXPECT_EQ(follower.PollRenewals(), 2u);
    EXPECT_EQ(Events(), (std::vector<std::string>{"renewed 10.0.0.5 aa:01 tv 9600",
                                                  "renewed 2001:db8::5 00:01:00:01:aa pc 9700"}));
    EXPECT_EQ(follower.PollRenewals(), 0u);  // the file did not change
    // The list's refresh then writes the same end: nothing new.
    Replace("9600 aa:01 10.0.0.5 tv eth0\n9700 00:01:00:01:aa 2001:db8::5 pc eth0\n");
    EXPECT_EQ(follower.Poll(), 0u);
}

// A rename can bring back an inode number an earlier log had, and a file can be rewritten
// in place: a log that is longer but does not hold the bytes read before is read whole.
TEST_F(FollowerTest, ALogWithOtherBytesBeforeTheOffsetIsReadWhole) {
    Append("9000 aa:01 10.0.0.5 tv eth0\n");
    LeaseFollower follower(events, nullptr, nullptr, clock);
    follower.Poll();
    {
        // The same inode, longer, other content up to the old offset.
        std::ofstream rewrite(path(kLog), std::ios::binary | std::ios::trunc);
        rewrite << "9100 bb:02 10.0.0.6 pc eth0\n9000 aa:01 10.0.0.5 tv eth0\n";
    }
    EXPECT_EQ(follower.Poll(), 1u);
    EXPECT_EQ(Events(), (std::vector<std::string>{"added 10.0.0.6 bb:02 pc 9100"}));
}

TEST_F(FollowerTest, ARestartedHostHearsOfWhatWasAppendedWhileItWasDown) {
    auto history = OpenHistory();
    Append("9000 aa:01 10.0.0.5 tv eth0\n");
    {
        LeaseFollower follower(events, history.get(), nullptr, clock);
        follower.Poll();
        follower.Tick();  // saves the position
    }
    now = 6000;
    Append("9000 aa:02 10.0.0.6 pc eth0\n");
    LeaseFollower follower(events, history.get(), nullptr, clock);
    follower.Poll();
    EXPECT_EQ(history->Device("aa:01")->lastSeen, 5000);  // not seen again: it was read before
    EXPECT_EQ(history->Device("aa:02")->firstSeen, 6000);
}

// The samples take the lease model's "used" (leases and reservations inside the range) from
// the root's files, for the switched-on ranges only.
TEST_F(FollowerTest, SamplesCountWhatHoldsEachSwitchedOnRange) {
    now = time(nullptr);
    const std::string later = std::to_string(now + 3600);
    Append(later + " aa:01 10.0.0.5 a eth0\n" + later + " aa:02 10.0.0.50 b eth0\n" +
           "100 aa:03 10.0.0.6 c eth0\n" + later + " aa:04 10.0.0.7 d eth1\n" + later +
           " 00:01 2001:db8::10 e eth0\n");
    PoolSource source;
    source.serversOk = source.reservationsOk = true;
    source.ranges = {{"eth0", 4, "10.0.0.2", "10.0.0.20", true},
                     {"eth0", 6, "2001:db8::1", "2001:db8::ffff", true},
                     {"eth1", 6, "2001:db8::1", "2001:db9::", true},
                     {"eth2", 4, "10.0.2.2", "10.0.2.20", false}};
    source.context.serviceOn = true;
    source.context.reservations.Add("AA:09", "10.0.0.9");   // inside eth0's range
    source.context.reservations.Add("aa:03", "10.0.0.6");   // the ended lease is a reserved one
    source.context.reservations.Add("aa:10", "10.0.0.99");  // outside
    auto history = OpenHistory();
    LeaseFollower follower(
        events, history.get(),
        [&](int64_t at) {
            PoolSource copy = source;
            copy.context.now = at;
            return copy;
        },
        clock);
    follower.Tick();
    const auto v4 = history->Samples("eth0", 4, 0);
    ASSERT_EQ(v4.size(), 1u);
    // .5, the reserved client's .6 and the reservation .9; .50 and .99 are outside, .7 is
    // another interface's.
    EXPECT_EQ(v4[0].used, 3u);
    EXPECT_EQ(v4[0].size, 19u);
    EXPECT_EQ(v4[0].at, now - now % 60);
    const auto v6 = history->Samples("eth0", 6, 0);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].used, 1u);
    EXPECT_EQ(v6[0].size, 65535u);
    EXPECT_EQ(history->Samples("eth1", 6, 0)[0].size, UINT64_MAX);
    EXPECT_TRUE(history->Samples("eth2", 4, 0).empty());  // switched off: no chart

    // A module answer that failed gives no sample rather than a wrong one.
    now += 60;
    source.reservationsOk = false;
    follower.Tick();
    EXPECT_EQ(history->Samples("eth0", 4, 0).size(), 1u);
}

// The pool samples keep their pace on the monotonic clock: a step of the wall clock an hour
// back neither stops them (the next one comes one interval later, stamped with the new wall
// time) nor does a step forward hurry or skip one.
TEST_F(FollowerTest, SamplesKeepTheirPaceWhenTheWallClockSteps) {
    PoolSource source;
    source.serversOk = source.reservationsOk = true;
    source.ranges = {{"eth0", 4, "10.0.0.2", "10.0.0.20", true}};
    source.context.serviceOn = true;
    auto history = OpenHistory();
    const int64_t start = 1'800'000'000;  // a whole minute
    std::atomic<int64_t> wall{start};
    LeaseFollower follower(
        events, history.get(),
        [&](int64_t at) {
            PoolSource copy = source;
            copy.context.now = at;
            return copy;
        },
        [&] { return wall.load(); });
    follower.SetSampleInterval(std::chrono::milliseconds(100));
    std::atomic<bool> stop{false};
    std::thread running([&] { follower.Run(stop); });
    const auto stamps = [&] {
        std::vector<int64_t> at;
        for (const auto& sample : history->Samples("eth0", 4, 0)) at.push_back(sample.at);
        std::sort(at.begin(), at.end());
        return at;
    };
    const auto waitFor = [&](int64_t stamp) {
        for (int i = 0; i < 100; ++i) {
            const std::vector<int64_t> at = stamps();
            if (std::find(at.begin(), at.end(), stamp) != at.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    EXPECT_TRUE(waitFor(start));
    wall = start - 3600;
    EXPECT_TRUE(waitFor(start - 3600)) << "no sample after the clock stepped back";
    wall = start + 7200;
    EXPECT_TRUE(waitFor(start + 7200)) << "no sample after the clock stepped forward";
    stop = true;
    running.join();
    // Only the three wall times the samples were taken at: none stamped ahead of its time.
    EXPECT_EQ(stamps(), (std::vector<int64_t>{start - 3600, start, start + 7200}));
}

// The facts of the listed leases, with the follower's thread running and inotify telling it.
TEST_F(FollowerTest, FactsFollowTheLogLive) {
    Append("9999999999 00:16:3e:00:00:01 10.0.0.5 tv eth0\n");
    const std::string ieee = root.dir() + "/ieee";
    mkdir(ieee.c_str(), 0755);
    WriteReal(ieee + "/oui.csv", "MA-L,00163E,Xensource Inc.,x\n");
    DeviceFactsOptions options;
    options.historyPath = "/var/lib/history.sqlite3";
    options.ieeeDataDir = ieee;
    root.MkDir("/var/lib");
    std::string warning;
    DeviceFacts facts(options, warning);
    EXPECT_EQ(warning, "");
    Json::Value devices = test::ParseJson(facts.DevicesJson())["devices"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["vendor"].asString(), "Xensource Inc.");
    EXPECT_EQ(devices[0]["presence"].asString(), "offline");
    EXPECT_TRUE(devices[0]["first_seen"].isInt64());
    EXPECT_EQ(devices[0]["address_since"], devices[0]["first_seen"]);

    const uint64_t last = facts.events().LastId();
    Append("9999999999 02:00:00:00:00:02 10.0.0.6 phone eth0\n");
    bool missed = false;
    const auto got = facts.events().Since(last, std::chrono::seconds(30), missed);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "added");
    devices = test::ParseJson(facts.DevicesJson())["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices[1]["private_address"].asBool());
    EXPECT_TRUE(devices[1]["vendor"].isNull());
    const Json::Value device = facts.Device("02:00:00:00:00:02");
    ASSERT_TRUE(device.isObject());
    EXPECT_EQ(device["holdings"][0]["hostname"].asString(), "phone");

    // A configuration file written in the folder is one "config" event.
    const uint64_t before = facts.events().LastId();
    writeFile("/etc/dhcpd/wpad-eth0.info", "enable=\"yes\"\n");
    const auto config = facts.events().Since(before, std::chrono::seconds(30), missed);
    ASSERT_FALSE(config.empty());
    EXPECT_EQ(config[0].type, "config");
}

// The routes of a module without API rows: the facts' paths never reach the module.
const Module& ModuleWithoutRows() {
    static const APITableEntry kNoRows[1] = {};
    static Module module;
    module.UseTable(kNoRows);
    return module;
}

// A log a crash left with a zero-filled block, a record of six fields and one of three:
// the module's reader takes none of them, and neither do the facts; a host name that is not
// UTF-8 is made so before it reaches an answer or the history.
TEST_F(FollowerTest, FactsTakeOnlyTheModulesRecordsAndAnswerValidUtf8) {
    // A record whose bytes a crash zeroed in place keeps its blanks after the zeros: split
    // whole, it would be a device "aa:05" at "10.0\0\0\0".
    const std::string zeroed("9999999999 aa:05 10.0\0\0\0 x eth0\n", 32);
    Append("9999999999 aa:01 10.0.0.5 tv eth0\n" + std::string(64, '\0') + "\n" + zeroed +
           "9999999999 aa:02 10.0.0.6 pc eth0 extra\n9999999999 aa:03 10.0.0.7\n"
           "9999999999 aa:04 10.0.0.8 \377\376name eth0\n");
    root.MkDir("/var/lib");
    DeviceFactsOptions options;
    options.historyPath = "/var/lib/h.sqlite3";
    std::string warning;
    DeviceFacts facts(options, warning);
    const std::string devices = facts.DevicesJson();
    EXPECT_TRUE(IsValidUtf8(devices)) << devices;
    const Json::Value list = test::ParseJson(devices)["devices"];
    ASSERT_EQ(list.size(), 2u) << devices;
    EXPECT_EQ(list[0]["address"].asString(), "10.0.0.5");
    EXPECT_EQ(list[1]["hostname"].asString(), "\xEF\xBF\xBD\xEF\xBF\xBDname");
    for (const char* bogus : {"aa:02", "aa:03", "aa:05", ""})
        EXPECT_TRUE(facts.Device(bogus).isNull()) << bogus;
    EXPECT_EQ(facts.Device("aa:04")["holdings"][0]["hostname"], list[1]["hostname"]);
}

// A full disk under the history: its first failed write is logged once, the metrics say the
// history is down, forget answers 507 with SQLite's reason; room again, and all is well.
TEST_F(FollowerTest, AFullDiskIsLoggedOnceAndForgetSaysWhy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace with a small tmpfs";
    // A mount namespace of this test process: the tmpfs exists only for it.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    root.MkDir("/var/lib/store");
    const std::string store = path("/var/lib/store");
    ASSERT_EQ(mount("tmpfs", store.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{store};

    Append("9999999999 aa:01 10.0.0.5 tv eth0\n");
    DeviceFactsOptions options;
    options.historyPath = "/var/lib/store/h.sqlite3";
    std::string warning;
    DeviceFacts facts(options, warning);
    ASSERT_EQ(warning, "");
    ASSERT_TRUE(facts.Device("aa:01").isObject());
    EXPECT_EQ(facts.HistoryUp(), true);
    const size_t linesBefore = logLines().size();
    // Fill the disk to its last byte.
    const std::string filler = store + "/filler";
    {
        std::ofstream fill(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size())) {
        }
    }
    // The store's writes now fail: sightings of many new devices, then forget.
    std::string many;
    for (int i = 0; i < 2000; ++i)
        many += "9999999999 bb:" + std::to_string(i) + " 10.1." + std::to_string(i / 250) + "." +
                std::to_string(i % 250) + " host-name-of-some-length-" + std::to_string(i) +
                " eth0\n";
    Append(many);
    facts.follower().Poll();
    facts.follower().Tick();
    const auto failed = facts.Forget("aa:01");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->full) << failed->reason;
    EXPECT_EQ(failed->reason, "database or disk is full");
    EXPECT_EQ(facts.HistoryUp(), false);
    const std::vector<std::string> lines = logLines();
    const std::vector<std::string> logged(lines.begin() + linesBefore, lines.end());
    ASSERT_EQ(logged.size(), 1u) << testing::PrintToString(logged);
    EXPECT_NE(logged[0].find("device history: "), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("failed: database or disk is full"), std::string::npos) << logged[0];

    // Through the routes and the metrics page, as serve answers them.
    RouteOptions routeOptions;
    routeOptions.facts = &facts;
    const Routes routes(ModuleWithoutRows(), routeOptions);
    HttpRequest request;
    request.method = "POST";
    request.target = "/webapi/facts/forget";
    request.body = R"({"identifier":"aa:01"})";
    request.headers.emplace_back("Host", "127.0.0.1");
    const HttpAnswer answer = routes(request);
    EXPECT_EQ(answer.status, 507);
    EXPECT_EQ(test::ParseJson(answer.body)["error"]["data"]["desc"].asString(),
              "the device history could not be changed: database or disk is full");
    const std::string down = "varo_dhcp_source_up{source=\"history\"} 0\n";
    EXPECT_NE(
        MetricsPage(ModuleWithoutRows().table(), &facts, std::chrono::seconds(0)).Text().find(down),
        std::string::npos);

    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_FALSE(facts.Forget("aa:01"));
    EXPECT_TRUE(facts.Device("aa:01").isNull());
    EXPECT_EQ(facts.HistoryUp(), false);  // a removal says nothing of room to add
    facts.follower().Tick();              // the position is saved again
    EXPECT_EQ(facts.HistoryUp(), true);
}

// The facts' paths answer like the API: JSON of its shape, behind the same token and
// cross-site checks.
TEST_F(FollowerTest, PathsAnswerBehindTheApiChecks) {
    Append("9999999999 00:16:3e:00:00:01 10.0.0.5 tv eth0\n");
    root.MkDir("/var/lib");
    DeviceFactsOptions options;
    options.historyPath = "/var/lib/h.sqlite3";
    std::string warning;
    DeviceFacts facts(options, warning);
    RouteOptions routeOptions;
    routeOptions.facts = &facts;
    routeOptions.token = "0123456789abcdef0123";
    const Routes routes(ModuleWithoutRows(), routeOptions);
    auto ask = [&](const std::string& method, const std::string& target, const std::string& body,
                   bool signedIn) {
        HttpRequest request;
        request.method = method;
        request.target = target;
        request.body = body;
        request.headers.emplace_back("Host", "127.0.0.1");
        if (signedIn) request.headers.emplace_back("Authorization", "Bearer 0123456789abcdef0123");
        return routes(request);
    };
    EXPECT_EQ(ask("GET", "/webapi/facts/devices", "", false).status, 401);
    HttpAnswer answer = ask("GET", "/webapi/facts/devices", "", true);
    ASSERT_EQ(answer.status, 200) << answer.body;
    Json::Value body = test::ParseJson(answer.body);
    EXPECT_TRUE(body["success"].asBool());
    EXPECT_EQ(body["data"]["devices"][0]["address"].asString(), "10.0.0.5");
    EXPECT_EQ(
        ask("GET", "/webapi/facts/device?identifier=00%3A16%3A3e%3A00%3A00%3A01", "", true).status,
        200);
    EXPECT_EQ(ask("GET", "/webapi/facts/pool", "", true).status, 400);
    EXPECT_EQ(ask("GET", "/webapi/facts/pool?ifname=eth0&family=4", "", true).status, 200);
    EXPECT_EQ(ask("GET", "/webapi/facts/forget", "", true).status, 404);
    EXPECT_EQ(
        ask("POST", "/webapi/facts/forget", R"({"identifier":"00:16:3e:00:00:01"})", true).status,
        200);
    EXPECT_EQ(ask("GET", "/webapi/facts/device?identifier=00:16:3e:00:00:01", "", true).status,
              404);

    // The event stream: resumed after an id, and told to resync with an id of another run.
    const uint64_t last = facts.events().LastId();
    facts.events().Publish("config", "{}");
    answer = ask("GET", "/webapi/facts/events?last=" + std::to_string(last), "", true);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "text/event-stream");
    ASSERT_TRUE(answer.stream);
    std::string piece;
    ASSERT_TRUE(answer.stream->Next(piece, false));
    EXPECT_EQ(piece, "id: " + std::to_string(last + 1) + "\nevent: config\ndata: {}\n\n");
    ASSERT_TRUE(answer.stream->Next(piece, false));
    EXPECT_EQ(piece, "");  // nothing new
    ASSERT_TRUE(answer.stream->Next(piece, true));
    EXPECT_EQ(piece, ":\n\n");  // the idle tick's keep-alive
    answer = ask("GET", "/webapi/facts/events?last=5", "", true);
    ASSERT_TRUE(answer.stream && answer.stream->Next(piece, false));
    EXPECT_EQ(piece, "id: " + std::to_string(last + 1) + "\nevent: resync\ndata: {}\n\n");
}

// Through the engine on a real socket: the stream's headers come at once without a length,
// each event arrives as it is published, and a drain ends the stream.
TEST_F(FollowerTest, EventsStreamOverHttpAsTheyHappen) {
    DeviceFactsOptions options;  // no history
    std::string warning;
    DeviceFacts facts(options, warning);
    RouteOptions routeOptions;
    routeOptions.facts = &facts;
    EngineOptions engineOptions;
    engineOptions.streamIdle = std::chrono::milliseconds(200);
    HttpEngine engine(Routes(ModuleWithoutRows(), routeOptions), engineOptions);
    int port = 0;
    bool loopback = false;
    std::string error;
    ASSERT_TRUE(engine.ListenTcp("127.0.0.1", port, true, loopback, error)) << error;
    std::thread server([&] { engine.Run(); });

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /webapi/facts/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string got;
    auto readUntil = [&](const std::string& text) {
        char buffer[4096];
        while (got.find(text) == std::string::npos) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            got.append(buffer, static_cast<size_t>(n));
        }
        return true;
    };
    EXPECT_TRUE(readUntil("retry: 2000\n\n")) << got;
    EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
    const uint64_t id = facts.events().Publish("config", "{}");
    EXPECT_TRUE(readUntil("id: " + std::to_string(id) + "\nevent: config\ndata: {}\n\n")) << got;
    EXPECT_TRUE(readUntil(":\n\n")) << got;  // a keep-alive after the idle period
    engine.Drain();
    char rest[256];
    ssize_t n;
    while ((n = read(fd, rest, sizeof rest)) > 0) {
    }
    EXPECT_EQ(n, 0);  // closed by the server
    close(fd);
    server.join();
}

}  // namespace
}  // namespace varo::host
