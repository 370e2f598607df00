// Server configuration handlers: DHCPGet, DHCPSet, DHCPDelete and their version-2 forms,
// against the real network library in a temporary root. What a handler stored is read
// back through the library's List4/List6 (by way of DHCPGet's answer or directly).
//
// DhcpServer::List6 is interposed below so that a test can make it fail or return a record
// the library itself would never store (an IPv6 type outside 0-2); unless a test says so,
// it forwards to the library.
#include <dlfcn.h>
#include <syslog.h>

#include <functional>

#include "dhcp_base.h"
#include "fixture.h"
#include "varo/net.h"

namespace {

using varo::net::DhcpServer;
using List6Result = std::map<std::string, DhcpServer::Conf6>;
// Empty means the real List6 runs. A test that fills it changes every call that reaches the
// definition below, in handlers as well as in the test itself, so it has to be emptied again
// before the next test.
std::function<List6Result()> gFakeList6;

}  // namespace

// The interposing depends on the library being a shared object: the dynamic linker finds this
// program's definition of the symbol first, while RTLD_NEXT skips it and finds the library's. The
// signature has to stay the one declared in varo/net.h, or the two no longer share a symbol.
List6Result varo::net::DhcpServer::List6() const {
    if (gFakeList6) return gFakeList6();
    using Real = List6Result (*)(const DhcpServer*);
    // The lookup runs once, at the first call that is not faked, and its result is kept for the
    // whole process. The string is the mangled name, with the const and the cxx11 tag of the
    // return type in it, so a change to the member's name, namespace or parameters must be made
    // here too. The member is called as a plain function whose first argument is `this`.
    static const Real real =
        reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_ZNK4varo3net10DhcpServer5List6B5cxx11Ev"));
    // dlsym gives null for a name it cannot find. Without this check a stale mangled name would
    // end in a call through a null pointer rather than in a readable message.
    if (!real) throw std::logic_error("the library's DhcpServer::List6 is not found");
    return real(this);
}

namespace {

using varo::test::CallHandler;
using varo::test::ParseJson;

constexpr char kV4[] = R"({"enable": true, "begin": "192.168.1.10", "end": "192.168.1.99",
    "prefix": 24, "gateway": "192.168.1.1", "dns1": "192.168.1.1", "dns2": "",
    "domain": "lan", "lease": 86400, "use_host_dns": false})";
constexpr char kV6[] = R"({"enable": true, "type": "stateful", "prefix": "fd00::",
    "begin": "fd00::10", "end": "fd00::99", "gateway": "fd00::1", "dns1": "fd00::1",
    "dns2": "", "prefer_life_time": 3600, "valid_life_time": 7200, "use_host_dns": true})";
// kV4 and kV6 as DHCPGet reports them once stored.
constexpr char kV4Stored[] = R"({"enable": true, "begin": "192.168.1.10",
    "end": "192.168.1.99", "prefix": 24, "gateway": "192.168.1.1", "dns1": "192.168.1.1",
    "dns2": "0.0.0.0", "domain": "lan", "lease": 86400, "use_host_dns": false})";
// Differs from kV6 in dns2 only, so a stored record can be compared as a whole.
constexpr char kV6Stored[] = R"({"enable": true, "type": "stateful", "prefix": "fd00::",
    "begin": "fd00::10", "end": "fd00::99", "gateway": "fd00::1", "dns1": "fd00::1",
    "dns2": "::", "prefer_life_time": 3600, "valid_life_time": 7200, "use_host_dns": true})";

// JSON (a value, or JSON text for JT) as compact text, so that values compare as a client sees them
// (JsonCpp tells signed and unsigned numbers apart; the text does not).
std::string J(const Json::Value& v) { return VARO::ToCompactJson(v); }
// Parsing expected text and writing it again removes its layout and member order, which is why the
// literals below may span lines and name their members in a readable order.
std::string JT(const std::string& text) { return J(ParseJson(text)); }

