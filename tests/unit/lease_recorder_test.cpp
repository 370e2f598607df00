// The lease recorder (build/bin/lease-recorder), run as dnsmasq runs its dhcp-script: the
// record it appends for each event, what it refuses or cleans, and that its lines stay
// whole under the lease-log lock and among concurrent recorders.
#include <sys/stat.h>
#include <unistd.h>
#include <varo/core.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "release_requests.h"

namespace {

using varo::test::RootTest;

// The path as the recorder sees it, below the test's temporary root. The fixture's helpers take it
// in this form; a raw system call needs path() to turn it into the real one, as the lock file's
// stat and chmod below do.
constexpr char kLog[] = "/etc/dhcpd/dhcpd-leases.log";

using varo::test::ProgramRun;
using varo::test::StartedProgram;

// Gives a test its own root, a way to run the recorder as a separate process, and the log it left.
// A test that only wants the outcome calls Record; one that must act while the recorder runs, or
// bound its wait, calls Start and keeps the handle.
class LeaseRecorderTest : public RootTest {
protected:
    // The base class runs first because it sets up the root used here. The log goes in /etc/dhcpd
    // and its lock file in /tmp. The log itself is not made, so a test begins without one unless
    // it writes it.
    void SetUp() override {
        RootTest::SetUp();
        root.MkDir("/etc/dhcpd");
        root.MkDir("/tmp");
    }

    // Starts the recorder with `args` and the test's environment, less DNSMASQ_* variables,
    // plus `env` ("NAME=value").
    static StartedProgram Start(const std::vector<std::string>& args,
                                const std::vector<std::string>& env) {
        std::vector<std::string> argv{varo::test::BuiltProgram("lease-recorder")};
        argv.insert(argv.end(), args.begin(), args.end());
        // Without this a DNSMASQ_ variable in the environment of whoever runs the tests could fill
        // in for one that a case leaves out on purpose, and the "no interface" and "no end time"
        // cases would record instead of refusing.
        std::vector<std::string> changes{"DNSMASQ_*"};
        changes.insert(changes.end(), env.begin(), env.end());
        return StartedProgram(argv, changes);
    }

    // Blocks until the recorder exits, with no time limit passed. It must not be called while the
    // test itself holds a lock the recorder needs, unless the recorder's own wait is bounded by
    // its environment.
    static ProgramRun Record(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
        return Start(args, env).Wait();
    }

