// The reservation API: "set" replaces the static-host file and restarts the service, "get"
// lists it in the version-1 and version-2 shapes; limits and refusals leave the file as it
// was and restart nothing.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dhcp_base.h"
#include "fixture.h"

namespace {

using varo::test::CallHandler;
using varo::test::ClearLog;
using varo::test::ParseJson;

constexpr char kStatic[] = "/etc/dhcpd/dhcpdStatic.ori";
constexpr char kPlaceholder[] = "/etc/dhcpd/dhcpd-static-static.conf";
constexpr char kVaroInfo[] = "/etc.defaults/varoinfo.conf";
// A valid saved line whose address and name differ from those the requests send, so a test can
// tell at once whether the file was replaced or left alone.
constexpr char kOldFile[] = "dhcp-host=02:00:00:00:00:99,old,10.1.1.1,86400\n";
constexpr char kNullError4302[] = R"({"success":false,"error":{"code":4302,"data":null}})";
constexpr char kSuccess[] = R"({"success":true,"data":null})";

class ReservationApiTest : public varo::test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        // Saves create their files in this directory, so it has to exist first. The failed-save
        // test puts a regular file in its place to make saving impossible.
        root.MkDir("/etc/dhcpd");
    }
    // The argument is pasted in as raw JSON text, not built as a value, so a test can pass an
    // array, or something of the wrong type, exactly as a client would send it.
    Json::Value Set(const std::string& data) {
        return CallHandler(&DHCPSetAddressReservation, R"({"reservationData":)" + data + "}");
    }
    Json::Value SetParams(const Json::Value& params) {
        return CallHandler(&DHCPSetAddressReservation, Json::FastWriter().write(params));
    }
    // The template argument selects the answer's shape. LeaseV4Only gives one flat list of the
    // IPv4 records, with the identifier under "mac"; LeaseV4V6 gives an "ipv4" and an "ipv6" list,
    // with the identifier under "clid" in both.
    Json::Value GetV1() { return CallHandler(&DHCPGetAddressReservation<LeaseV4Only>, "{}"); }
    Json::Value GetV2() { return CallHandler(&DHCPGetAddressReservation<LeaseV4V6>, "{}"); }
    void SetLimit(const char* value) {
        // The value is written between quotes, so leading and trailing blanks are part of what the
        // limit parser gets to see.
        writeFile(kVaroInfo, std::string("reservation_rule_max_count=\"") + value + "\"\n");
    }
};

// {"reservationData": [v4 "mac" elements..., v6 "clid" elements...]}, all distinct.
Json::Value Elements(int v4, int v6) {
    // Created as an array explicitly, so that Elements(0, 0) yields an empty list and not a null
    // member.
    Json::Value data(Json::arrayValue);
    for (int i = 0; i < v4; ++i) {
        char mac[32];
        // The index is spread over the last two pairs, since one pair holds only 256 values: i =
        // 300 gives 02:00:00:00:01:2c.
        snprintf(mac, sizeof(mac), "02:00:00:00:%02x:%02x", i / 256, i % 256);
        Json::Value e;
        e["mac"] = mac;
        e["ip"] = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        e["hostname"] = "host" + std::to_string(i);
        data.append(e);
    }
    for (int i = 0; i < v6; ++i) {
        char clid[32];
        snprintf(clid, sizeof(clid), "00:01:00:01:%02x:%02x", i / 256, i % 256);
        Json::Value e;
        e["clid"] = clid;
        // The decimal digits are read as one hexadecimal group. The highest count used, 501, ends
        // at fd00::501, so the text stays a valid group and no two values meet.
        e["ip"] = "fd00::" + std::to_string(i + 1);
        data.append(e);
    }
    Json::Value params;
    params["reservationData"] = data;
    return params;
}

// ---- set and get -----------------------------------------------------------------------