// `base` (JSON object text) with the members of `patch` (JSON object text) replaced.
std::string With(const char* base, const std::string& patch) {
    // The patch is shallow: a member is replaced as a whole, and one that `base` lacks is added.
    // With(kV4, {"prefix": 40, "end": "x"}) changes those two and leaves the rest as they were.
    Json::Value v = ParseJson(base);
    const Json::Value p = ParseJson(patch);
    for (const std::string& name : p.getMemberNames()) v[name] = p[name];
    return VARO::ToCompactJson(v);
}
// Used to build requests that lack a required member. Removing a name that `base` does not have
// changes nothing.
std::string Without(const char* base, const char* member) {
    Json::Value v = ParseJson(base);
    v.removeMember(member);
    return VARO::ToCompactJson(v);
}

// The helpers are public because CheckSetCases and CheckDelete are free functions that receive the
// fixture by reference, which lets one table serve two handlers.
class ServerConfigTest : public varo::test::RootTest {
public:
    // GoogleTest runs this even after an ASSERT has left the test body early, so a fake cannot
    // reach the next test.
    void TearDown() override { gFakeList6 = nullptr; }

    // What DHCPGet answers now, as the "data" array.
    Json::Value Stored() {
        // The check does not stop the test. A failed answer has no "data", so the lookup below
        // yields a JSON null, which also differs from the "[]" that callers expect for an empty
        // store.
        const Json::Value answer = CallHandler(DHCPGet, "{}");
        EXPECT_TRUE(answer["success"].asBool()) << answer;
        return answer["data"]["data"];
    }
    // Every captured line is an error-priority line; returns the texts.
    std::vector<std::string> ErrorLines() {
        for (const auto& line : varo::test::CapturedLog()) EXPECT_EQ(line.priority, LOG_ERR);
        return logLines();
    }
    // Puts eth0 back to unconfigured between cases; other interfaces are left as they are, so a
    // table that uses this must keep to eth0. The log is cleared last so that nothing written
    // during the delete counts for the next case. The first case calls it with nothing stored, so
    // deleting an absent record must not throw.
    void Reset() {
        DhcpServer().Delete("eth0");
        varo::test::ClearLog();
    }
};

// `answer` and `stored` are JSON text compared after JT. `log` must match line for line and in
// order, so an empty list means that the handler logs nothing at all.
struct SetCase {
    const char* name;
    std::string params;
    const char* answer;
    std::vector<std::string> log;
    std::string stored;  // DHCPGet's "data" afterwards
};

