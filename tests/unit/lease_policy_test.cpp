// Lease-entry policies: which entries each version makes, their members and cuts.
#include "lease_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

using varo::test::ParseJson;

// Longer than the 20 characters an untyped IPv4 identifier is cut to, so it shows that an IPv6
// identifier is kept whole.
constexpr char kDuid[] = "00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc";  // 41 characters
// Eight groups of four digits and seven colons, the longest an IPv6 address gets in plain
// hexadecimal form.
constexpr char kLongV6[] = "fd00:1111:2222:3333:4444:5555:6666:7777";  // 39 characters

// The arguments of one policy call, in the order the call operator takes them.
struct Call {
    const char* identifier;
    // Selects the list an entry goes to. Empty text, an incomplete address such as "192.168.1" or
    // one with a scope id makes no entry in either version.
    const char* ip;
    // Empty text is still written as a member, unlike an empty expire or ifname, which is left
    // out.
    const char* hostname;
    const char* expire;
    const char* ifname;
};

// Builds a new policy for each call, so the result holds the entry of that call alone and both
// versions can be given the same input.
template <class Policy>
Json::Value Entries(const Call& call) {
    Policy policy;
    policy(call.identifier, call.ip, call.hostname, call.expire, call.ifname);
    return policy.Result();
}

TEST(LeasePolicyTest, EachVersionFilesOneCallAsItsPartSays) {
    struct Case {
        const char* name;
        Call call;
        // Version 1 is a flat array of IPv4 entries that name the identifier "mac"; an IPv6 call
        // leaves it empty.
        const char* v1;
        // Version 2 is an object with one list per family, both present even when empty, and names
        // the identifier "clid".
        const char* v2;
    } cases[] = {
        {"IPv4 lease with every member",
         {"02:00:00:aa:bb:cc", "192.168.1.20", "laptop", "0,1,2", "eth0"},
         R"([{"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.20","hostname":"laptop",
              "ifname":"eth0","expire":"0,1,2"}])",
         R"({"ipv4":[{"clid":"02:00:00:aa:bb:cc","ip":"192.168.1.20","hostname":"laptop",
                      "ifname":"eth0","expire":"0,1,2"}],"ipv6":[]})"},
        {"reservation: empty host name kept, no expire or ifname",
         {"02:00:00:aa:bb:cc", "192.168.1.20", "", "", ""},
         R"([{"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.20","hostname":""}])",
         R"({"ipv4":[{"clid":"02:00:00:aa:bb:cc","ip":"192.168.1.20","hostname":""}],
             "ipv6":[]})"},
        {"IPv4 identifier of 23 characters cut to 20",
         {"02:00:00:aa:bb:cc:dd:e", "10.0.0.1", "h", "unlimited", ""},
         R"([{"mac":"02:00:00:aa:bb:cc:dd","ip":"10.0.0.1","hostname":"h",
              "expire":"unlimited"}])",
         R"({"ipv4":[{"clid":"02:00:00:aa:bb:cc:dd","ip":"10.0.0.1","hostname":"h",
                      "expire":"unlimited"}],"ipv6":[]})"},
        {"typed hardware address (16-byte, type 32) whole, in both entry forms",
         {"20-00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff", "10.0.0.2", "ib", "0,0,5", "ib0"},
         R"([{"mac":"20-00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff","ip":"10.0.0.2",
              "hostname":"ib","ifname":"ib0","expire":"0,0,5"}])",
         R"({"ipv4":[{"clid":"20-00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff",
                      "ip":"10.0.0.2","hostname":"ib","ifname":"ib0","expire":"0,0,5"}],
             "ipv6":[]})"},
        {"typed hardware address without interface",
         {"20-00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff", "10.0.0.2", "ib", "", ""},
         R"([{"mac":"20-00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff","ip":"10.0.0.2",
              "hostname":"ib"}])",
         R"({"ipv4":[{"clid":"20-00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff",
                      "ip":"10.0.0.2","hostname":"ib"}],"ipv6":[]})"},
        {"IPv6 only in version 2, identifier and address whole",
         {kDuid, kLongV6, "printer", "expired", "eth1"},
         "[]",
         R"({"ipv4":[],"ipv6":[{"clid":"00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc",
             "ip":"fd00:1111:2222:3333:4444:5555:6666:7777","hostname":"printer",
             "ifname":"eth1","expire":"expired"}]})"},
        {"link-local IPv6",
         {"02:00:00:aa:bb:cc", "fe80::1", "", "", ""},
         "[]",
         R"({"ipv4":[],"ipv6":[{"clid":"02:00:00:aa:bb:cc","ip":"fe80::1","hostname":""}]})"},
        {"empty address", {"02:00:00:aa:bb:cc", "", "h", "", ""}, "[]", R"({"ipv4":[],"ipv6":[]})"},
        {"damaged address",
         {"02:00:00:aa:bb:cc", "192.168.1", "h", "", ""},
         "[]",
         R"({"ipv4":[],"ipv6":[]})"},
        {"IPv6 with scope id",
         {"02:00:00:aa:bb:cc", "fe80::1%eth0", "h", "", ""},
         "[]",
         R"({"ipv4":[],"ipv6":[]})"},
    };
    // The cut applies to a plain IPv4 identifier: "02:00:00:aa:bb:cc:dd:e" ends after "dd", at 20
    // characters. One with a type prefix, such as "20-00:11:...", passes whole at 50 characters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed values are compared, not text, so the line breaks and the member order in the
        // expected strings do not matter.
        EXPECT_EQ(Entries<LeaseV4Only>(c.call), ParseJson(c.v1));
        EXPECT_EQ(Entries<LeaseV4V6>(c.call), ParseJson(c.v2));
    }
}

TEST(LeasePolicyTest, EntriesFollowCallOrderAndAFreshResultHasItsShape) {
    // Without any call the result is already an empty array, not a JSON null.
    EXPECT_EQ(LeaseV4Only().Result(), ParseJson("[]"));
    EXPECT_EQ(LeaseV4V6().Result(), ParseJson(R"({"ipv4":[],"ipv6":[]})"));

    // Kept across all three calls, unlike the policies in Entries, so that the entries accumulate.
    LeaseV4Only v1;
    LeaseV4V6 v2;
    // The address ending in .2 comes before .1, so sorted output would fail, and an IPv6 call
    // stands between the two IPv4 ones.
    for (const Call& call :
         {Call{"02:00:00:00:00:02", "10.0.0.2", "b", "", ""}, Call{kDuid, "fd00::1", "", "", ""},
          Call{"02:00:00:00:00:01", "10.0.0.1", "a", "", ""}}) {
        v1(call.identifier, call.ip, call.hostname, call.expire, call.ifname);
        v2(call.identifier, call.ip, call.hostname, call.expire, call.ifname);
    }
    // The IPv6 call leaves no gap or placeholder in version 1.
    EXPECT_EQ(v1.Result(), ParseJson(R"([
        {"mac":"02:00:00:00:00:02","ip":"10.0.0.2","hostname":"b"},
        {"mac":"02:00:00:00:00:01","ip":"10.0.0.1","hostname":"a"}])"));
    // Call order holds within each list; the position of the IPv6 call among the others is not
    // recorded.
    EXPECT_EQ(v2.Result(), ParseJson(R"({
        "ipv4":[{"clid":"02:00:00:00:00:02","ip":"10.0.0.2","hostname":"b"},
                {"clid":"02:00:00:00:00:01","ip":"10.0.0.1","hostname":"a"}],
        "ipv6":[{"clid":"00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc","ip":"fd00::1",
                 "hostname":""}]})"));
}

}  // namespace
