// varo::net::DhcpServer: the per-interface configuration store, its exact read-back and
// the records it refuses.
#include <net/if.h>
#include <varo/net.h>

#include <functional>

#include "fixture.h"
#include "net_conf_builder.h"
#include "net_test_util.h"

namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using varo::net::DhcpServer;
using varo::test::DirEntries;
using varo::test::FileSizeLimit;
using varo::test::ThrownText;

// The IPv4 record the tests start from, accepted by Set as it stands. Each call returns a new
// copy, so a test can change its own and still compare the store with an untouched Valid4().
DhcpServer::Conf4 Valid4() { return varo::test::SampleConf4(); }

// A scoped gateway, whose scope id the store must keep.
DhcpServer::Conf6 Valid6() {
    DhcpServer::Conf6 c = varo::test::SampleConf6(DhcpServer::Conf6::STATEFUL);
    c.gateway.scope_id(7);
    c.use_host_dns = true;
    return c;
}

// Compares field by field, so that a failure names the field that was lost. A field added to Conf4
// needs a line here too, or the round-trip tests won't notice when the store drops it. The casts
// let gtest compare and print the prefix lengths as plain numbers whatever the member's own type.
void ExpectEqual4(const DhcpServer::Conf4& a, const DhcpServer::Conf4& b) {
    EXPECT_EQ(a.enable, b.enable);
    EXPECT_EQ(a.begin, b.begin);
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(unsigned(a.prefix), unsigned(b.prefix));
    EXPECT_EQ(a.gateway, b.gateway);
    EXPECT_EQ(a.dns1, b.dns1);
    EXPECT_EQ(a.dns2, b.dns2);
    EXPECT_EQ(a.lease, b.lease);
    EXPECT_EQ(a.domain, b.domain);
    EXPECT_EQ(a.use_host_dns, b.use_host_dns);
}

// address_v6 equality includes the scope id.
void ExpectEqual6(const DhcpServer::Conf6& a, const DhcpServer::Conf6& b) {
    EXPECT_EQ(a.enable, b.enable);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.prefix, b.prefix);
    EXPECT_EQ(a.begin, b.begin);
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.prefer_life_time, b.prefer_life_time);
    EXPECT_EQ(a.valid_life_time, b.valid_life_time);
    EXPECT_EQ(a.gateway, b.gateway);
    // Already part of the comparison above, but repeated by itself so that a lost scope id shows
    // as a number.
    EXPECT_EQ(a.gateway.scope_id(), b.gateway.scope_id());
    EXPECT_EQ(a.dns1, b.dns1);
    EXPECT_EQ(a.dns2, b.dns2);
    EXPECT_EQ(a.use_host_dns, b.use_host_dns);
}

// Adds nothing to RootTest but the suite's name. The store doesn't exist when a test begins, so a
// test that needs a record sets it first.
class DhcpServerTest : public varo::test::RootTest {};

TEST_F(DhcpServerTest, EmptyStoreListsNothing) {
    // The store directory has not been made yet, so a missing directory has to count as an empty
    // store and not as an error.
    EXPECT_TRUE(DhcpServer().List4().empty());
    EXPECT_TRUE(DhcpServer().List6().empty());
}