std::vector<SetCase> SetCases() {
    const std::string v4 = std::string(R"({"ifname": "eth0", "ipv4": )") + kV4 + "}";
    const std::string v6 = std::string(R"({"ifname": "eth0", "ipv6": )") + kV6 + "}";
    // These wrappers take a part that is already patched. Patching the whole request with With
    // would not do, since it would replace all of "ipv4" instead of one member in it.
    auto req4 = [](const std::string& ipv4) {
        return R"({"ifname": "eth0", "ipv4": )" + ipv4 + "}";
    };
    auto req6 = [](const std::string& ipv6) {
        return R"({"ifname": "eth0", "ipv6": )" + ipv6 + "}";
    };
    auto both = [](const std::string& ipv4, const std::string& ipv6) {
        return R"({"ifname": "eth0", "ipv4": )" + ipv4 + R"(, "ipv6": )" + ipv6 + "}";
    };
    const std::string only4 = std::string(R"([{"ifname": "eth0", "ipv4": )") + kV4Stored + "}]";
    const std::string only6 = std::string(R"([{"ifname": "eth0", "ipv6": )") + kV6Stored + "}]";
    const std::string all = std::string(R"([{"ifname": "eth0", "ipv4": )") + kV4Stored +
                            R"(, "ipv6": )" + kV6Stored + "}]";
    const char* ok = R"({"success": true, "data": null})";
    // A 4300 answer does not say why; the reason is in the log line. The 4302 cases in this table
    // are the reverse: the reason is in "data" and the log stays empty.
    const char* failed = R"({"success": false, "error": {"code": 4300, "data": null}})";
    const std::string v4Failed = "dhcp_base:N Failed to set dhcpserver v4: ";
    // What follows the prefix is the text of the failure. Control characters in it are expected
    // escaped, a line feed as \x0a and the byte 7f as \x7f, so that one failure stays one log line
    // whatever the request held.
    const std::string v6Failed = "dhcp_base:N Failed to set dhcpserver v6: ";
    // A part with a missing or mistyped member counts as not given as long as the other part
    // matches; a part of the right shape with a bad value fails the whole request. With a good
    // IPv6 part, "prefix": "24" in IPv4 still stores IPv6, but "gateway": "" stores nothing. If
    // neither part matches, the answer joins one reason for each, hence "ifname: missing" twice.
    // Addresses are converted before the prefix is checked: prefix 40 with end "x" gives "Invalid
    // argument", not the range message.
    return {
        {"IPv4 only", v4, ok, {}, only4},
        {"IPv6 only", v6, ok, {}, only6},
        {"both", both(kV4, kV6), ok, {}, all},
        {"IPv4 good, IPv6 malformed: IPv4 stored", both(kV4, Without(kV6, "type")), ok, {}, only4},
        {"IPv6 good, IPv4 malformed: IPv6 stored",
         both(With(kV4, R"({"prefix": "24"})"), kV6),
         ok,
         {},
         only6},
        {"second DNS kept when given",
         req4(With(kV4, R"({"dns2": "192.168.1.2"})")),
         ok,
         {},
         R"([{"ifname": "eth0", "ipv4": )" + With(kV4Stored, R"({"dns2": "192.168.1.2"})") + "}]"},
        {"integral real prefix", req4(With(kV4, R"({"prefix": 24.0})")), ok, {}, only4},
        {"no ifname",
         Without(v4.c_str(), "ifname"),
         R"({"success": false, "error": {"code": 4302, "data": "ifname: missing,ifname: missing"}})",
         {},
         "[]"},
        {"neither part",
         R"({"ifname": "eth0"})",
         R"({"success": false, "error": {"code": 4302, "data": "ipv4: missing,ipv6: missing"}})",
         {},
         "[]"},
        {"IPv4 mistyped, no IPv6",
         req4(With(kV4, R"({"lease": -1})")),
         R"({"success": false, "error": {"code": 4302,
             "data": "ipv4.lease: expected uint,ipv6: missing"}})",
         {},
         "[]"},
        {"empty IPv4 gateway",
         req4(With(kV4, R"({"gateway": ""})")),
         failed,
         {v4Failed + "Invalid argument"},
         "[]"},
        {"empty IPv4 begin",
         req4(With(kV4, R"({"begin": ""})")),
         failed,
         {v4Failed + "Invalid argument"},
         "[]"},
        {"short dotted IPv4",
         req4(With(kV4, R"({"dns1": "192.168.1"})")),
         failed,
         {v4Failed + "Invalid argument"},
         "[]"},
        {"IPv4 with blank",
         req4(With(kV4, R"({"end": "192.168.1.99 "})")),
         failed,
         {v4Failed + "Invalid argument"},
         "[]"},
        {"prefix 33 refused",
         req4(With(kV4, R"({"prefix": 33})")),
         failed,
         {v4Failed + "prefix 33 out of range 0-31"},
         "[]"},
        {"prefix 32 refused",
         req4(With(kV4, R"({"prefix": 32})")),
         failed,
         {v4Failed + "prefix 32 out of range 0-31"},
         "[]"},
        {"bad address reported before bad prefix",
         req4(With(kV4, R"({"prefix": 40, "end": "x"})")),
         failed,
         {v4Failed + "Invalid argument"},
         "[]"},
        {"empty IPv6 dns1",
         req6(With(kV6, R"({"dns1": ""})")),
         failed,
         {v6Failed + "Invalid argument"},
         "[]"},
        {"IPv6 type differs in case",
         req6(With(kV6, R"({"type": "Stateful"})")),
         failed,
         {v6Failed + "Unknown v6 type: Stateful"},
         "[]"},
        {"IPv6 type with a line feed stays one log line",
         req6(With(kV6, R"({"type": "ra-only\n<3>forged\u007f"})")),
         failed,
         {v6Failed + "Unknown v6 type: ra-only\\x0a<3>forged\\x7f"},
         "[]"},
        {"IPv4 with a NUL and more after it",
         req4(With(kV4, R"({"dns1": "192.168.1.1\u0000x"})")),
         failed,
         {v4Failed + "Invalid argument"},
         "[]"},
        {"IPv6 with a NUL and more after it",
         req6(With(kV6, R"({"gateway": "fd00::1\u0000x"})")),
         failed,
         {v6Failed + "Invalid argument"},
         "[]"},
        {"IPv4 failure leaves IPv6 unapplied",
         both(With(kV4, R"({"gateway": ""})"), kV6),
         failed,
         {v4Failed + "Invalid argument"},
         "[]"},
        {"IPv6 conversion failure stores no IPv4 either",
         both(kV4, With(kV6, R"({"type": "ra"})")),
         failed,
         {v6Failed + "Unknown v6 type: ra"},
         "[]"},
        {"IPv6 refused by the library stores no IPv4 either",
         both(kV4, With(kV6, R"({"prefix": "fd00::1"})")),
         failed,
         {v6Failed + "IPv6 prefix fd00::1 is not a /64 prefix: its last 64 bits are set"},
         "[]"},
    };
}