TEST_F(ReservationApiTest, SetWritesTheFileRestartsAndGetListsBothShapes) {
    // The address picks the line form: IPv4 gives a plain identifier, IPv6 gives an "id:" prefix
    // and brackets, even for the third element, which names a "mac". The fourth has both
    // identifiers and its "mac" is the one written. The unknown member "other" is ignored, and an
    // absent host name is saved like an empty one, as an empty field.
    const Json::Value answer = Set(R"([
        {"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.20","hostname":"laptop","other":1},
        {"clid":"00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc","ip":"fd00::20","hostname":"printer"},
        {"mac":"02:00:00:aa:bb:cd","ip":"fd00::21"},
        {"mac":"02:00:00:aa:bb:ce","clid":"00:01:00:01:ff","ip":"192.168.1.22","hostname":""}
    ])");
    EXPECT_EQ(answer, ParseJson(kSuccess));
    const std::string lines =
        "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.20,86400\n"
        "dhcp-host=id:00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc,printer,[fd00::20],86400\n"
        "dhcp-host=id:02:00:00:aa:bb:cd,,[fd00::21],86400\n"
        "dhcp-host=02:00:00:aa:bb:ce,,192.168.1.22,86400\n";
    EXPECT_EQ(readFile(kStatic), lines);
    // The placeholder is searched, not compared whole, because it may hold more than these lines.
    // They must stand in it together and in the same order as in the static-host file.
    EXPECT_NE(readFile(kPlaceholder).find(lines), std::string::npos);
    EXPECT_EQ(root.RcCalls(), std::vector<std::string>{"nat-restart-dhcp"});

    // Version 1 leaves out both records with IPv6 addresses, including the one that was sent with
    // a "mac".
    EXPECT_EQ(GetV1(), ParseJson(R"({"success":true,"data":{"reservationList":[
        {"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.20","hostname":"laptop"},
        {"mac":"02:00:00:aa:bb:ce","ip":"192.168.1.22","hostname":""}]}})"));
    // Reading undoes the line form: the "id:" prefix and the brackets are gone. The record sent as
    // "mac" with fd00::21 comes back under "ipv6" as a "clid", since the file does not keep which
    // member named it.
    EXPECT_EQ(GetV2(), ParseJson(R"({"success":true,"data":{"reservationList":{
        "ipv4":[{"clid":"02:00:00:aa:bb:cc","ip":"192.168.1.20","hostname":"laptop"},
                {"clid":"02:00:00:aa:bb:ce","ip":"192.168.1.22","hostname":""}],
        "ipv6":[{"clid":"00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc","ip":"fd00::20",
                 "hostname":"printer"},
                {"clid":"02:00:00:aa:bb:cd","ip":"fd00::21","hostname":""}]}}})"));
    EXPECT_TRUE(logLines().empty());
}

TEST_F(ReservationApiTest, EmptySetRemovesEveryReservation) {
    writeFile(kStatic, kOldFile);
    EXPECT_EQ(Set("[]"), ParseJson(kSuccess));
    // An empty list deletes the file and does not leave an empty one. The two reads below then
    // show that a missing file means no reservations and is not an error.
    EXPECT_FALSE(exists(kStatic));
    EXPECT_EQ(root.RcCalls(), std::vector<std::string>{"nat-restart-dhcp"});
    EXPECT_EQ(GetV1(), ParseJson(R"({"success":true,"data":{"reservationList":[]}})"));
    EXPECT_EQ(GetV2(),
              ParseJson(R"({"success":true,"data":{"reservationList":{"ipv4":[],"ipv6":[]}}})"));
}

TEST_F(ReservationApiTest, SetReplacesTheWholeList) {
    writeFile(kStatic, kOldFile);
    EXPECT_EQ(Set(R"([{"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.20"}])"), ParseJson(kSuccess));
    EXPECT_EQ(readFile(kStatic), "dhcp-host=02:00:00:aa:bb:cc,,192.168.1.20,86400\n");
}

TEST_F(ReservationApiTest, GetSkipsRecordsOfNoAddressFamily) {
    // All three lines have the form of a record, so the file as a whole is readable; the two whose
    // address is neither IPv4 nor IPv6 are dropped from the answer without failing it. A line
    // without that form is another matter and fails the whole read.
    writeFile(kStatic,
              "dhcp-host=02:00:00:aa:bb:cc,a,192.168.1.20,86400\n"
              "dhcp-host=02:00:00:aa:bb:cd,b,not-an-address,86400\n"
              "dhcp-host=id:00:01,c,[nowhere],86400\n");
    EXPECT_EQ(GetV2(), ParseJson(R"({"success":true,"data":{"reservationList":{
        "ipv4":[{"clid":"02:00:00:aa:bb:cc","ip":"192.168.1.20","hostname":"a"}],
        "ipv6":[]}}})"));
}

// ---- the rule limit --------------------------------------------------------------------