TEST_F(DhcpServerTest, RecordsReadBackExactly) {
    DhcpServer::Conf4 v4 = Valid4();
    v4.enable = false;
    v4.domain = "";
    v4.use_host_dns = true;
    // The largest lease that Set accepts; one second more is refused in
    // RefusesIPv4RecordsThatCannotBeServed.
    v4.lease = 2147483647;
    DhcpServer::Conf6 v6 = Valid6();
    // A scope id given by interface name (lo is index 1) and one that no interface has.
    v6.dns1 = make_address_v6("fe80::53%lo");
    v6.dns2 = make_address_v6("fe80::54");
    // Above 2147483647, the largest signed 32-bit number, so a store that read the scope id back
    // as a signed int would lose it.
    v6.dns2.scope_id(4000000000u);
    // Checks the test's own input first. If the name had not been resolved, the scope id would not
    // be that of lo, and the round trip would say nothing about ids given by name.
    ASSERT_EQ(v6.dns1.scope_id(), ::if_nametoindex("lo"));

    // Each call goes through a new DhcpServer object, so what the lists return below can't come
    // from members of the object that stored it. The two Set overloads share the interface name
    // and differ only in the record type, which picks the file, eth0.ipv4 or eth0.ipv6.
    DhcpServer().Set("eth0", v4);
    DhcpServer().Set("eth0", v6);

    const auto list4 = DhcpServer().List4();
    const auto list6 = DhcpServer().List6();
    ASSERT_EQ(list4.size(), 1u);
    ASSERT_EQ(list6.size(), 1u);
    ExpectEqual4(list4.at("eth0"), v4);
    ExpectEqual6(list6.at("eth0"), v6);
    EXPECT_EQ(list6.at("eth0").dns1.scope_id(), v6.dns1.scope_id());
    EXPECT_EQ(list6.at("eth0").dns2.scope_id(), 4000000000u);
    // Nothing but the two records is left in the store: no temporary file.
    EXPECT_EQ(DirEntries(path("/etc/varonet/dhcpserver")),
              (std::vector<std::string>{"eth0.ipv4", "eth0.ipv6"}));
}

TEST_F(DhcpServerTest, EveryIPv6TypeRoundTrips) {
    const DhcpServer::Conf6::Type types[] = {
        DhcpServer::Conf6::RA_ONLY, DhcpServer::Conf6::RA_STATELESS, DhcpServer::Conf6::STATEFUL};
    // All types go to the same interface, so each round also replaces the record of the one
    // before, and the list must show the latest type.
    for (auto type : types) {
        SCOPED_TRACE(type);
        DhcpServer::Conf6 c = Valid6();
        c.type = type;
        DhcpServer().Set("eth1", c);
        ExpectEqual6(DhcpServer().List6().at("eth1"), c);
    }
    // The range-less form the RA types may use.
    DhcpServer::Conf6 raOnly = Valid6();
    // "::" at both ends means no range. It is accepted only as a pair: with a single end at "::"
    // the record is refused, and a STATEFUL record is refused even with the pair, as
    // RefusesIPv6RecordsThatCannotBeServed shows.
    raOnly.type = DhcpServer::Conf6::RA_ONLY;
    raOnly.begin = raOnly.end = make_address_v6("::");
    DhcpServer().Set("eth1", raOnly);
    ExpectEqual6(DhcpServer().List6().at("eth1"), raOnly);
}

TEST_F(DhcpServerTest, ListsInByteOrderAndFamiliesApart) {
    // Set in an order that is not the expected one. Byte order puts eth10 before eth2, since '1'
    // sorts before '2', where an order by number would have them the other way round.
    for (const char* name : {"ovs_eth0", "eth2", "eth10"}) DhcpServer().Set(name, Valid4());
    // Gives one of the three interfaces an IPv6 record too. It must not add a second eth2 to the
    // IPv4 list, and the other two names must not show in the IPv6 list.
    DhcpServer().Set("eth2", Valid6());
    std::vector<std::string> names;
    for (const auto& [name, conf] : DhcpServer().List4()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"eth10", "eth2", "ovs_eth0"}));
    const auto list6 = DhcpServer().List6();
    ASSERT_EQ(list6.size(), 1u);
    EXPECT_EQ(list6.begin()->first, "eth2");
}

TEST_F(DhcpServerTest, SetReplacesOnlyItsFamily) {
    DhcpServer().Set("eth0", Valid4());
    DhcpServer().Set("eth0", Valid6());
    // Both families are stored under eth0 by now, so a Set that cleared the interface before
    // writing would lose the IPv6 record checked at the end.
    DhcpServer::Conf4 changed = Valid4();
    changed.begin = make_address_v4("192.168.1.50");
    changed.lease = 600;
    DhcpServer().Set("eth0", changed);
    ExpectEqual4(DhcpServer().List4().at("eth0"), changed);
    ExpectEqual6(DhcpServer().List6().at("eth0"), Valid6());
}