    // A missing log and an empty one both read as "", so an expected "" means that no record is
    // there, not that the file is.
    std::string log() const { return exists(kLog) ? readFile(kLog) : ""; }
};

TEST_F(LeaseRecorderTest, WritesOneRecordPerAddOrOldEvent) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        // Zero also covers events that are ignored on purpose (del, tftp) and those whose host
        // name was dropped; 1 goes with a refusal, which leaves the log empty.
        int status;
        const char* log;
        const char* err;
    } cases[] = {
        {"IPv4 add",
         {"add", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "host1"},
         {"DNSMASQ_LEASE_EXPIRES=1700000000", "DNSMASQ_INTERFACE=eth0"},
         0,
         "1700000000 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth0\n",
         ""},
        {"no host name leaves two blanks",
         {"add", "aa:bb:cc:dd:ee:ff", "192.168.1.20"},
         {"DNSMASQ_LEASE_EXPIRES=1700000000", "DNSMASQ_INTERFACE=eth0"},
         0,
         "1700000000 aa:bb:cc:dd:ee:ff 192.168.1.20  eth0\n",
         ""},
        {"IPv6 add records the client DUID",
         {"add", "00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc", "2001:db8::120", "printer"},
         {"DNSMASQ_LEASE_EXPIRES=1700000100", "DNSMASQ_INTERFACE=eth1", "DNSMASQ_IAID=12"},
         0,
         "1700000100 00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc 2001:db8::120 printer eth1\n",
         ""},
        {"old event with its interface",
         {"old", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "host1"},
         {"DNSMASQ_LEASE_EXPIRES=1700000000", "DNSMASQ_INTERFACE=eth0"},
         0,
         "1700000000 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth0\n",
         ""},
        {"host name with a blank is dropped",
         {"add", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "evil host"},
         {"DNSMASQ_LEASE_EXPIRES=1700000000", "DNSMASQ_INTERFACE=eth0"},
         0,
         "1700000000 aa:bb:cc:dd:ee:ff 192.168.1.20  eth0\n",
         "lease-recorder: host name of 192.168.1.20 dropped: not a plain name\n"},
        {"host name with a line feed is dropped",
         {"add", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "a\n1 x 10.0.0.1 b eth9"},
         {"DNSMASQ_LEASE_EXPIRES=1700000000", "DNSMASQ_INTERFACE=eth0"},
         0,
         "1700000000 aa:bb:cc:dd:ee:ff 192.168.1.20  eth0\n",
         "lease-recorder: host name of 192.168.1.20 dropped: not a plain name\n"},
        {"del writes nothing",
         {"del", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "host1"},
         {"DNSMASQ_LEASE_EXPIRES=1700000000", "DNSMASQ_INTERFACE=eth0"},
         0,
         "",
         ""},
        {"tftp writes nothing", {"tftp", "1234", "192.168.1.20", "/boot/file"}, {}, 0, "", ""},
        {"identifier with a blank is refused",
         {"add", "aa:bb cc:dd:ee:ff", "192.168.1.20"},
         {"DNSMASQ_LEASE_EXPIRES=1700000000", "DNSMASQ_INTERFACE=eth0"},
         1,
         "",
         "lease-recorder: refusing identifier 'aa:bb cc:dd:ee:ff'\n"},
        {"address that is no address is refused",
         {"add", "aa:bb:cc:dd:ee:ff", "192.168.1.20 x"},
         {"DNSMASQ_LEASE_EXPIRES=1700000000", "DNSMASQ_INTERFACE=eth0"},
         1,
         "",
         "lease-recorder: refusing address '192.168.1.20 x'\n"},
        {"interface with a slash is refused",
         {"add", "aa:bb:cc:dd:ee:ff", "192.168.1.20"},
         {"DNSMASQ_LEASE_EXPIRES=1700000000", "DNSMASQ_INTERFACE=../x"},
         1,
         "",
         "lease-recorder: refusing interface '../x'\n"},
        {"add without an interface is refused",
         {"add", "aa:bb:cc:dd:ee:ff", "192.168.1.20"},
         {"DNSMASQ_LEASE_EXPIRES=1700000000"},
         1,
         "",
         "lease-recorder: no interface for 192.168.1.20\n"},
        {"no end time at all",
         {"add", "aa:bb:cc:dd:ee:ff", "192.168.1.20"},
         {"DNSMASQ_INTERFACE=eth0"},
         1,
         "",
         "lease-recorder: no end time for 192.168.1.20\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder appends, so a record left by the case before would show up in this one's
        // exact comparison.
        root.Remove(kLog);
        const ProgramRun run = Record(c.args, c.env);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(log(), c.log);
        // Compared on success too: a dropped host name is reported although the status is 0, and
        // the plain cases must stay silent.
        EXPECT_EQ(run.err, c.err);
    }
}

TEST_F(LeaseRecorderTest, EndTimeFromLeaseLengthWhenDnsmasqGivesNoExpiry) {
    // The recorder reads the clock itself, so the exact end time cannot be known. Readings before
    // and after the run bracket it: with 1000 and 1002 and a length of 600, an end from 1600 to
    // 1602 passes.
    const unsigned long before = time(nullptr);
    ASSERT_EQ(Record({"add", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "h"},
                     {"DNSMASQ_LEASE_LENGTH=600", "DNSMASQ_INTERFACE=eth0"})
                  .status,
              0);
    const unsigned long after = time(nullptr);
    const std::string line = log();
    // stoul stops at the first blank and so reads just the leading end time. On an empty log it
    // throws, which fails the test.
    const unsigned long expiry = std::stoul(line);
    EXPECT_GE(expiry, before + 600);
    EXPECT_LE(expiry, after + 600);
    EXPECT_EQ(line.substr(line.find(' ')), " aa:bb:cc:dd:ee:ff 192.168.1.20 h eth0\n");
}