TEST_F(ReservationApiTest, RuleLimitPerFamily) {
    // A family is refused when its count is greater than the limit, so the limit itself still
    // fits: 500 passes and 501 does not. That is also why -1 refuses an empty list (0 is greater
    // than -1) while 0 accepts it. IPv4 answers 6630 and is tested before IPv6, which answers
    // 6631.
    struct Case {
        const char* name;
        // Leading blanks and a sign are accepted, so " +3" is 3. Text left after the digits, or no
        // digits at all, gives the default: "3x" lets 500 IPv4 rules through. A number too large
        // for 32 bits does not fall back to 500: "99999999999" accepts 501 rules, and the negative
        // counterpart is logged as -2147483648.
        const char* limit;  // nullptr: not configured
        int v4, v6;
        int code;  // 0: success
        const char* log;
    } cases[] = {
        {"default takes 500 and 500", nullptr, 500, 500, 0, nullptr},
        {"default refuses 501 IPv4", nullptr, 501, 0, 6630,
         "dhcp_base:N exceed the max number [500] of reservation ipv4 rules"},
        {"IPv4 is tested first", nullptr, 501, 501, 6630,
         "dhcp_base:N exceed the max number [500] of reservation ipv4 rules"},
        {"default refuses 501 IPv6", nullptr, 0, 501, 6631,
         "dhcp_base:N exceed the max number [500] of reservation ipv6 rules"},
        {"-1 refuses even an empty list", "-1", 0, 0, 6630,
         "dhcp_base:N exceed the max number [-1] of reservation ipv4 rules"},
        {"0 takes an empty list", "0", 0, 0, 0, nullptr},
        {"0 refuses one IPv4", "0", 1, 0, 6630,
         "dhcp_base:N exceed the max number [0] of reservation ipv4 rules"},
        {"0 refuses one IPv6", "0", 0, 1, 6631,
         "dhcp_base:N exceed the max number [0] of reservation ipv6 rules"},
        {"blanks and sign before the digits", " +3", 3, 3, 0, nullptr},
        {"blanks and sign, one over", " +3", 0, 4, 6631,
         "dhcp_base:N exceed the max number [3] of reservation ipv6 rules"},
        {"characters after the digits count as 500", "3x", 500, 4, 0, nullptr},
        {"trailing blank counts as 500", "3 ", 4, 0, 0, nullptr},
        {"empty value counts as 500", "", 501, 0, 6630,
         "dhcp_base:N exceed the max number [500] of reservation ipv4 rules"},
        {"sign alone counts as 500", "-", 501, 0, 6630,
         "dhcp_base:N exceed the max number [500] of reservation ipv4 rules"},
        {"beyond 32 bits holds at the bound", "99999999999", 501, 0, 0, nullptr},
        {"below 32 bits holds at the bound", "-99999999999", 0, 0, 6630,
         "dhcp_base:N exceed the max number [-2147483648] of reservation ipv4 rules"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The root is shared by all rows, so the limit of the row before must be overwritten, or
        // its file removed when the row wants none configured.
        if (c.limit)
            SetLimit(c.limit);
        else
            root.Remove(kVaroInfo);
        // Written again for each row because a successful row replaces or deletes it. The recorded
        // script calls and the log are cleared for the same reason, so the checks below see this
        // row alone.
        writeFile(kStatic, kOldFile);
        root.Remove("/etc/rc.network.calls");
        ClearLog();
        const Json::Value answer = SetParams(Elements(c.v4, c.v6));
        if (c.code == 0) {
            EXPECT_EQ(answer, ParseJson(kSuccess));
            EXPECT_EQ(root.RcCalls().size(), 1u);
            EXPECT_TRUE(logLines().empty());
        } else {
            EXPECT_EQ(answer, ParseJson(R"({"success":false,"error":{"code":)" +
                                        std::to_string(c.code) + R"(,"data":null}})"));
            // The limit is applied before anything is saved: the old list survives byte for byte
            // and the service script is not called.
            EXPECT_EQ(readFile(kStatic), kOldFile);
            EXPECT_TRUE(root.RcCalls().empty());
            EXPECT_EQ(logLines(), std::vector<std::string>{c.log});
        }
    }
}

// The member naming the identifier decides the family a rule counts in; the address only
// decides the line form.
TEST_F(ReservationApiTest, AMacElementWithAnIPv6AddressCountsAsAnIPv4Rule) {
    // In the second row each family holds one rule, which is just within the limit of 1. Were the
    // first element counted by its address, IPv6 would hold two and the request would be refused
    // with 6631.
    struct Case {
        const char* name;
        const char* limit;
        const char* data;
        const char* answer;
        std::vector<std::string> log;
    } cases[] = {
        {"limit 0 refuses it as IPv4",
         "0",
         R"([{"mac":"02:00:00:aa:bb:cd","ip":"fd00::21"}])",
         R"({"success":false,"error":{"code":6630,"data":null}})",
         {"dhcp_base:N exceed the max number [0] of reservation ipv4 rules"}},
        {"limit 1 takes it beside one clid element",
         "1",
         R"([{"mac":"02:00:00:aa:bb:cd","ip":"fd00::21"},{"clid":"00:01","ip":"fd00::22"}])",
         kSuccess,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLimit(c.limit);
        ClearLog();
        EXPECT_EQ(Set(c.data), ParseJson(c.answer));
        EXPECT_EQ(logLines(), c.log);
    }
    // This is what the second row saved; the first was refused. Both lines have the IPv6 form
    // although one rule counted as IPv4.
    EXPECT_EQ(readFile(kStatic),
              "dhcp-host=id:02:00:00:aa:bb:cd,,[fd00::21],86400\n"
              "dhcp-host=id:00:01,,[fd00::22],86400\n");
}

// ---- refusals --------------------------------------------------------------------------

TEST_F(ReservationApiTest, RefusedRequestsLeaveTheFileAndRestartNothing) {
    const std::string l63(63, 'a');
    // Three labels of 63 with their dots make 192 characters, and 61 more make 253. Adding one "b"
    // gives 254 with a last label of only 62, so the total length is the one rule that name
    // breaks.
    const std::string name253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    const std::string name254 = name253 + "b";
    // Logged when the identifier is missing, of the wrong type, empty or malformed. Refusals over
    // the address or the host name answer the same 4302 but log nothing, so the expected log also
    // tells which check stopped the request.
    const char* badId = "dhcp_base:N Bad client identifier";
    // Each request starts with a good element: the first bad one ends it, nothing written.
    const std::string good = R"({"mac":"02:00:00:00:00:01","ip":"10.9.9.9","hostname":"ok"},)";
    // Puts the name in an otherwise valid second element, so a refusal can come only from the
    // name. It is inserted into JSON text unescaped: a raw literal such as R"(a\n)" reaches the
    // parser as an escape and becomes a real line feed there.
    const auto v4Name = [&](const std::string& name) {
        return "[" + good + R"({"mac":"02:00:00:aa:bb:cc","ip":"10.0.0.1","hostname":")" + name +
               R"("}])";
    };
    struct Case {
        const char* name;
        std::string params;  // the whole parameter object
        std::string answer;
        std::vector<std::string> log;
    };
    const std::string bad = kNullError4302;
    const auto data = [](const std::string& array) {
        return R"({"reservationData":)" + array + "}";
    };
    // A "mac" member decides by being present, so a null one is refused although a good "clid"
    // stands beside it. Addresses are compared by value: fd00::1 and fd00:0:0::1 are the same one.
    // A "clid" paired with an IPv4 address has to be a hardware address, so one of eight pairs
    // fails. The overlong host name is the one refusal here that returns data, namely the name
    // itself.
    const Case cases[] = {
        // parameter and element shape
        {"no reservationData", "{}", bad, {"dhcp_base:N bad reservation data"}},
        {"reservationData an object", data("{}"), bad, {"dhcp_base:N bad reservation data"}},
        {"reservationData a string", data(R"("x")"), bad, {"dhcp_base:N bad reservation data"}},
        {"neither mac nor clid", data("[" + good + R"({"ip":"10.0.0.1"}])"), bad, {badId}},
        {"element not an object", data("[" + good + R"("02:00:00:aa:bb:cc"])"), bad, {badId}},
        {"element null", data("[" + good + "null]"), bad, {badId}},
        {"mac not a string", data("[" + good + R"({"mac":5,"ip":"10.0.0.1"}])"), bad, {badId}},
        {"mac null although clid is fine",
         data("[" + good + R"({"mac":null,"clid":"00:01:00:01","ip":"fd00::1"}])"),
         bad,
         {badId}},
        {"mac empty", data("[" + good + R"({"mac":"","ip":"10.0.0.1"}])"), bad, {badId}},
        {"clid empty", data("[" + good + R"({"clid":"","ip":"fd00::1"}])"), bad, {badId}},
        {"ip absent", data("[" + good + R"({"mac":"02:00:00:aa:bb:cc"}])"), bad, {}},
        {"ip not a string", data("[" + good + R"({"mac":"02:00:00:aa:bb:cc","ip":1}])"), bad, {}},
        {"ip empty", data("[" + good + R"({"mac":"02:00:00:aa:bb:cc","ip":""}])"), bad, {}},
        {"hostname not a string",
         data("[" + good + R"({"mac":"02:00:00:aa:bb:cc","ip":"10.0.0.1","hostname":1}])"),
         bad,
         {}},
        {"hostname of 254 characters",
         data(v4Name(name254)),
         R"({"success":false,"error":{"code":4302,"data":")" + name254 + R"("}})",
         {}},
        // what would break the line
        {"line feed in host name", data(v4Name(R"(a\ndhcp-script=/bin/sh)")), bad, {}},
        {"carriage return in host name", data(v4Name(R"(a\r)")), bad, {}},
        {"line feed in mac",
         data("[" + good + R"({"mac":"02:00:00:aa:bb:cc\n","ip":"10.0.0.1"}])"),
         bad,
         {}},
        {"line feed in ip",
         data("[" + good + R"({"mac":"02:00:00:aa:bb:cc","ip":"10.0.0.1\nport=0"}])"),
         bad,
         {}},
        {"comma in host name", data(v4Name("a,ignore")), bad, {}},
        {"equals sign in host name", data(v4Name("a=b")), bad, {}},
        {"comma in ip",
         data("[" + good + R"({"mac":"02:00:00:aa:bb:cc","ip":"10.0.0.1,10.0.0.2"}])"),
         bad,
         {}},
        {"equals sign in clid", data("[" + good + R"({"clid":"00:01=","ip":"fd00::1"}])"), bad, {}},
        {"NUL in host name", data(v4Name(R"(a\u0000b)")), bad, {}},
        // addresses
        {"address of no family",
         data("[" + good + R"({"mac":"02:00:00:aa:bb:cc","ip":"hello"}])"),
         bad,
         {}},
        {"IPv4 octet over 255",
         data("[" + good + R"({"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.256"}])"),
         bad,
         {}},
        {"IPv4 with leading zeros",
         data("[" + good + R"({"mac":"02:00:00:aa:bb:cc","ip":"192.168.001.2"}])"),
         bad,
         {}},
        {"IPv6 with scope id",
         data("[" + good + R"({"clid":"00:01","ip":"fe80::1%eth0"}])"),
         bad,
         {}},
        {"IPv6 in brackets", data("[" + good + R"({"clid":"00:01","ip":"[fd00::1]"}])"), bad, {}},
        {"same IPv4 address twice",
         data("[" + good + R"({"mac":"02:00:00:aa:bb:cc","ip":"10.9.9.9"}])"),
         bad,
         {}},
        {"same IPv6 address spelled twice",
         data(R"([{"clid":"00:01","ip":"fd00::1"},{"clid":"00:02","ip":"fd00:0:0::1"}])"),
         bad,
         {}},
        // identifiers
        {"MAC without colons",
         data("[" + good + R"({"mac":"02000000aabbcc","ip":"10.0.0.1"}])"),
         bad,
         {badId}},
        {"MAC with hyphens",
         data("[" + good + R"({"mac":"02-00-00-aa-bb-cc","ip":"10.0.0.1"}])"),
         bad,
         {badId}},
        {"MAC with a non-hex pair",
         data("[" + good + R"({"mac":"zz:00:00:aa:bb:cc","ip":"10.0.0.1"}])"),
         bad,
         {badId}},
        {"MAC of five pairs",
         data("[" + good + R"({"mac":"02:00:00:aa:bb","ip":"10.0.0.1"}])"),
         bad,
         {badId}},
        {"client identifier with an IPv4 address (read as a hardware address)",
         data("[" + good + R"({"clid":"00:01:00:01:2a:3b:4c:5d","ip":"10.0.0.1"}])"),
         bad,
         {badId}},
        {"client identifier not hex",
         data("[" + good + R"({"clid":"zz","ip":"fd00::1"}])"),
         bad,
         {badId}},
        {"client identifier without colons",
         data("[" + good + R"({"clid":"0001","ip":"fd00::1"}])"),
         bad,
         {badId}},
        // host names dnsmasq refuses or reads as something else
        {"space", data(v4Name("lap top")), bad, {}},
        {"leading hyphen", data(v4Name("-lap")), bad, {}},
        {"leading underscore", data(v4Name("_lap")), bad, {}},
        {"label of 64", data(v4Name(std::string(64, 'a'))), bad, {}},
        {"domain label of 64", data(v4Name("a." + std::string(64, 'a'))), bad, {}},
        {"digits only (a lease time)", data(v4Name("12345")), bad, {}},
        {"minutes", data(v4Name("5m")), bad, {}},
        {"hours, upper case", data(v4Name("2H")), bad, {}},
        {"seconds", data(v4Name("30s")), bad, {}},
        {"weeks", data(v4Name("1w")), bad, {}},
        {"ignore", data(v4Name("ignore")), bad, {}},
        {"infinite", data(v4Name("infinite")), bad, {}},
        {"an IPv4 address", data(v4Name("10.0.0.9")), bad, {}},
        {"numeric last label", data(v4Name("host.123")), bad, {}},
        {"not ASCII", data(v4Name("caf\u00e9")), bad, {}},
        {"leading dot", data(v4Name(".a")), bad, {}},
        {"empty label", data(v4Name("a..b")), bad, {}},
        {"trailing dot", data(v4Name("a.")), bad, {}},
        {"colon", data(v4Name("lap:top")), bad, {}},
        {"leading hyphen in a domain label", data(v4Name("a.-b")), bad, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restored for each row, so that a request wrongly accepted in one row cannot make the
        // following rows fail too.
        writeFile(kStatic, kOldFile);
        ClearLog();
        EXPECT_EQ(CallHandler(&DHCPSetAddressReservation, c.params), ParseJson(c.answer));
        EXPECT_EQ(readFile(kStatic), kOldFile);
        // Nothing in this test creates the placeholder, so its absence shows that no save was even
        // begun, not merely that the static-host file came out the same.
        EXPECT_FALSE(exists(kPlaceholder));
        EXPECT_TRUE(root.RcCalls().empty());
        EXPECT_EQ(logLines(), c.log);
    }
}