TEST_F(DhcpServerTest, DeleteRemovesBothFamiliesAndToleratesMissing) {
    DhcpServer().Set("eth0", Valid4());
    DhcpServer().Set("eth0", Valid6());
    // A second interface that must survive, so that a Delete which emptied the whole store would
    // fail the test.
    DhcpServer().Set("eth1", Valid4());
    DhcpServer().Delete("eth0");
    EXPECT_EQ(DhcpServer().List4().count("eth0"), 0u);
    EXPECT_TRUE(DhcpServer().List6().empty());
    EXPECT_EQ(DhcpServer().List4().count("eth1"), 1u);
    // An interface without configuration, before and after the store exists.
    EXPECT_NO_THROW(DhcpServer().Delete("eth0"));
    EXPECT_NO_THROW(DhcpServer().Delete("wlan7"));
}

TEST_F(DhcpServerTest, RefusesInterfaceNames) {
    struct Case {
        const char* name;
        std::string ifname;
        const char* what;
    };
    // The messages are compared whole. An unprintable byte appears in them as an escape with two
    // hex digits, so a line feed in the name shows as \x0A and the message stays on one line. The
    // NUL case gives its length of 6, since a plain literal would end after "eth0". The name that
    // is too long has 16 characters, one above the limit, and the longest accepted name further
    // down has 15.
    const Case cases[] = {
        {"empty", "", "interface name is empty"},
        {"slash", "eth0/../x",
         "interface name \"eth0/../x\" holds a character other than "
         "letters, digits, '_', '-' and '.'"},
        {"space", "eth 0",
         "interface name \"eth 0\" holds a character other than letters, "
         "digits, '_', '-' and '.'"},
        {"line feed", "eth0\n",
         "interface name \"eth0\\x0A\" holds a character other than "
         "letters, digits, '_', '-' and '.'"},
        {"NUL", std::string("eth0\0x", 6),
         "interface name \"eth0\\x00x\" holds a character "
         "other than letters, digits, '_', '-' and '.'"},
        {"comma", "eth0,x",
         "interface name \"eth0,x\" holds a character other than letters, "
         "digits, '_', '-' and '.'"},
        {"dot dot", "..", "interface name \"..\" begins with '.' or '-'"},
        {"option-like", "-x", "interface name \"-x\" begins with '.' or '-'"},
        {"too long", "abcdefghijklmnop",
         "interface name \"abcdefghijklmnop\" is longer than "
         "15 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same bad name goes through both Set overloads and Delete, and the text must not
        // depend on which of them refused it.
        EXPECT_EQ(ThrownText([&] { DhcpServer().Set(c.ifname, Valid4()); }), c.what);
        EXPECT_EQ(ThrownText([&] { DhcpServer().Set(c.ifname, Valid6()); }), c.what);
        EXPECT_EQ(ThrownText([&] { DhcpServer().Delete(c.ifname); }), c.what);
    }
    // The name is checked before anything is created: after all these refusals not even the store
    // directory exists.
    EXPECT_FALSE(exists("/etc/varonet/dhcpserver"));
    // Names of real interfaces pass: VLANs, bridges, underscores, 15 characters.
    for (const char* ok : {"eth0.100", "br-lan", "ovs_eth0", "abcdefghijklmno"})
        EXPECT_NO_THROW(DhcpServer().Set(ok, Valid4())) << ok;
}

TEST_F(DhcpServerTest, RefusesIPv4RecordsThatCannotBeServed) {
    // A case changes a valid record just enough to break one rule, and the expected text tells
    // which check refused it. That pins the order of the checks too, since some records break
    // several rules.
    struct Case {
        const char* name;
        std::function<void(DhcpServer::Conf4&)> change;
        const char* what;
    };
    auto v4 = [](const char* t) { return make_address_v4(t); };
    const Case cases[] = {
        {"begin after end", [&](auto& c) { c.begin = v4("192.168.1.201"); },
         "IPv4 range begin 192.168.1.201 lies after its end 192.168.1.200"},
        {"end in another network", [&](auto& c) { c.end = v4("192.168.2.10"); },
         "IPv4 range end 192.168.2.10 lies outside the network 192.168.1.0/24 of its begin"},
        {"narrow prefix", [&](auto& c) { c.prefix = 25; },
         "IPv4 range end 192.168.1.200 lies outside the network 192.168.1.0/25 of its begin"},
        {"gateway outside", [&](auto& c) { c.gateway = v4("10.0.0.1"); },
         "IPv4 gateway 10.0.0.1 lies outside the network 192.168.1.0/24"},
        {"no gateway", [&](auto& c) { c.gateway = v4("0.0.0.0"); },
         "IPv4 gateway 0.0.0.0 lies outside the network 192.168.1.0/24"},
        {"gateway broadcast", [&](auto& c) { c.gateway = v4("192.168.1.255"); },
         "IPv4 gateway 192.168.1.255 is the broadcast address of 192.168.1.0/24"},
        {"begin network address", [&](auto& c) { c.begin = v4("192.168.1.0"); },
         "IPv4 range begin 192.168.1.0 is the network address of 192.168.1.0/24"},
        {"end broadcast", [&](auto& c) { c.end = v4("192.168.1.255"); },
         "IPv4 range end 192.168.1.255 is the broadcast address of 192.168.1.0/24"},
        {"zero begin", [&](auto& c) { c.begin = v4("0.0.0.0"); },
         "IPv4 range begin 0.0.0.0 is not a unicast host address"},
        {"multicast end", [&](auto& c) { c.end = v4("224.0.0.1"); },
         "IPv4 range end 224.0.0.1 is not a unicast host address"},
        {"prefix 0", [&](auto& c) { c.prefix = 0; },
         "IPv4 prefix length 0 leaves no network to serve"},
        {"lease 0", [&](auto& c) { c.lease = 0; },
         "IPv4 lease time 0 is out of range (1 to 2147483647 seconds)"},
        {"lease beyond int32", [&](auto& c) { c.lease = 2147483648u; },
         "IPv4 lease time 2147483648 is out of range (1 to 2147483647 seconds)"},
        {"domain with comma", [&](auto& c) { c.domain = "a.example,b.example"; },
         "domain \"a.example,b.example\" is not a valid domain name"},
        {"domain with line feed", [&](auto& c) { c.domain = "a\nserver=1.2.3.4"; },
         "domain \"a\\x0Aserver=1.2.3.4\" is not a valid domain name"},
        {"domain label hyphen", [&](auto& c) { c.domain = "-bad.example"; },
         "domain \"-bad.example\" is not a valid domain name"},
    };
    // Stored before the loop so that each refusal has a good record to leave alone.
    DhcpServer().Set("eth0", Valid4());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhcpServer::Conf4 conf = Valid4();
        conf.begin = v4("192.168.1.2");  // so the first case differs from the stored one
        // Runs after the begin is set above, so a case that chooses its own begin overrides it.
        c.change(conf);
        EXPECT_EQ(ThrownText([&] { DhcpServer().Set("eth0", conf); }), c.what);
        // A refused Set must not touch the file: the list still gives the record stored before the
        // loop.
        ExpectEqual4(DhcpServer().List4().at("eth0"), Valid4());
    }
}