// Runs the whole table against one handler, so both versions are held to the same answers, log
// lines and stored records.
void CheckSetCases(ServerConfigTest& t, APIHandler set) {
    for (const SetCase& c : SetCases()) {
        SCOPED_TRACE(c.name);
        t.Reset();
        EXPECT_EQ(J(CallHandler(set, c.params)), JT(c.answer));
        // Read before Stored(), which calls DHCPGet: a line logged by that call would otherwise be
        // taken for one of the handler under test.
        EXPECT_EQ(t.ErrorLines(), c.log);
        EXPECT_EQ(J(t.Stored()), JT(c.stored));
    }
}

TEST_F(ServerConfigTest, SetStoresWhatMatchesAndExplainsTheRest) { CheckSetCases(*this, DHCPSet); }

TEST_F(ServerConfigTest, SetV2GivesTheSameChangesAndAnswers) { CheckSetCases(*this, DHCPSetV2); }

// Both parts are one change: one restart of the service; when the service script refuses
// it, both records are put back (here: none) and the script runs once more on them.
TEST_F(ServerConfigTest, SetOfBothPartsIsOneChangeWithOneRestart) {
    const std::string params =
        std::string(R"({"ifname": "eth0", "ipv4": )") + kV4 + R"(, "ipv6": )" + kV6 + "}";
    EXPECT_EQ(J(CallHandler(DHCPSet, params)), JT(R"({"success": true, "data": null})"));
    // A single entry shows that the two records were written before the script ran, not with a
    // restart after each.
    EXPECT_EQ(root.RcCalls(), std::vector<std::string>{"nat-restart-dhcp"});

    Reset();
    // Comes after Reset, so that script calls made by its delete are not counted below. The
    // failing status is set later still, which leaves the delete a script that succeeds.
    root.Remove("/etc/rc.network.calls");
    root.SetRcStatus(1);
    EXPECT_EQ(J(CallHandler(DHCPSet, params)),
              JT(R"({"success": false, "error": {"code": 4300, "data": null}})"));
    // The line has the v4 prefix although its text covers both families, and there is no second
    // line for v6: the joint change fails once.
    EXPECT_EQ(ErrorLines(),
              std::vector<std::string>{"dhcp_base:N Failed to set dhcpserver v4: the IPv4 and IPv6 "
                                       "configuration of eth0 was not applied (/etc/rc.network "
                                       "nat-restart-dhcp exited with status 1); the previous "
                                       "configuration is kept"});
    EXPECT_EQ(root.RcCalls(), (std::vector<std::string>{"nat-restart-dhcp", "nat-restart-dhcp"}));
    root.SetRcStatus(0);
    EXPECT_EQ(J(Stored()), "[]");
    // Looks at the directory itself, because a leftover file that the list functions pass over
    // would not show in DHCPGet's answer.
    EXPECT_EQ(varo::test::DirEntries(path("/etc/varonet/dhcpserver")), std::vector<std::string>{});
}