TEST_F(ReservationApiTest, HostNamesDnsmasqReadsAsNamesAreKept) {
    const std::string l63(63, 'a');
    const std::string name253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    // These sit just beside refused names. "5m" alone is a lease time, but "5m.lan" is a name;
    // "host.123" ends in an all-digit label, but "x.5m" does not; "1e3" and "0x10" are not digits
    // only. A hyphen may end a label but not start one. "infinite" is matched in lower case only,
    // so "Infinite" passes, whereas the time units are refused in upper case as well ("2H").
    for (const std::string& name :
         {name253, l63, std::string("lap_top"), std::string("lap-"), std::string("5m.lan"),
          std::string("x.5m"), std::string("MixedCase"), std::string("Infinite"),
          std::string("aa-bb-cc-dd-ee-ff"), std::string("1e3"), std::string("0x10"),
          std::string("a.b_c"), std::string("")}) {
        SCOPED_TRACE(name);
        // Used only for its empty array, to which the one element is appended; building the value
        // this way leaves the quoting to the JSON writer.
        Json::Value params = Elements(0, 0);
        Json::Value e;
        // Upper-case hex digits are accepted and written as they came, as the comparison below
        // requires.
        e["mac"] = "02:00:00:AA:BB:CC";
        e["ip"] = "192.168.1.20";
        e["hostname"] = name;
        params["reservationData"].append(e);
        EXPECT_EQ(SetParams(params), ParseJson(kSuccess));
        EXPECT_EQ(readFile(kStatic),
                  "dhcp-host=02:00:00:AA:BB:CC," + name + ",192.168.1.20,86400\n");
    }
}