TEST_F(DhcpServerTest, AcceptsIPv4EdgesThatCanBeServed) {
    auto v4 = [](const char* t) { return make_address_v4(t); };
    // Records at the limits of the rules, which Set must accept and store unchanged. The first has
    // a range of a single address, so begin equal to end is no "begin after end", and the last has
    // the shortest lease allowed.
    const std::function<void(DhcpServer::Conf4&)> changes[] = {
        [&](auto& c) { c.begin = c.end = v4("192.168.1.150"); },
        [&](auto& c) {  // a /31 has no network or broadcast address
            c.prefix = 31;
            c.begin = c.gateway = v4("10.0.0.0");
            c.end = v4("10.0.0.1");
        },
        [&](auto& c) {  // the 5-bit field of a request's prefix 33
            c.prefix = 1;
            c.gateway = v4("130.0.0.1");
        },
        [&](auto& c) { c.lease = 1; },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        // These changes have no names, so the index tells which one failed.
        SCOPED_TRACE(i);
        DhcpServer::Conf4 conf = Valid4();
        changes[i](conf);
        ASSERT_NO_THROW(DhcpServer().Set("eth0", conf));
        ExpectEqual4(DhcpServer().List4().at("eth0"), conf);
    }
}

TEST_F(DhcpServerTest, RefusesIPv6RecordsThatCannotBeServed) {
    struct Case {
        const char* name;
        std::function<void(DhcpServer::Conf6&)> change;
        const char* what;
    };
    auto v6 = [](const char* t) { return make_address_v6(t); };
    // Several cases sit right at a limit. The range of Valid6 ends at ::1ff in its /64, so a begin
    // at ::200 is one past it, and the preferred lifetime 7201 is one second above the valid 7200.
    // The case with valid lifetime 0 sets the preferred one to 0 too, so that only the range check
    // can refuse it and not the comparison of the two.
    const Case cases[] = {
        {"unknown type", [&](auto& c) { c.type = static_cast<DhcpServer::Conf6::Type>(3); },
         "unknown IPv6 type 3"},
        {"prefix longer than /64", [&](auto& c) { c.prefix = v6("fd00:1:2:3::1"); },
         "IPv6 prefix fd00:1:2:3::1 is not a /64 prefix: its last 64 bits are set"},
        {"zero prefix", [&](auto& c) { c.prefix = v6("::"); },
         "IPv6 prefix :: is not a network prefix"},
        {"multicast prefix", [&](auto& c) { c.prefix = v6("ff02::"); },
         "IPv6 prefix ff02:: is not a network prefix"},
        {"begin in another /64", [&](auto& c) { c.begin = v6("fd00:1:2:4::100"); },
         "IPv6 range begin fd00:1:2:4::100 lies outside the /64 network of prefix fd00:1:2:3::"},
        {"range across /64s", [&](auto& c) { c.end = v6("fd00:1:2:4::1"); },
         "IPv6 range end fd00:1:2:4::1 lies outside the /64 network of prefix fd00:1:2:3::"},
        {"begin after end", [&](auto& c) { c.begin = v6("fd00:1:2:3::200"); },
         "IPv6 range begin fd00:1:2:3::200 lies after its end fd00:1:2:3::1ff"},
        {"stateful without range", [&](auto& c) { c.begin = c.end = v6("::"); },
         "IPv6 range begin :: lies outside the /64 network of prefix fd00:1:2:3::"},
        {"ra-only half a range",
         [&](auto& c) {
             // The begin of Valid6 stays set. Only "::" at both ends counts as no range, so the
             // single "::" is checked like any other address and lies outside the prefix.
             c.type = DhcpServer::Conf6::RA_ONLY;
             c.end = v6("::");
         },
         "IPv6 range end :: lies outside the /64 network of prefix fd00:1:2:3::"},
        {"valid lifetime 0", [&](auto& c) { c.valid_life_time = c.prefer_life_time = 0; },
         "IPv6 valid lifetime 0 is out of range (1 to 2147483647 seconds)"},
        {"valid lifetime beyond int32", [&](auto& c) { c.valid_life_time = 4294967295u; },
         "IPv6 valid lifetime 4294967295 is out of range (1 to 2147483647 seconds)"},
        {"preferred above valid", [&](auto& c) { c.prefer_life_time = 7201; },
         "IPv6 preferred lifetime 7201 exceeds the valid lifetime 7200"},
    };
    DhcpServer().Set("eth0", Valid6());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhcpServer::Conf6 conf = Valid6();
        c.change(conf);
        EXPECT_EQ(ThrownText([&] { DhcpServer().Set("eth0", conf); }), c.what);
        // The scope id of the gateway is part of this comparison, so the kept record has to be
        // whole and not merely present.
        ExpectEqual6(DhcpServer().List6().at("eth0"), Valid6());
    }
}