TEST_F(ServerConfigTest, SetStoresTheConvertedRecord) {
    const auto answer = CallHandler(
        DHCPSet, std::string(R"({"ifname": "eth0", "ipv4": )") +
                     With(kV4, R"({"prefix": 28, "begin": "10.0.0.2", "end": "10.0.0.14",
                                   "gateway": "10.0.0.1", "dns1": "8.8.8.8", "domain": ""})") +
                     "}");
    ASSERT_EQ(J(answer), JT(R"({"success": true, "data": null})"));
    const auto list = DhcpServer().List4();
    // Fatal, because at() on the next line throws when the record is absent. `conf` refers into
    // `list`, so the list must stay a named variable for as long as it is used.
    ASSERT_EQ(list.count("eth0"), 1u);
    const DhcpServer::Conf4& conf = list.at("eth0");
    EXPECT_TRUE(conf.enable);
    EXPECT_EQ(conf.begin.to_string(), "10.0.0.2");
    EXPECT_EQ(conf.end.to_string(), "10.0.0.14");
    EXPECT_EQ(conf.prefix, 28u);
    EXPECT_EQ(conf.gateway.to_string(), "10.0.0.1");
    EXPECT_EQ(conf.dns1.to_string(), "8.8.8.8");
    EXPECT_EQ(conf.dns2.to_string(), "0.0.0.0");
    EXPECT_EQ(conf.lease, 86400u);
    EXPECT_EQ(conf.domain, "");
    EXPECT_FALSE(conf.use_host_dns);
}

// A refusal of the library is logged with its own text and answered 4300.
TEST_F(ServerConfigTest, LibraryRefusalIsReportedWithItsText) {
    // The range runs backwards, from .50 to .20. Both addresses are well formed, so the handler's
    // conversion succeeds and the refusal comes from the library.
    const std::string v4 = With(kV4, R"({"begin": "192.168.1.50", "end": "192.168.1.20"})");
    std::string why;
    try {
        // Gets the expected text by giving the library the same record directly, so the test does
        // not depend on its wording. The fields must stay equal to the patched kV4, or the library
        // might refuse this record for a different reason than the handler's.
        DhcpServer::Conf4 conf;
        conf.enable = true;
        conf.begin = boost::asio::ip::make_address_v4("192.168.1.50");
        conf.end = boost::asio::ip::make_address_v4("192.168.1.20");
        conf.prefix = 24;
        conf.gateway = boost::asio::ip::make_address_v4("192.168.1.1");
        conf.dns1 = conf.gateway;
        conf.lease = 86400;
        conf.domain = "lan";
        DhcpServer().Set("eth0", conf);
    } catch (const std::exception& e) {
        why = e.what();
    }
    // If the library accepted the record, `why` would be empty and the comparison below would have
    // no reason to look for.
    ASSERT_NE(why, "");
    varo::test::ClearLog();
    EXPECT_EQ(J(CallHandler(DHCPSet, R"({"ifname": "eth0", "ipv4": )" + v4 + "}")),
              JT(R"({"success": false, "error": {"code": 4300, "data": null}})"));
    EXPECT_EQ(ErrorLines(),
              std::vector<std::string>{"dhcp_base:N Failed to set dhcpserver v4: " + why});
    EXPECT_EQ(J(Stored()), "[]");
}

TEST_F(ServerConfigTest, GetListsEveryInterfaceInByteOrder) {
    EXPECT_EQ(J(CallHandler(DHCPGet, "{}")), JT(R"({"success": true, "data": {"data": []}})"));
    const std::string v4 = kV4;
    const std::string v6 = kV6;
    // The interfaces are stored out of order, and eth2 in two requests that must end up in one
    // entry: setting IPv6 keeps the IPv4 record already there. Byte order puts Eth9 first, since
    // 'E' is less than 'e', and eth10 before eth2, since '1' is less than '2'. An entry has no
    // member for a family that is not stored.
    for (const std::string& params :
         {R"({"ifname": "eth2", "ipv4": )" + v4 + "}", R"({"ifname": "eth10", "ipv4": )" + v4 + "}",
          R"({"ifname": "ovs_eth0", "ipv6": )" + v6 + "}",
          R"({"ifname": "eth2", "ipv6": )" + v6 + "}",
          R"({"ifname": "Eth9", "ipv6": )" + v6 + "}"}) {
        ASSERT_TRUE(CallHandler(DHCPSet, params)["success"].asBool()) << params;
    }
    const std::string s4 = kV4Stored;
    const std::string s6 = kV6Stored;
    EXPECT_EQ(J(CallHandler(DHCPGet, "{}")), JT(R"({"success": true, "data": {"data": [
                  {"ifname": "Eth9", "ipv6": )" +
                                                s6 + R"(},
                  {"ifname": "eth10", "ipv4": )" +
                                                s4 + R"(},
                  {"ifname": "eth2", "ipv4": )" +
                                                s4 + R"(, "ipv6": )" + s6 + R"(},
                  {"ifname": "ovs_eth0", "ipv6": )" +
                                                s6 + "}]}}"));
    EXPECT_EQ(logLines(), std::vector<std::string>{});
}