// ---- file failures ---------------------------------------------------------------------

TEST_F(ReservationApiTest, AnUnreadableFileFailsGetAndSet) {
    // The first line is good and only the second is not a record. The good one is still not
    // returned: one such line makes the whole file unreadable.
    const std::string damaged = "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.20,86400\ngarbage\n";
    writeFile(kStatic, damaged);
    const Json::Value failed = ParseJson(
        R"({"success":false,"error":{"code":4300,"data":{"desc":"Can not open DHCP static file"}}})");
    // Each failure logs twice, first the reader with the offending line, then the handler with the
    // same text it answers as "desc".
    const std::vector<std::string> log{"utility:N cannot read from static conf: garbage",
                                       "dhcp_base:N Can not open DHCP static file"};
    EXPECT_EQ(GetV1(), failed);
    EXPECT_EQ(logLines(), log);
    ClearLog();
    EXPECT_EQ(GetV2(), failed);
    EXPECT_EQ(logLines(), log);
    ClearLog();
    // Set reads the present file before it replaces it, so a damaged one blocks the change. It
    // stays as it is and is not overwritten by the new list.
    EXPECT_EQ(Set(R"([{"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.20"}])"), failed);
    EXPECT_EQ(logLines(), log);
    EXPECT_EQ(readFile(kStatic), damaged);
    EXPECT_TRUE(root.RcCalls().empty());
}