// dnsmasq repeats every stored lease as "old" with DNSMASQ_DATA_MISSING=1 when it starts
// (and on SIGHUP): the repeat writes nothing, whatever the log holds, and does not even wait
// for the lease-log lock.
TEST_F(LeaseRecorderTest, StartupRepeatWritesNothing) {
    const char* logs[] = {"", "1 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth3\n"};
    // Against the second log these are a renewal with the same name, a changed host name and an
    // unknown address. The first two would find a record to compare with and the third would not,
    // so the repeat is tried on each of those paths.
    const std::vector<std::string> events[] = {
        {"old", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "host1"},
        {"old", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "renamed"},
        {"old", "02:00:00:00:00:09", "192.168.1.99"},
    };
    int fd = -1;
    // The test takes the lock once and keeps it through all six runs, so a recorder that asked for
    // it before looking at DNSMASQ_DATA_MISSING would get stuck.
    ASSERT_EQ(VLIBCFileLockByFile("/tmp/dhcpd-leases-log.lock", 1, &fd), 1);
    const varo::core::FileLock held(fd);
    for (const char* before : logs) {
        for (const auto& args : events) {
            SCOPED_TRACE(std::string(before) + args[2]);
            writeFile(kLog, before);
            // A recorder that waited for the held lock would wait for ever: 20 s tells it
            // from a slow start on a loaded machine.
            const ProgramRun run = Start(args, {"DNSMASQ_LEASE_EXPIRES=1700000000",
                                                "DNSMASQ_INTERFACE=eth3", "DNSMASQ_DATA_MISSING=1"})
                                       .Wait(20);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(log(), before);
        }
    }
}

