// The lease model: the record rule the module and the host share, dnsmasq's lease lines, the
// lease files read without a write, the active-lease rule, the remaining time and the one
// definition of a pool's "used".
#include "lease_model.h"

#include <sys/stat.h>

#include <string>

#include "fixture.h"

namespace varo::dhcp {
namespace {

using test::RootTest;

// Each row feeds one line to ParseLeaseRecord, which splits on single blanks. Two blanks in a row
// therefore make an empty field: that is a valid host name in a five-field line, but an empty
// address rejects the line.
TEST(LeaseModelTest, RecordsAreReadByTheClientListsRule) {
    // Longer than the 1023 characters kept of an identifier, so the row that uses it shows the cut
    // instead of a rejection. The same row cuts the interface name "eth0.interface.long" to the 15
    // characters "eth0.interface.".
    const std::string longId(1100, 'a');
    struct Case {
        const char* name;
        // A std::string built with an explicit length, because two rows hold NUL bytes that a
        // plain C string would end at.
        std::string line;
        bool read;
        const char* address;
        // Text that is no number, such as "x9", gives 0 here and the record is still accepted.
        int64_t expiry;
        // Owns its text: one row fills it from substr(), a temporary that a pointer would outlive.
        std::string identifier;
        const char* hostname;
        const char* ifname;
    } cases[] = {
        {"five fields", "9000 aa:01 10.0.0.5 tv eth0", true, "10.0.0.5", 9000, "aa:01", "tv",
         "eth0"},
        {"four fields: no host name", "9000 aa:01 10.0.0.5 eth0", true, "10.0.0.5", 9000, "aa:01",
         "", "eth0"},
        {"empty host name", "9000 aa:01 10.0.0.5  eth0", true, "10.0.0.5", 9000, "aa:01", "",
         "eth0"},
        {"no number reads as an ended lease", "x9 aa:01 10.0.0.5 tv eth0", true, "10.0.0.5", 0,
         "aa:01", "tv", "eth0"},
        {"cut as the client list cuts", "9000 " + longId + " 10.0.0.5 tv eth0.interface.long", true,
         "10.0.0.5", 9000, longId.substr(0, 1023), "tv", "eth0.interface."},
        {"a NUL ends the text: too few fields", std::string("9000 aa:01 10.0\0.5 tv eth0", 26),
         false, "", 0, "", "", ""},
        {"a zero-filled block of a crash", std::string(40, '\0'), false, "", 0, "", "", ""},
        {"three fields", "9000 aa:01 10.0.0.5", false, "", 0, "", "", ""},
        {"six fields", "9000 aa:01 10.0.0.5 tv eth0 x", false, "", 0, "", "", ""},
        {"no address", "9000 aa:01  tv eth0", false, "", 0, "", "", ""},
        {"empty", "", false, "", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that values left by an earlier row cannot satisfy a later
        // one.
        std::string address;
        LeaseRecord record;
        ASSERT_EQ(ParseLeaseRecord(c.line, address, record), c.read);
        // For a rejected line only the return value is checked; the outputs are left unspecified.
        if (!c.read) continue;
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(record.expiry, c.expiry);
        EXPECT_EQ(record.identifier, c.identifier);
        EXPECT_EQ(record.hostname, c.hostname);
        EXPECT_EQ(record.ifname, c.ifname);
    }
}

// An accepted line has five fields. The address decides which of them identifies the client: the
// second for IPv4, the fifth for IPv6.
TEST(LeaseModelTest, DnsmasqLinesGiveTheMacOfIpv4AndTheDuidOfIpv6) {
    DnsmasqLease lease;
    ASSERT_TRUE(ParseDnsmasqLease("9600 aa:01 10.0.0.5 tv 01:aa:01", lease));
    EXPECT_EQ(lease.expiry, 9600);
    EXPECT_EQ(lease.address, "10.0.0.5");
    EXPECT_EQ(lease.identifier, "aa:01");
    // The same object is reused, so the IPv6 identifier has to replace "aa:01". The second field,
    // 1234, is not taken.
    ASSERT_TRUE(ParseDnsmasqLease("9700 1234 2001:db8::5 pc 00:01:00:01:aa", lease));
    EXPECT_EQ(lease.identifier, "00:01:00:01:aa");
    // dnsmasq keeps its own server DUID in the lease file. That line has two fields and is no
    // lease.
    EXPECT_FALSE(ParseDnsmasqLease("duid 00:01:00:01:ff", lease));
    EXPECT_FALSE(ParseDnsmasqLease("9600 aa:01 10.0.0.5 tv", lease));
}

// A separate suite, because googletest does not let TEST and TEST_F share one suite name.
class LeaseFilesTest : public RootTest {};

// The log decides which addresses have a lease; dnsmasq's file only updates the end time of those
// it also lists.
TEST_F(LeaseFilesTest, TheLogTakesDnsmasqsEndTimesAndNothingIsWritten) {
    const std::string log =
        "9000 aa:01 10.0.0.5 tv eth0\n"
        "9000 aa:02 10.0.0.6 pc eth0\n"
        "garbage\n"
        "9500 aa:03 10.0.0.5 tv2 eth0\n";  // the last record of an address wins
    const std::string dnsmasq = "duid 00:01\n9900 aa:02 10.0.0.6 pc *\n9900 aa:09 10.0.0.9 x *\n";
    writeFile("/etc/dhcpd/dhcpd-leases.log", log);
    writeFile("/etc/dhcpd/dhcpd.conf.leases", dnsmasq);
    LeaseFiles files;
    ASSERT_TRUE(ReadLeaseFiles(files));
    // Counts lines, not leases: "garbage" is included although it yields no record.
    EXPECT_EQ(files.logLines, 4u);
    ASSERT_EQ(files.leases.size(), 2u);
    EXPECT_EQ(files.leases["10.0.0.5"].identifier, "aa:03");
    EXPECT_EQ(files.leases["10.0.0.5"].expiry, 9500);
    EXPECT_EQ(files.leases["10.0.0.6"].expiry, 9900);  // renewed in dnsmasq's file
    EXPECT_EQ(readFile("/etc/dhcpd/dhcpd-leases.log"), log);
    EXPECT_EQ(readFile("/etc/dhcpd/dhcpd.conf.leases"), dnsmasq);

    // Missing files hold no lease; a log that cannot be read is a failure.
    ASSERT_EQ(unlink(path("/etc/dhcpd/dhcpd-leases.log").c_str()), 0);
    ASSERT_EQ(unlink(path("/etc/dhcpd/dhcpd.conf.leases").c_str()), 0);
    // Reads into the object that still holds two leases, so the empty result also shows that
    // earlier content is dropped.
    ASSERT_TRUE(ReadLeaseFiles(files));
    EXPECT_TRUE(files.leases.empty());
    // A directory at the log's path exists but cannot be read as a file, which separates a read
    // failure from a missing log. The unlink above must come first, or mkdir would fail.
    ASSERT_EQ(mkdir(path("/etc/dhcpd/dhcpd-leases.log").c_str(), 0755), 0);
    EXPECT_FALSE(ReadLeaseFiles(files));
}

// One root's leases against one range: what counts as used, leased and reserved.
TEST(LeaseModelTest, UsedIsEveryAddressOfTheRangeAnActiveLeaseOrAReservationHolds) {
    LeasesByAddress leases = {
        {"10.0.0.5", {2000, "aa:01", "a", "eth0"}},   // active
        {"10.0.0.6", {500, "aa:02", "b", "eth0"}},    // ended
        {"10.0.0.7", {500, "aa:03", "c", "eth0"}},    // ended, but the client's reserved address
        {"10.0.0.8", {2000, "aa:04", "d", "eth1"}},   // another interface's
        {"10.0.0.99", {2000, "aa:05", "e", "eth0"}},  // outside the range
        {"10.0.0.9", {2000, "aa:06", "f", "eth0"}},   // active and reserved: counted once
        {"fd00::5", {2000, "00:01", "g", "eth0"}},    // another family
    };
    LeaseContext context;
    context.serviceOn = true;
    // A fixed clock: leases ending at 2000 are active and those ending at 500 have ended.
    context.now = 1000;
    context.reservations.Add("AA:03", "10.0.0.7");  // identifiers compare in any case
    context.reservations.Add("aa:06", "10.0.0.9");
    context.reservations.Add("bb:01", "10.0.0.10");
    context.reservations.Add("bb:02", "10.0.0.200");  // outside
    // Both ends belong to the range, so .2 to .20 gives 19 addresses.
    const PoolRange range{"eth0", 4, "10.0.0.2", "10.0.0.20", true};

    // Used is a union, not a sum: 3 leased plus 3 reserved, less .7 and .9, which are in both,
    // makes 4.
    std::optional<PoolUsage> usage = UsageOf(range, leases, context);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->size, 19u);
    EXPECT_EQ(usage->leased, 3u);    // .5, .7, .9
    EXPECT_EQ(usage->reserved, 3u);  // .7, .9, .10
    EXPECT_EQ(usage->used, 4u);      // .5, .7, .9, .10

    EXPECT_EQ(RemainingSeconds("10.0.0.5", leases["10.0.0.5"], context), 1000);
    // An ended lease gives 0, not the difference 500 - 1000.
    EXPECT_EQ(RemainingSeconds("10.0.0.6", leases["10.0.0.6"], context), 0);
    // A client on its own reserved address has no end time, which is why the result is empty and
    // not 0.
    EXPECT_EQ(RemainingSeconds("10.0.0.7", leases["10.0.0.7"], context), std::nullopt);

    // Switched off, no lease is active (the client list lists none); reservations still hold.
    context.serviceOn = false;
    // With the service off, .5 drops out of used, while the reserved .7, .9 and .10 stay.
    usage = UsageOf(range, leases, context);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->leased, 0u);
    EXPECT_EQ(usage->used, 3u);
}

TEST(LeaseModelTest, RangesOfBothFamiliesAndTheirLimits) {
    LeaseContext context;
    context.serviceOn = true;
    // The only lease is IPv6, so the IPv4 range expects 0 used, and the valid IPv6 ranges, which
    // all contain fd00::5, expect 1.
    const LeasesByAddress leases = {{"fd00::5", {2000, "00:01", "g", "eth0"}}};
    struct Case {
        const char* name;
        PoolRange range;
        // Set both or neither: no size means that UsageOf must return nothing, and used is read
        // only when a size is given. A count of 2^64 is one more than uint64_t can hold, so
        // UINT64_MAX stands for it and for anything larger.
        std::optional<uint64_t> size, used;
    } cases[] = {
        {"IPv6 with a scope", {"eth0", 6, "fd00::1%eth0", "fd00::ff%eth0"}, 255, 1},
        {"wider than 64 bits saturates", {"eth0", 6, "fd00::", "fd01::"}, UINT64_MAX, 1},
        {"exactly 2^64 addresses",
         {"eth0", 6, "fd00::", "fd00::ffff:ffff:ffff:ffff"},
         UINT64_MAX,
         1},
        {"one address", {"eth0", 4, "10.0.0.1", "10.0.0.1"}, 1, 0},
        {"begin after end", {"eth0", 4, "10.0.0.9", "10.0.0.1"}, std::nullopt, std::nullopt},
        {"no address", {"eth0", 4, "10.0.0.x", "10.0.0.9"}, std::nullopt, std::nullopt},
        {"an IPv4 text has no scope",
         {"eth0", 4, "10.0.0.1%eth0", "10.0.0.9"},
         std::nullopt,
         std::nullopt},
        {"the other family's text", {"eth0", 4, "fd00::1", "fd00::9"}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<PoolUsage> usage = UsageOf(c.range, leases, context);
        // Must stop the row on a mismatch, since the lines below dereference both optionals.
        ASSERT_EQ(usage.has_value(), c.size.has_value());
        if (!usage) continue;
        EXPECT_EQ(usage->size, *c.size);
        EXPECT_EQ(usage->used, *c.used);
    }
}

}  // namespace
}  // namespace varo::dhcp