TEST_F(ReservationApiTest, AFailedSaveAnswers4300AndRestartsNothing) {
    // A regular file where the directory should be: the new file cannot be made.
    root.Remove("/etc/dhcpd");
    ::rmdir(path("/etc/dhcpd").c_str());
    // No path below a regular file can be opened, so the save fails whichever user runs the tests;
    // taking away write permission would not stop root.
    writeFile("/etc/dhcpd", "not a directory\n");
    EXPECT_EQ(Set(R"([{"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.20"}])"),
              ParseJson(R"({"success":false,"error":{"code":4300,
                           "data":{"desc":"Can not save DHCP static file"}}})"));
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "utility:N cannot write static conf: /etc/dhcpd/dhcpdStatic.ori",
                              "dhcp_base:N Can not save DHCP static file"}));
    EXPECT_TRUE(root.RcCalls().empty());
}

// dnsmasq reads the reservations from the placeholder, not from the static-host file: a
// save whose placeholder cannot be rebuilt is no save, and the file is put back.
TEST_F(ReservationApiTest, APlaceholderThatCannotBeRebuiltFailsTheSet) {
    // The empty string stands for no saved file at all. Both starting states matter, because
    // putting things back means restoring the old content in one case and leaving no file in the
    // other.
    for (const char* before : {kOldFile, ""}) {
        SCOPED_TRACE(before);
        root.Remove(kStatic);
        if (*before) writeFile(kStatic, before);
        root.MkDir(kPlaceholder);  // a directory where the placeholder goes
        ClearLog();
        // Replacing the list and emptying it both have to rebuild the placeholder, so both must
        // fail in the same way.
        for (const char* data : {R"([{"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.20"}])", "[]"}) {
            SCOPED_TRACE(data);
            EXPECT_EQ(Set(data), ParseJson(R"({"success":false,"error":{"code":4300,
                                 "data":{"desc":"Can not save DHCP static file"}}})"));
            // "<missing>" is what readFile gives for a file that does not exist.
            EXPECT_EQ(readFile(kStatic), *before ? before : "<missing>");
        }
        // What the placeholder holds is kept before the save, to be put back when the
        // restart fails; a directory cannot be kept so, and the save is not begun.
        const std::string touch =
            "utility:N cannot keep /etc/dhcpd/dhcpd-static-static.conf for a put-back: "
            "Operation not permitted";
        const std::string answer = "dhcp_base:N Can not save DHCP static file";
        // Two requests ran since the log was cleared, and each leaves the reason followed by the
        // handler's line, hence four entries.
        EXPECT_EQ(logLines(), (std::vector<std::string>{touch, answer, touch, answer}));
        EXPECT_TRUE(root.RcCalls().empty());
        // The directory holds the placeholder and, if there was one before, the static-host file.
        // Counting the entries also catches temporary or kept copies left behind.
        EXPECT_EQ(varo::test::DirEntries(path("/etc/dhcpd")).size(), *before ? 2u : 1u);
        ::rmdir(path(kPlaceholder).c_str());
    }
}

