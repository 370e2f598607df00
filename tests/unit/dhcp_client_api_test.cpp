// The eight DHCP client settings handlers in a temporary root, against the real network
// library. One table describes all eight; each test walks it, so a handler that strays from
// the shared pattern (a wrong member, message or check) shows up by its row.
#include <algorithm>
#include <functional>
#include <iterator>

#include "dhcp_base.h"
#include "fixture.h"
#include "varo/net.h"

namespace {

using varo::net::internal::DhcpClient;
using varo::test::CallHandler;
using varo::test::ParseJson;
using Lines = std::vector<std::string>;

// Turns a value into one compact text, so answers and expectations are compared as strings and a
// mismatch prints readably.
std::string J(const Json::Value& v) { return VARO::ToCompactJson(v); }
// Parses and writes the literal again, so its spacing and key order don't have to match what a
// handler produces.
std::string JT(const std::string& text) { return J(ParseJson(text)); }

// badValue is null in the "get" rows, so a test may read it only after it has checked isSet.
struct Handler {
    const char* name;
    APIHandler handler;
    bool isSet;
    const char* member;    // value parameter of "set", answer member of "get"
    const char* badValue;  // "set": log line of an invalid value
    const char* failure;   // log line of a library failure, before what()
    // The same operation called on the library directly, for the what() text.
    std::function<void(DhcpClient&, const std::string& ifname)> call;
};

// The table is built on the first call and lives until the program ends, so references to its rows
// stay valid. The texts in it are compared whole with the log, so a changed handler message needs
// the same change here.
const std::vector<Handler>& Handlers() {
    static const std::vector<Handler> handlers = {
        {"DHCPGetHostname", DHCPGetHostname, false, "hostname", nullptr,
         "Failed to get hostname: ", [](DhcpClient& c, auto& i) { c.GetHostname(i); }},
        {"DHCPSetHostname", DHCPSetHostname, true, "hostname", "bad host name",
         "Failed to hostname: ", [](DhcpClient& c, auto& i) { c.SetHostname(i, "nas"); }},
        {"DHCPGetClientID", DHCPGetClientID, false, "clientID", nullptr,
         "Failed to get client id: ", [](DhcpClient& c, auto& i) { c.GetClientID(i); }},
        {"DHCPSetClientID", DHCPSetClientID, true, "clientID", "bad client ID",
         "Failed to set client Id: ", [](DhcpClient& c, auto& i) { c.SetClientID(i, "nas"); }},
        {"DHCPGetClassID", DHCPGetClassID, false, "classID", nullptr,
         "Failed to get class id: ", [](DhcpClient& c, auto& i) { c.GetClassID(i); }},
        {"DHCPSetClassID", DHCPSetClassID, true, "classID", "bad class ID",
         "Failed to set class Id: ", [](DhcpClient& c, auto& i) { c.SetClassID(i, "nas"); }},
        {"DHCPGetOption", DHCPGetOption, false, "option", nullptr,
         "Failed to get options: ", [](DhcpClient& c, auto& i) { c.GetOption(i); }},
        {"DHCPSetOption", DHCPSetOption, true, "option", "bad dhcp client option",
         "Failed to set options: ", [](DhcpClient& c, auto& i) { c.SetOption(i, "nas"); }},
    };
    return handlers;
}

// The get/set pair of each setting.
struct Setting {
    // This is the key in the request of "set" and in the data of the "get" answer, and it links a
    // setting to its rows in Handlers().
    const char* member;
    APIHandler get;
    APIHandler set;
};
const Setting kSettings[] = {
    {"hostname", DHCPGetHostname, DHCPSetHostname},
    {"clientID", DHCPGetClientID, DHCPSetClientID},
    {"classID", DHCPGetClassID, DHCPSetClassID},
    {"option", DHCPGetOption, DHCPSetOption},
};

// A null member leaves the value out, which serves both the "get" requests and the case of a
// missing value. Request("eth0", "hostname", "nas") gives {"hostname":"nas","ifname":"eth0"}.
std::string Request(const std::string& ifname, const char* member, const Json::Value& value) {
    Json::Value p(Json::objectValue);
    p["ifname"] = ifname;
    if (member) p[member] = value;
    return J(p);
}

// The data object comes into being when its member is assigned, so the answer holds exactly one
// setting. A handler that returned a further member would fail the comparison.
std::string GetAnswer(const char* member, const std::string& value) {
    Json::Value answer(Json::objectValue);
    answer["success"] = true;
    answer["data"][member] = value;
    return J(answer);
}

const std::string kOk = JT(R"({"success": true, "data": null})");
// A parameter refused by the handler answers 4302, while an exception from the library answers
// 4300. The error texts go to the log and not into the answer, so the tests check both.
const std::string kBadParam = JT(R"({"success": false, "error": {"code": 4302, "data": null}})");
const std::string kFailed = JT(R"({"success": false, "error": {"code": 4300, "data": null}})");

class DhcpClientApiTest : public varo::test::RootTest {
protected:
    std::string Call(APIHandler h, const std::string& params) { return J(CallHandler(h, params)); }
    // Nothing of the library was touched when its store was never made.
    bool StoreTouched() const { return exists("/etc/varonet"); }
};

TEST_F(DhcpClientApiTest, AllEightRefuseABadIfnameBeforeTouchingTheLibrary) {
    // The second part is JSON text: R"("")" is an empty string, while nullptr leaves the member
    // out of the request.
    const std::pair<const char*, const char*> ifnames[] = {
        {"missing", nullptr}, {"empty", R"("")"}, {"number", "0"}, {"object", R"({"a": 1})"}};
    for (const Handler& h : Handlers()) {
        for (const auto& [what, ifname] : ifnames) {
            // The value is bad too (a number) for "set": only the interface is reported.
            for (const char* value : {R"("nas")", "7"}) {
                SCOPED_TRACE(std::string(h.name) + ", ifname " + what + ", value " + value);
                // Cleared for each combination, so the log comparison below sees the lines of one
                // call only.
                varo::test::ClearLog();
                Json::Value p(Json::objectValue);
                if (ifname) p["ifname"] = ParseJson(ifname);
                p[h.member] = ParseJson(value);
                EXPECT_EQ(Call(h.handler, J(p)), kBadParam);
                // The whole log is compared, so a second line about the bad value would fail too.
                // This fixes the order of the checks: interface name first, then value.
                EXPECT_EQ(logLines(), Lines{"dhcp_base:N bad interface name"});
            }
        }
    }
    // One check after the loops covers all 8 x 4 x 2 = 64 calls.
    EXPECT_FALSE(StoreTouched());
}

TEST_F(DhcpClientApiTest, SetRefusesAnInvalidValueWithItsOwnMessage) {
    // "missing" and "null" are different requests: the first has no such member, the second has it
    // with a JSON null. Both must be refused in the same way.
    const std::pair<const char*, const char*> values[] = {{"missing", nullptr},
                                                          {"number", "1"},
                                                          {"boolean", "true"},
                                                          {"array", R"(["x"])"},
                                                          {"null", "null"}};
    for (const Handler& h : Handlers()) {
        if (!h.isSet) continue;
        for (const auto& [what, value] : values) {
            SCOPED_TRACE(std::string(h.name) + ", value " + what);
            varo::test::ClearLog();
            const std::string params =
                value ? Request("eth0", h.member, ParseJson(value)) : Request("eth0", nullptr, {});
            EXPECT_EQ(Call(h.handler, params), kBadParam);
            EXPECT_EQ(logLines(), Lines{std::string("dhcp_base:N ") + h.badValue});
        }
    }
    EXPECT_FALSE(StoreTouched());
}

// An interface name with a slash is one the library refuses by throwing; its what() text
// follows the handler's message.
TEST_F(DhcpClientApiTest, ALibraryFailureAnswers4300AndLogsWhatItSaid) {
    const std::string ifname = "eth/0";
    for (const Handler& h : Handlers()) {
        SCOPED_TRACE(h.name);
        // If the library doesn't throw, this text ends up in the expected log line, so the
        // mismatch shows the reason.
        std::string what = "<no exception>";
        try {
            h.call(*varo::net::DI<DhcpClient>::Make(nullptr), ifname);
        } catch (const std::exception& e) {
            what = e.what();
        }
        // Must come after the direct call, so that nothing logged during it counts as output of
        // the handler.
        varo::test::ClearLog();
        // The "get" handlers receive the value member too, and it must not change their answer.
        EXPECT_EQ(Call(h.handler, Request(ifname, h.member, "nas")), kFailed);
        EXPECT_EQ(logLines(), Lines{std::string("dhcp_base:N ") + h.failure + what});
    }
    EXPECT_FALSE(exists("/etc/varonet/dhcpclient/eth/0.conf"));
}

TEST_F(DhcpClientApiTest, AValueTheLibraryCannotStoreAnswers4300) {
    using Setter = void (DhcpClient::*)(const std::string&, const std::string&);
    const std::pair<const char*, Setter> setters[] = {{"DHCPSetClientID", &DhcpClient::SetClientID},
                                                      {"DHCPSetClassID", &DhcpClient::SetClassID},
                                                      {"DHCPSetOption", &DhcpClient::SetOption}};
    // This value passes the handler's own check, being a short string, and is refused only by the
    // library because of its line feed.
    const std::string value = "a\nb";
    for (const Handler& h : Handlers()) {
        // The names are compared as std::string, since comparing two const char* would compare
        // addresses. The member pointers stand in for the table's call, which can pass only "nas".
        const auto it = std::find_if(std::begin(setters), std::end(setters),
                                     [&](const auto& s) { return h.name == std::string(s.first); });
        if (it == std::end(setters)) continue;  // the host-name check refuses it first
        SCOPED_TRACE(h.name);
        std::string what = "<no exception>";
        try {
            ((*varo::net::DI<DhcpClient>::Make(nullptr)).*(it->second))("eth0", value);
        } catch (const std::exception& e) {
            what = e.what();
        }
        varo::test::ClearLog();
        EXPECT_EQ(Call(h.handler, Request("eth0", h.member, value)), kFailed);
        EXPECT_EQ(logLines(), Lines{std::string("dhcp_base:N ") + h.failure + what});
    }
    EXPECT_FALSE(exists("/etc/varonet/dhcpclient/eth0.conf"));
}

// Every setting is stored on its own: a get answers what its set stored, the empty text
// included, and the other three settings of the interface stay as they were.
TEST_F(DhcpClientApiTest, SetThenGetRoundTripsEachSettingOnItsOwn) {
    struct Case {
        const char* name;
        const char* member;
        std::string value;
    };
    const Case cases[] = {
        {"host name", "hostname", "nas-1"},
        {"dotted host name", "hostname", "nas.lan.example"},
        {"empty host name skips the check", "hostname", ""},
        {"client id in hex", "clientID", "01:00:11:32:aa:bb:cc"},
        {"client id passed through", "clientID", " any \"text\", = \\ # "},
        {"empty client id", "clientID", ""},
        {"class id", "classID", "vendor-class 1.0"},
        {"empty class id", "classID", ""},
        {"option", "option", "rfc3442"},
        {"option passed through", "option", "x,y=z;$(true)"},
        {"empty option", "option", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts all four settings back to a known value for each case, so a value left by the case
        // before can't make this one pass. "before" also has to be a valid host name.
        for (const Setting& s : kSettings) Call(s.set, Request("eth0", s.member, "before"));
        varo::test::ClearLog();
        for (const Setting& s : kSettings) {
            if (s.member != std::string(c.member)) continue;
            EXPECT_EQ(Call(s.set, Request("eth0", s.member, c.value)), kOk);
        }
        // For "client id in hex", clientID must read back the hex text and the other three must
        // still read "before". Nothing is set for eth1 here, so it answers the empty text, which
        // also shows that interfaces are kept apart.
        for (const Setting& s : kSettings) {
            const std::string expected = s.member == std::string(c.member) ? c.value : "before";
            EXPECT_EQ(Call(s.get, Request("eth0", nullptr, {})), GetAnswer(s.member, expected));
            EXPECT_EQ(Call(s.get, Request("eth1", nullptr, {})), GetAnswer(s.member, ""));
        }
        // Neither a successful "set" nor a "get" of an unset value may log anything.
        EXPECT_EQ(logLines(), Lines{});
    }
}

TEST_F(DhcpClientApiTest, SetHostnameRefusesANameTheHostNameCheckRefuses) {
    // The last name needs its explicit length of 6. Built from the literal alone, the string would
    // end at the NUL and become "nas", which is a valid name. The 64-byte label is one over the
    // limit of 63.
    const std::pair<const char*, std::string> names[] = {
        {"underscore", "nas_1"},     {"leading dash", "-nas"},
        {"blank", "nas 1"},          {"all digits", "123"},
        {"empty label", "nas..lan"}, {"label of 64", std::string(64, 'a')},
        {"line feed", "nas\nx"},     {"NUL hides the rest", std::string("nas\0;x", 6)},
    };
    // An ASSERT, because the last check means nothing unless "kept" was really stored.
    ASSERT_EQ(Call(DHCPSetHostname, Request("eth0", "hostname", "kept")), kOk);
    for (const auto& [what, name] : names) {
        SCOPED_TRACE(what);
        varo::test::ClearLog();
        EXPECT_EQ(Call(DHCPSetHostname, Request("eth0", "hostname", name)), kBadParam);
        EXPECT_EQ(logLines(), Lines{"dhcp_base:N bad host name"});
    }
    EXPECT_EQ(Call(DHCPGetHostname, Request("eth0", nullptr, {})), GetAnswer("hostname", "kept"));
}

// A client value goes out as one DHCP option of at most 255 bytes: 255 are stored, one more
// is refused as a bad parameter and leaves the stored value (the host name has its own
// 253-byte rule).
TEST_F(DhcpClientApiTest, SetRefusesAValueLongerThanAnOption) {
    for (const Setting& s : kSettings) {
        if (s.member == std::string("hostname")) continue;
        // The result is used without a check for the end, so each setting in kSettings other than
        // the host name needs a "set" row in Handlers(). The isSet test matters because the "get"
        // row with the same member comes first and its badValue is null.
        const Handler& h = *std::find_if(
            Handlers().begin(), Handlers().end(),
            [&](const Handler& x) { return x.isSet && x.member == std::string(s.member); });
        SCOPED_TRACE(s.member);
        const std::string longest(255, 'v');
        ASSERT_EQ(Call(s.set, Request("eth0", s.member, longest)), kOk);
        // 256 bytes tests the exact limit, and 100000 a value far beyond it.
        for (const std::string& value : {longest + "v", std::string(100000, 'x')}) {
            varo::test::ClearLog();
            EXPECT_EQ(Call(s.set, Request("eth0", s.member, value)), kBadParam);
            EXPECT_EQ(logLines(), Lines{std::string("dhcp_base:N ") + h.badValue});
        }
        // Reading back all 255 bytes shows that the longest value was stored uncut and that
        // neither refused call replaced it.
        EXPECT_EQ(Call(s.get, Request("eth0", nullptr, {})), GetAnswer(s.member, longest));
    }
}

}  // namespace