// A minimal record with a valid type. The addresses not set here are reported as "::", and the two
// lifetimes differ so that an exchange of them would show.
DhcpServer::Conf6 SampleConf6() {
    DhcpServer::Conf6 conf;
    conf.enable = true;
    conf.type = DhcpServer::Conf6::RA_STATELESS;
    conf.prefix = boost::asio::ip::make_address_v6("fd00::");
    conf.prefer_life_time = 1;
    conf.valid_life_time = 2;
    return conf;
}

TEST_F(ServerConfigTest, GetWritesScopeIdsByInterfaceNameOrNumber) {
    DhcpServer::Conf6 conf = SampleConf6();
    conf.gateway = boost::asio::ip::make_address_v6("fe80::1");
    conf.gateway.scope_id(1);  // the loopback interface, present in every namespace
    conf.dns1 = boost::asio::ip::make_address_v6("fd00::53");
    // This address is not link-local, so the scope is expected as the number, even on a machine
    // that has an interface 7. For the link-local addresses around it the interface name is tried
    // first, and the number is used when there is none.
    conf.dns1.scope_id(7);
    conf.dns2 = boost::asio::ip::make_address_v6("fe80::2");
    conf.dns2.scope_id(4000000);  // resolves to no interface
    // Captures the record by value: the function stays in gFakeList6 until TearDown, when the
    // locals of this test are already gone.
    gFakeList6 = [conf] { return List6Result{{"eth0", conf}}; };
    EXPECT_EQ(J(CallHandler(DHCPGet, "{}")), JT(R"({"success": true, "data": {"data": [
        {"ifname": "eth0", "ipv6": {"enable": true, "type": "ra-stateless", "prefix": "fd00::",
         "begin": "::", "end": "::", "gateway": "fe80::1%lo", "dns1": "fd00::53%7",
         "dns2": "fe80::2%4000000", "prefer_life_time": 1, "valid_life_time": 2,
         "use_host_dns": false}}]}})"));
}