// A restart that fails leaves the change out of force: the static-host file and the
// placeholder (fragment and flag file) are put back as they were, whatever they were, and
// the service script runs once more on them; the answer says the restart failed.
TEST_F(ReservationApiTest, ARestartThatFailsPutsTheReservationsBack) {
    const char* failed = R"({"success":false,"error":{"code":4300,
                           "data":{"desc":"Failed to restart DHCP SERVER"}}})";
    const std::string request = R"([{"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.20"}])";
    struct Case {
        const char* name;
        bool before;  // a saved list before the request
        // The script's exit status. With 1, each of the two runs logs its own "Failed to restart"
        // line before the closing one; with 2, only the closing line appears, and it names the
        // status. The client gets the same answer for both.
        int status;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"no reservations before, script refuses",
         false,
         1,
         {"varodhcp:N Failed to restart DHCP SERVER", "varodhcp:N Failed to restart DHCP SERVER",
          "dhcp_base:N /etc/rc.network nat-restart-dhcp exited with status 1; the reservations "
          "are as they were"}},
        {"saved reservations before, script fails otherwise",
         true,
         2,
         {"dhcp_base:N /etc/rc.network nat-restart-dhcp exited with status 2; the reservations "
          "are as they were"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : varo::test::DirEntries(path("/etc/dhcpd")))
            root.Remove("/etc/dhcpd/" + name);
        // Back to success before the preparing request below, which would otherwise fail with the
        // status left by the row before.
        root.SetRcStatus(0);
        if (c.before) {
            ASSERT_EQ(Set(R"([{"mac":"02:00:00:00:00:99","ip":"10.1.1.1","hostname":"old"}])"),
                      ParseJson(kSuccess));
        }
        // Names and contents are both recorded, so the comparison at the end notices a file that
        // was added, lost or changed. For the row without reservations the map is empty, and
        // everything the request created must be gone again.
        std::map<std::string, std::string> files;
        for (const std::string& name : varo::test::DirEntries(path("/etc/dhcpd")))
            files[name] = readFile("/etc/dhcpd/" + name);
        // The preparing request has already called the script once; without this the count below
        // would be three for that row.
        root.Remove("/etc/rc.network.calls");
        ClearLog();
        root.SetRcStatus(c.status);
        EXPECT_EQ(Set(request), ParseJson(failed));
        EXPECT_EQ(logLines(), c.log);
        // The first call is the restart for the new list, the second the one made after the files
        // were put back. The status is still a failure for that second call, and the files must
        // stay restored all the same.
        EXPECT_EQ(root.RcCalls(),
                  (std::vector<std::string>{"nat-restart-dhcp", "nat-restart-dhcp"}));
        std::map<std::string, std::string> after;
        for (const std::string& name : varo::test::DirEntries(path("/etc/dhcpd")))
            after[name] = readFile("/etc/dhcpd/" + name);
        EXPECT_EQ(after, files);
    }
    root.SetRcStatus(0);
}