// Any other "old" is a change of a live lease: appended as it comes when it names its
// interface; without one, it takes the interface of the address's last record, and only
// what is new reaches the log.
TEST_F(LeaseRecorderTest, OldEventRecordsAChange) {
    struct Case {
        const char* name;
        const char* before;
        std::vector<std::string> args;
        const char* after;
        // Set but empty, which the recorder must treat like no interface at all. Only the first
        // case overrides it.
        const char* interfaceEnv = "DNSMASQ_INTERFACE=";
    } cases[] = {
        {"with its interface: appended without looking at the log",
         "1 aa:aa:aa:aa:aa:aa 192.168.1.5 a eth0\n",
         {"old", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "host1"},
         "1 aa:aa:aa:aa:aa:aa 192.168.1.5 a eth0\n"
         "1700000000 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth4\n",
         "DNSMASQ_INTERFACE=eth4"},
        {"no interface, unknown address: nothing to record",
         "1 aa:aa:aa:aa:aa:aa 192.168.1.5 a eth0\n",
         {"old", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "host1"},
         "1 aa:aa:aa:aa:aa:aa 192.168.1.5 a eth0\n"},
        {"no interface, same lease: nothing new",
         "1 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth3\n",
         {"old", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "host1"},
         "1 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth3\n"},
        {"no interface, new host name: recorded on the record's interface",
         "1 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth3\n",
         {"old", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "host2"},
         "1 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth3\n"
         "1700000000 aa:bb:cc:dd:ee:ff 192.168.1.20 host2 eth3\n"},
        {"the address as a later host name and inside a longer address: not its record",
         "1 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth3\n"
         "1 aa:aa:aa:aa:aa:aa 192.168.1.200 192.168.1.20 eth5\n"
         "1 aa:aa:aa:aa:aa:ab 10.0.0.1  192.168.1.20\n",
         {"old", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "host1"},
         "1 aa:bb:cc:dd:ee:ff 192.168.1.20 host1 eth3\n"
         "1 aa:aa:aa:aa:aa:aa 192.168.1.200 192.168.1.20 eth5\n"
         "1 aa:aa:aa:aa:aa:ab 10.0.0.1  192.168.1.20\n"},
        {"four-field record",
         "1 aa:bb:cc:dd:ee:ff 192.168.1.20 eth4\n",
         {"old", "02:00:00:00:00:01", "192.168.1.20"},
         "1 aa:bb:cc:dd:ee:ff 192.168.1.20 eth4\n"
         "1700000000 02:00:00:00:00:01 192.168.1.20  eth4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(kLog, c.before);
        // The end time differs from the 1 in the prepared logs, yet the "same lease" case expects
        // no new line: without an interface, a later end alone does not count as new.
        const ProgramRun run = Record(c.args, {"DNSMASQ_LEASE_EXPIRES=1700000000", c.interfaceEnv});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(log(), c.after);
    }
}

// While a removal's release of a lease is pending, the events dnsmasq queued before the
// release ("add", "old") record nothing of that lease; its "del" ends the release (the
// file goes with its last line), and the device is recorded again from then on. Other
// leases are recorded all along, and a "del" without pending releases writes nothing.
TEST_F(LeaseRecorderTest, APendingReleaseKeepsQueuedEventsOfItsLeaseOut) {
    constexpr char kRequests[] = "/var/run/varo-dhcp/releasing";
    // SetUp does not make this directory, so the tests that leave it out run with no requests
    // file.
    root.MkDir("/var/run/varo-dhcp");
    const std::vector<std::string> env = {"DNSMASQ_LEASE_EXPIRES=1700000000",
                                          "DNSMASQ_INTERFACE=eth0"};
    // Written by a removal that still runs (this process).
    const std::string owner = " " + varo::dhcp::OwnRequestOwner() + "\n";
    const std::string released = "4 eth0 10.0.0.5 02:00:00:00:00:05 *" + owner;
    // This request carries further fields after the client identifier. The "del" that ends it
    // gives just 00:01:00:01:aa and 2001:db8::9, and those two must be enough to find it.
    const std::string other = "6 eth0 2001:db8::9 00:01:00:01:aa 7 00:01:00:01:bb" + owner;
    writeFile(kRequests, released + other);
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* recorded;  // "" when nothing is
        const char* left;      // the requests file afterwards, "-" when it is gone
    } steps[] = {
        {"queued add of the released lease",
         {"add", "02:00:00:00:00:05", "10.0.0.5", "pc"},
         "",
         "both"},
        {"queued old of it", {"old", "02:00:00:00:00:05", "10.0.0.5", "pc2"}, "", "both"},
        {"another device at another address",
         {"add", "02:00:00:00:00:06", "10.0.0.6", "tv"},
         "1700000000 02:00:00:00:00:06 10.0.0.6 tv eth0\n",
         "both"},
        {"another device given the same address",
         {"add", "02:00:00:00:00:07", "10.0.0.5", "x"},
         "1700000000 02:00:00:00:00:07 10.0.0.5 x eth0\n",
         "both"},
        {"del of an address with no release", {"del", "02:00:00:00:00:06", "10.0.0.6"}, "", "both"},
        {"del of the released lease", {"del", "02:00:00:00:00:05", "10.0.0.5"}, "", "other"},
        {"the device back after its del",
         {"add", "02:00:00:00:00:05", "10.0.0.5", "pc"},
         "1700000000 02:00:00:00:00:05 10.0.0.5 pc eth0\n",
         "other"},
        {"del of the last pending release", {"del", "00:01:00:01:aa", "2001:db8::9"}, "", "-"},
        {"del with no release pending", {"del", "00:01:00:01:aa", "2001:db8::9"}, "", "-"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Read anew at each step, so that `recorded` holds just what the step itself adds.
        const std::string before = log();
        const ProgramRun r = Record(step.args, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(log(), before + step.recorded);
        // The strings are wrapped because == on two char pointers would compare addresses, not
        // text. "<missing>" is what readFile gives for an absent file, so a requests file left
        // behind empty fails the "-" steps.
        const std::string left = std::string(step.left) == "both"    ? released + other
                                 : std::string(step.left) == "other" ? other
                                                                     : "<missing>";
        EXPECT_EQ(readFile(kRequests), left);
    }
}

// A request whose removal was killed before the release was sent is carried out by nobody.
// Where dnsmasq still holds the lease, the device's next event drops the request and is
// recorded; where dnsmasq no longer holds it (released, its "del" still queued) the event
// stays out, as it does while the removal runs or the service script does.
TEST_F(LeaseRecorderTest, AReleaseNobodySendsNoLongerKeepsAHeldLeaseOut) {
    constexpr char kRequests[] = "/var/run/varo-dhcp/releasing";
    root.MkDir("/var/run/varo-dhcp");
    // The pid is this test's own and so belongs to a running process. A check of the pid alone
    // would take the removal for alive; the part after the dot has to tell this owner from the
    // live one.
    const std::string gone = " owner=" + std::to_string(getpid()) + ".1";
    const std::string live = " " + varo::dhcp::OwnRequestOwner();
    const std::string request = "4 eth0 10.0.0.5 02:00:00:00:00:05 *";
    // Its owner is gone in every case and dnsmasq's file does not list its lease. It must survive
    // even the case that drops the first request, since an event settles the request of its own
    // lease and no other.
    const std::string other = "4 eth0 10.0.0.6 02:00:00:00:00:06 *" + gone + "\n";
    const std::string held = "1700000000 02:00:00:00:00:05 10.0.0.5 pc *\n";
    // The first case is the one that records: owner gone, lease held, no script running. Each of
    // the other three changes a single one of these conditions, which shows that it alone is
    // enough to keep the event out.
    const struct {
        const char* name;
        std::string owner;
        bool dnsmasqHolds;
        bool scriptRuns;
        bool recorded;
    } cases[] = {
        {"removal gone, lease held", gone, true, false, true},
        {"removal gone, lease released", gone, false, false, false},
        {"removal still at work", live, true, false, false},
        {"removal gone, service script still runs", gone, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.Remove(kLog);
        // Written again for each case, because the recorder rewrites this file when it drops a
        // request.
        writeFile(kRequests, request + c.owner + "\n" + other);
        writeFile("/etc/dhcpd/dhcpd.conf.leases", c.dnsmasqHolds ? held : "");
        int scriptLock = -1;
        if (c.scriptRuns) {
            // Holding this lock is what makes the service script count as running; no script is
            // started.
            ASSERT_EQ(VLIBCFileLockByFile("/var/run/varo-dhcp/rc.lock", 1, &scriptLock), 1);
        }
        const ProgramRun r = Record({"old", "02:00:00:00:00:05", "10.0.0.5", "pc"},
                                    {"DNSMASQ_LEASE_EXPIRES=1700000000", "DNSMASQ_INTERFACE=eth0"});
        // Released before the next case, which would otherwise see a running script whatever its
        // own flag says.
        if (scriptLock >= 0) VLIBCFileUnlockByFile(scriptLock);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(log(), c.recorded ? "1700000000 02:00:00:00:00:05 10.0.0.5 pc eth0\n" : "");
        EXPECT_EQ(readFile(kRequests), c.recorded ? other : request + c.owner + "\n" + other);
        // Dropping the request is reported on the error output although the event succeeds with
        // status 0.
        EXPECT_EQ(r.err, c.recorded ? "lease-recorder: the release of 10.0.0.5 that a removal "
                                      "asked for was never sent: dnsmasq still holds the lease, "
                                      "so it is recorded again\n"
                                    : "");
    }
}

TEST_F(LeaseRecorderTest, StartsANewLineAfterAnUnendedLastLine) {
    // No line feed at the end, as after a write cut short. Appending straight to it would run the
    // two records together as "eth02 aa:bb:cc:dd:ee:ff ...", spoiling both.
    writeFile(kLog, "1 aa:aa:aa:aa:aa:aa 192.168.1.5 a eth0");
    ASSERT_EQ(Record({"add", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "b"},
                     {"DNSMASQ_LEASE_EXPIRES=2", "DNSMASQ_INTERFACE=eth0"})
                  .status,
              0);
    EXPECT_EQ(log(),
              "1 aa:aa:aa:aa:aa:aa 192.168.1.5 a eth0\n2 aa:bb:cc:dd:ee:ff 192.168.1.20 b eth0\n");
}

// The client list's refresh rewrites the log under the lease-log lock: a recorder that
// arrives meanwhile must wait for it rather than append to a file being rewritten.
TEST_F(LeaseRecorderTest, WaitsForTheLeaseLogLock) {
    int fd = -1;
    ASSERT_EQ(VLIBCFileLockByFile("/tmp/dhcpd-leases-log.lock", 1, &fd), 1);
    varo::core::FileLock lock(fd);
    // Start, not Record: this thread holds the lock, so waiting here for the recorder's exit would
    // keep it from what it waits for.
    StartedProgram recorder = Start({"add", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "h"},
                                    {"DNSMASQ_LEASE_EXPIRES=5", "DNSMASQ_INTERFACE=eth0"});
    // Time for a recorder that ignored the lock to append its line and exit; the two checks that
    // follow rely on this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(log(), "");
    EXPECT_TRUE(recorder.Running()) << "the recorder did not wait";
    // Must come before Wait, since the recorder can finish its record only once the lock is free.
    lock.Unlock();
    EXPECT_EQ(recorder.Wait().status, 0);
    EXPECT_EQ(log(), "5 aa:bb:cc:dd:ee:ff 192.168.1.20 h eth0\n");
}

// A lock file is its owner's alone, so no other account can open it to hold the lock; and
// a holder that never lets go costs the recorder its bounded wait, said, not dnsmasq's
// script helper for good. A lock file another account made first is not used.
TEST_F(LeaseRecorderTest, TheLockIsTheOwnersAloneAndItsWaitIsBounded) {
    // The real path, for stat, chmod and chown; the lock functions take the path without the root.
    // The three blocks below share this file and the log, and the last one gives the file away, so
    // their order matters.
    const std::string lockFile = path("/tmp/dhcpd-leases-log.lock");
    // The short bound keeps the test quick, and the same 300 appears in the expected messages.
    const std::vector<std::string> env = {"DNSMASQ_LEASE_EXPIRES=5", "DNSMASQ_INTERFACE=eth0",
                                          "VARO_LEASE_LOCK_WAIT_MS=300"};
    const std::vector<std::string> add = {"add", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "h"};
    {
        SCOPED_TRACE("created owner-only; an older one loses its other bits");
        ASSERT_EQ(Record(add, env).status, 0);
        struct stat st {};
        ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Stands for a lock file made with wider rights. Taking the lock must narrow them back to
        // 0600, not merely accept the file.
        ASSERT_EQ(::chmod(lockFile.c_str(), 0644), 0);
        int fd = -1;
        ASSERT_EQ(VLIBCFileLockByFile("/tmp/dhcpd-leases-log.lock", 1, &fd), 1);
        VLIBCFileUnlockByFile(fd);
        ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    {
        SCOPED_TRACE("held past the bound: not recorded, and said");
        int fd = -1;
        ASSERT_EQ(VLIBCFileLockByFile("/tmp/dhcpd-leases-log.lock", 1, &fd), 1);
        varo::core::FileLock held(fd);
        // Taken before the recorder starts, so the span includes its start-up. That is why only
        // the lower limit is checked: an upper one would depend on the machine's load.
        const auto start = std::chrono::steady_clock::now();
        const ProgramRun r = Record({"add", "aa:bb:cc:dd:ee:01", "192.168.1.21", "h"}, env);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "lease-recorder: gave up on the lease-log lock /tmp/dhcpd-leases-log.lock after "
                  "300 ms: another process holds it; the event is not recorded\n");
        EXPECT_EQ(log(), "5 aa:bb:cc:dd:ee:ff 192.168.1.20 h eth0\n");
    }
    // Giving a file to another account needs root, so this part is skipped for an ordinary user.
    if (geteuid() == 0) {
        SCOPED_TRACE("another account's lock file");
        // Root can open the file whatever its mode, so the refusal has to come from a check of the
        // owner. The message then carries the system's reason and differs from that of a lock that
        // is merely held.
        ASSERT_EQ(::chown(lockFile.c_str(), 65534, 65534), 0);
        const ProgramRun r = Record(add, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "lease-recorder: cannot take the lease-log lock /tmp/dhcpd-leases-log.lock "
                  "within 300 ms: Operation not permitted\n");
        int fd = -1;
        EXPECT_EQ(VLIBCFileLockByFile("/tmp/dhcpd-leases-log.lock", 1, &fd), -1);
    }
}

TEST_F(LeaseRecorderTest, ConcurrentRecordersLeaveWholeLines) {
    constexpr int kRecorders = 40;
    // Makes each line about 235 characters long, so that a record written in pieces or over
    // another one shows in the checks of its start and its end.
    const std::string longName(200, 'n');
    std::vector<StartedProgram> recorders;
    for (int i = 0; i < kRecorders; ++i) {
        const std::string ip = "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200);
        recorders.push_back(Start({"add", "aa:bb:cc:dd:ee:ff", ip, longName},
                                  {"DNSMASQ_LEASE_EXPIRES=7", "DNSMASQ_INTERFACE=eth0"}));
    }
    // Waiting begins after the last start, so the recorders can overlap, and the log is read once
    // they have all exited.
    for (StartedProgram& recorder : recorders) EXPECT_EQ(recorder.Wait().status, 0);
    const std::string content = log();
    const std::vector<std::string> lines = varo::test::TextLines(content);
    for (const std::string& line : lines) {
        // rfind with position 0 tests whether the line starts with this text, without searching
        // further on.
        EXPECT_EQ(line.rfind("7 aa:bb:cc:dd:ee:ff 10.0.0.", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - longName.size() - 5), longName + " eth0") << line;
    }
    EXPECT_TRUE(!content.empty() && content.back() == '\n') << "unended last line";
    // Two records joined on one line would still begin and end correctly; the count, 39 instead of
    // 40, is what gives them away, as it does a lost record.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kRecorders));
}

}  // namespace