TEST_F(ServerConfigTest, GetFailuresReportNothing) {
    // A good IPv4 record is in the store for all the cases, so "data": null below shows that a
    // failure on the IPv6 side holds back the IPv4 entries too.
    ASSERT_TRUE(
        CallHandler(DHCPSet, std::string(R"({"ifname": "eth0", "ipv4": )") + kV4 + "}")["success"]
            .asBool());
    struct Case {
        const char* name;
        std::function<List6Result()> list6;
        const char* log;
    };
    // One bad record fails the whole answer: in the second case eth1 is valid and is still not
    // reported beside eth2 with type 7. The number in the message is signed, so -1 must not appear
    // as a large positive value.
    const Case cases[] = {
        {"List6 throws after List4 succeeded",
         []() -> List6Result { throw varo::net::Error("store unreadable"); },
         "dhcp_base:N Failed to get dhcpserver: store unreadable"},
        {"stored IPv6 type without a name",
         [] {
             DhcpServer::Conf6 conf = SampleConf6();
             conf.type = static_cast<DhcpServer::Conf6::Type>(7);
             return List6Result{{"eth1", SampleConf6()}, {"eth2", conf}};
         },
         "dhcp_base:N Failed to get dhcpserver: Unknown v6 type: 7"},
        {"negative IPv6 type",
         [] {
             DhcpServer::Conf6 conf = SampleConf6();
             conf.type = static_cast<DhcpServer::Conf6::Type>(-1);
             return List6Result{{"eth0", conf}};
         },
         "dhcp_base:N Failed to get dhcpserver: Unknown v6 type: -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the lines of the previous case, since each case expects exactly one.
        varo::test::ClearLog();
        gFakeList6 = c.list6;
        EXPECT_EQ(J(CallHandler(DHCPGet, "{}")),
                  JT(R"({"success": false, "error": {"code": 4300, "data": null}})"));
        EXPECT_EQ(ErrorLines(), std::vector<std::string>{c.log});
    }
}

// Shared by both versions of the delete handler. Here a 4302 answer has null data and its reason
// goes to the log, unlike the 4302 answers of the set handlers.
void CheckDelete(ServerConfigTest& t, APIHandler del) {
    struct Case {
        const char* name;
        const char* params;
        const char* answer;
        std::vector<std::string> log;
        std::vector<std::string> left;  // interfaces still configured
    };
    const char* ok = R"({"success": true, "data": null})";
    const char* bad = R"({"success": false, "error": {"code": 4302, "data": null}})";
    // Deleting an interface that is not configured is a success and logs nothing, so a repeated
    // delete gives the same answer. An ifname of the wrong type is treated as a missing one.
    const Case cases[] = {
        {"removes both families of one interface", R"({"ifname": "eth0"})", ok, {}, {"eth1"}},
        {"unknown interface", R"({"ifname": "eth9"})", ok, {}, {"eth0", "eth1"}},
        {"no ifname", "{}", bad, {"dhcp_base:N no ifname parameter"}, {"eth0", "eth1"}},
        {"ifname not a string",
         R"({"ifname": ["eth0"]})",
         bad,
         {"dhcp_base:N no ifname parameter"},
         {"eth0", "eth1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stores both interfaces anew for each case, which brings back what the case before
        // deleted and replaces what it left. No Reset is needed in between.
        for (const char* ifname : {"eth0", "eth1"}) {
            const std::string params = std::string(R"({"ifname": ")") + ifname + R"(", "ipv4": )" +
                                       kV4 + R"(, "ipv6": )" + kV6 + "}";
            ASSERT_TRUE(CallHandler(DHCPSet, params)["success"].asBool());
        }
        varo::test::ClearLog();
        EXPECT_EQ(J(CallHandler(del, c.params)), JT(c.answer));
        EXPECT_EQ(t.ErrorLines(), c.log);
        std::vector<std::string> left;
        for (const Json::Value& entry : t.Stored()) {
            // An interface that is left must still have both families, so a delete that removed
            // only one of them from the wrong interface would be caught. The names arrive in
            // DHCPGet's byte order, which is the order `left` is written in.
            EXPECT_TRUE(entry.isMember("ipv4") && entry.isMember("ipv6")) << entry;
            left.push_back(entry["ifname"].asString());
        }
        EXPECT_EQ(left, c.left);
    }
}

TEST_F(ServerConfigTest, DeleteRemovesTheInterfaceOrRefusesTheRequest) {
    CheckDelete(*this, DHCPDelete);
}

TEST_F(ServerConfigTest, DeleteV2GivesTheSameChangesAndAnswers) {
    CheckDelete(*this, DHCPDeleteV2);
}

TEST_F(ServerConfigTest, DeleteReportsALibraryRefusal) {
    std::string why;
    try {
        // A name with a slash is refused by the library. As with the set test, the direct call
        // supplies the text to expect, and the check below makes sure that there was a refusal.
        DhcpServer().Delete("a/b");
    } catch (const std::exception& e) {
        why = e.what();
    }
    ASSERT_NE(why, "");
    varo::test::ClearLog();
    EXPECT_EQ(J(CallHandler(DHCPDelete, R"({"ifname": "a/b"})")),
              JT(R"({"success": false, "error": {"code": 4300, "data": null}})"));
    EXPECT_EQ(ErrorLines(),
              std::vector<std::string>{"dhcp_base:N Failed to delete dhcpserver: " + why});
}

}  // namespace