// ---- through the host program ----------------------------------------------------------

TEST_F(ReservationApiTest, ThroughTheHostProgram) {
    // `varo-webapi call --root ROOT API VERSION METHOD [PARAMS]`: its answer and exit status.
    const auto expect = [&](const std::vector<std::string>& args, const char* answer, int status) {
        std::string trace;
        for (const std::string& a : args) trace += a + " ";
        SCOPED_TRACE(trace);
        // The program works on the test's own root directory, so its effects can be checked with
        // the same helpers as the direct calls. The arguments of each call follow the API name:
        // version, method and, for "set", the parameters.
        std::vector<std::string> argv = {varo::test::BuiltProgram("varo-webapi"), "call", "--root",
                                         root.dir(), "VARO.Core.Network.DHCPServer.Reservation"};
        argv.insert(argv.end(), args.begin(), args.end());
        const varo::test::ProgramRun run = varo::test::RunProgram(argv);
        // The error output is attached to this check because a program that fails to start leaves
        // little else to go by. A success answer goes with exit status 0 and a refusal with 1.
        EXPECT_EQ(run.status, status) << run.err;
        EXPECT_EQ(ParseJson(run.out), ParseJson(answer));
    };
    expect({"1", "set", R"({"reservationData":[
               {"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.20","hostname":"laptop"},
               {"clid":"00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc","ip":"fd00::20"}]})"},
           kSuccess, 0);
    EXPECT_EQ(readFile(kStatic),
              "dhcp-host=02:00:00:aa:bb:cc,laptop,192.168.1.20,86400\n"
              "dhcp-host=id:00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc,,[fd00::20],86400\n");
    expect({"1", "get"}, R"({"success":true,"data":{"reservationList":[
               {"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.20","hostname":"laptop"}]}})",
           0);
    expect({"2", "get"}, R"({"success":true,"data":{"reservationList":{
               "ipv4":[{"clid":"02:00:00:aa:bb:cc","ip":"192.168.1.20","hostname":"laptop"}],
               "ipv6":[{"clid":"00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc","ip":"fd00::20",
                        "hostname":""}]}}})",
           0);
    // "5m" would be read as a lease time, so the name is refused with 4302 just as in a direct
    // call.
    expect(
        {"1", "set",
         R"({"reservationData":[{"mac":"02:00:00:aa:bb:cc","ip":"192.168.1.20","hostname":"5m"}]})"},
        kNullError4302, 1);
    expect({"1", "set", R"({"reservationData":[]})"}, kSuccess, 0);
    EXPECT_FALSE(exists(kStatic));
    expect({"2", "get"}, R"({"success":true,"data":{"reservationList":{"ipv4":[],"ipv6":[]}}})", 0);
    // Only the two accepted "set" calls reach the service script; the three reads and the refused
    // request add nothing.
    EXPECT_EQ(root.RcCalls(), (std::vector<std::string>{"nat-restart-dhcp", "nat-restart-dhcp"}));
}

}  // namespace