TEST_F(DhcpServerTest, DamagedRecordFailsTheListWithItsName) {
    // This record is good, yet the IPv4 list below must fail as a whole: a damaged neighbour is
    // reported, not left out in silence.
    DhcpServer().Set("eth0", Valid4());
    // The octet 300 makes "begin" no address. The fields after it are missing too, but the message
    // names "begin", the first one that can't be read.
    writeFile("/etc/varonet/dhcpserver/eth1.ipv4", "enable=\"yes\"\nbegin=\"192.168.9.300\"\n");
    // Only "yes" and "no" stand for a flag in these files, so "maybe" is malformed. Each list
    // reads its own family, which is why the two calls below name different files.
    writeFile("/etc/varonet/dhcpserver/eth1.ipv6", "enable=\"maybe\"\n");
    EXPECT_EQ(ThrownText([] { DhcpServer().List4(); }),
              "stored IPv4 configuration of eth1 (/etc/varonet/dhcpserver/eth1.ipv4) is "
              "damaged: \"begin\" is missing or malformed");
    EXPECT_EQ(ThrownText([] { DhcpServer().List6(); }),
              "stored IPv6 configuration of eth1 (/etc/varonet/dhcpserver/eth1.ipv6) is "
              "damaged: \"enable\" is missing or malformed");
}

// A domain goes into dnsmasq lines as it is: one that Set would refuse (here blanks that
// push a directive past dnsmasq's 1024-byte piece) makes the stored record damaged.
TEST_F(DhcpServerTest, StoredDomainIsCheckedWhenRead) {
    DhcpServer::Conf4 conf = Valid4();
    conf.domain = "home.lan";
    DhcpServer().Set("eth0", conf);
    std::string text = readFile("/etc/varonet/dhcpserver/eth0.ipv4");
    const std::string stored = "domain=\"home.lan\"";
    // Makes sure the line is there before it is replaced: find would otherwise give npos, and
    // replace throws std::out_of_range for that position.
    ASSERT_NE(text.find(stored), std::string::npos) << text;
    // Replaces the domain line alone and leaves the rest as Set wrote it, so the domain is the
    // only field that can make this record damaged.
    text.replace(text.find(stored), stored.size(),
                 "domain=\"home.lan" + std::string(1100, ' ') + "enable-tftp\"");
    writeFile("/etc/varonet/dhcpserver/eth0.ipv4", text);
    EXPECT_EQ(ThrownText([] { DhcpServer().List4(); }),
              "stored IPv4 configuration of eth0 (/etc/varonet/dhcpserver/eth0.ipv4) is "
              "damaged: \"domain\" is missing or malformed");
}

TEST_F(DhcpServerTest, IgnoresFilesThatAreNoRecords) {
    DhcpServer().Set("eth0", Valid4());
    // A replace in progress and unrelated files.
    writeFile("/etc/varonet/dhcpserver/.eth0.ipv4.Ab12Cd", "half");
    writeFile("/etc/varonet/dhcpserver/notes.txt", "x");
    // If either file were taken for a record, its text would fail the list as damaged. The name of
    // the unfinished replace contains ".ipv4" but doesn't end in it, so looking for the suffix
    // anywhere in the name would not do.
    const auto list = DhcpServer().List4();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.begin()->first, "eth0");
}

TEST_F(DhcpServerTest, ChangesAreAppliedThroughTheServiceScript) {
    DhcpServer().Set("eth0", Valid4());
    DhcpServer().Set("eth0", Valid6());
    DhcpServer().Delete("eth0");
    // Three changes give three runs. Delete takes out both the IPv4 and the IPv6 record of eth0
    // but runs the script once, not once per family.
    EXPECT_EQ(root.RcCalls(), (std::vector<std::string>{"nat-restart-dhcp", "nat-restart-dhcp",
                                                        "nat-restart-dhcp"}));
    // Neither a refused record nor the removal of nothing runs the script.
    DhcpServer::Conf4 refused = Valid4();
    refused.lease = 0;
    EXPECT_THROW(DhcpServer().Set("eth0", refused), varo::net::Error);
    // The first Delete has already removed eth0, so there is nothing left to remove and nothing to
    // apply.
    DhcpServer().Delete("eth0");
    EXPECT_EQ(root.RcCalls().size(), 3u);
}

TEST_F(DhcpServerTest, ChangeTheServiceRefusesIsPutBack) {
    DhcpServer().Set("eth0", Valid4());
    // From here on the script exits with 1. The first Set ran it once, and each of the three
    // refused changes below runs it twice, to apply the change and again after putting the old
    // record back, which gives the 1 + 3 * 2 = 7 calls counted below.
    root.SetRcStatus(1);
    DhcpServer::Conf4 changed = Valid4();
    changed.lease = 60;
    EXPECT_EQ(ThrownText([&] { DhcpServer().Set("eth0", changed); }),
              "the IPv4 configuration of eth0 was not applied (/etc/rc.network "
              "nat-restart-dhcp exited with status 1); the previous configuration is kept");
    ExpectEqual4(DhcpServer().List4().at("eth0"), Valid4());
    // There was no record for eth1 before, so putting back the previous state means removing the
    // new file, and the IPv6 list is empty again.
    EXPECT_EQ(ThrownText([&] { DhcpServer().Set("eth1", Valid6()); }),
              "the IPv6 configuration of eth1 was not applied (/etc/rc.network "
              "nat-restart-dhcp exited with status 1); the previous configuration is kept");
    EXPECT_TRUE(DhcpServer().List6().empty());
    EXPECT_EQ(ThrownText([&] { DhcpServer().Delete("eth0"); }),
              "the removal of the configuration of eth0 was not applied (/etc/rc.network "
              "nat-restart-dhcp exited with status 1); the previous configuration is kept");
    // Here the change was a removal, so the undo has to write the deleted record again with all
    // its fields.
    ExpectEqual4(DhcpServer().List4().at("eth0"), Valid4());
    // Each refusal ran the script once more so that the fragments follow the store again.
    EXPECT_EQ(root.RcCalls().size(), 1u + 3 * 2);

    // Without the script the change fails because nothing can be started, which the message
    // reports with the system's reason instead of an exit status. The run after the undo can't
    // start either, and the old record must be back all the same.
    root.Remove("/etc/rc.network");
    EXPECT_EQ(ThrownText([&] { DhcpServer().Set("eth0", changed); }),
              "the IPv4 configuration of eth0 was not applied (/etc/rc.network "
              "nat-restart-dhcp could not be run: No such file or directory); the previous "
              "configuration is kept");
    ExpectEqual4(DhcpServer().List4().at("eth0"), Valid4());
}

TEST_F(DhcpServerTest, FailedWriteKeepsTheOldRecord) {
    DhcpServer().Set("eth0", Valid4());
    DhcpServer::Conf4 changed = Valid4();
    changed.lease = 60;
    {
        // The record takes more than 16 bytes, so its write breaks off partway. The inner block
        // ends the limit before the checks and the reads that follow it.
        FileSizeLimit limit(16);
        EXPECT_EQ(ThrownText([&] { DhcpServer().Set("eth0", changed); }),
                  "cannot store the IPv4 configuration of eth0 in "
                  "/etc/varonet/dhcpserver/eth0.ipv4: File too large");
    }
    ExpectEqual4(DhcpServer().List4().at("eth0"), Valid4());
    // The new text must not have reached the record's own file, and the unfinished one must be
    // gone from the directory.
    EXPECT_EQ(DirEntries(path("/etc/varonet/dhcpserver")), std::vector<std::string>{"eth0.ipv4"});
    EXPECT_EQ(root.RcCalls().size(), 1u);  // only the first Set was applied
}

TEST_F(DhcpServerTest, StoreThatCannotBeCreatedFailsTheSet) {
    // With a regular file as its parent, the store directory can't be made, and the Set has to
    // report that instead of a failed write.
    writeFile("/etc/varonet", "a file where the store directory belongs");
    EXPECT_EQ(ThrownText([] { DhcpServer().Set("eth0", Valid4()); }),
              "cannot create directory /etc/varonet/dhcpserver: Not a directory");
    // Nothing was stored, so there was nothing to apply: the script runs only after the record is
    // in place.
    EXPECT_TRUE(root.RcCalls().empty());
}

}  // namespace
