// serve's conditional writes, on the real module in-process through one Routes (so one set
// of API locks, as in the program): the ETag of the server configuration's, the
// reservations' and each interface's WPAD "get", If-Match on their writes, 412 with nothing written, and concurrent
// conditional saves of which exactly one lands.
#include <algorithm>
#include <regex>
#include <thread>

#include "conditional_writes.h"
#include "fixture.h"
#include "module.h"
#include "module_root_test.h"
#include "routes.h"
#include "varo/net.h"

namespace {

using varo::host::HttpAnswer;

const std::string kServer = "/webapi/VARO.Core.Network.DHCPServer";
const std::string kReservation = kServer + ".Reservation";
constexpr char kNullLine[] = "{\"success\":true,\"data\":null}\n";
constexpr char kStaleLine[] =
    "{\"success\":false,\"error\":{\"code\":4300,\"data\":null,"
    "\"reason\":\"The stored data changed since it was read\"}}\n";

std::string Reservations(const std::string& hostname) {
    return R"({"reservationData": [{"mac": "02:00:00:00:00:01", "ip": "192.168.1.50",
               "hostname": ")" +
           hostname + R"("}]})";
}

constexpr char kServerSet[] = R"({"ifname": "eth0", "ipv4": {"enable": true,
    "begin": "192.168.1.10", "end": "192.168.1.99", "prefix": 24, "gateway": "192.168.1.1",
    "dns1": "192.168.1.1", "dns2": "", "domain": "lan", "lease": 86400, "use_host_dns": false}})";

std::string Header(const HttpAnswer& answer, const std::string& name) {
    for (const auto& [n, value] : answer.headers)
        if (n == name) return value;
    return {};
}

class HostConditionalTest : public varo::test::ModuleRootTest {
protected:
    void SetUp() override {
        ModuleRootTest::SetUp();
        if (HasFatalFailure()) return;
        routes_ = std::make_unique<varo::host::Routes>(module_, varo::host::RouteOptions{});
    }

    HttpAnswer Send(const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& ifMatch = "") const {
        varo::host::HttpRequest request;
        request.method = method;
        request.target = target;
        request.body = body;
        request.headers.emplace_back("Host", "127.0.0.1:8080");
        if (!ifMatch.empty()) request.headers.emplace_back("If-Match", ifMatch);
        return (*routes_)(request);
    }
    std::string TagOf(const std::string& api) const {
        return Header(Send("GET", api + "/1/get"), "ETag");
    }

    std::unique_ptr<varo::host::Routes> routes_;
};

TEST_F(HostConditionalTest, GetsCarryOneTagOfTheStoredState) {
    const std::string start = TagOf(kReservation);
    EXPECT_TRUE(std::regex_match(start, std::regex("\"[0-9a-f]{16}\""))) << start;
    // Every version, GET and POST, any parameters: the tag of the newest "get" with {}.
    for (const std::string& target :
         {kReservation + "/1/get", kReservation + "/2/get", kReservation + "/1/get?params=%7B%7D",
          kReservation + "/2/get?params=%7B%22a%22%3A1%7D"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Header(Send("GET", target), "ETag"), start);
        EXPECT_EQ(Header(Send("POST", target.substr(0, target.find('?')), "{}"), "ETag"), start);
    }
    // APIs that are no stored state have none.
    EXPECT_EQ(Header(Send("GET", kServer + ".ClientList/1/list?params=%7B%7D"), "ETag"), "");

    // A set without If-Match answers as before, with the tag of the state it left, and the
    // tag changes with the state.
    const HttpAnswer set = Send("POST", kReservation + "/1/set", Reservations("pc"));
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, kNullLine);
    EXPECT_NE(Header(set, "ETag"), start);
    EXPECT_EQ(Header(set, "ETag"), TagOf(kReservation));
    EXPECT_EQ(Header(Send("GET", kReservation + "/2/get"), "ETag"), Header(set, "ETag"));

    // The server's: set through the polled version 2, then delete; back to the first tag, as
    // "get" answers as it did at first.
    const std::string serverStart = TagOf(kServer);
    const HttpAnswer serverSet = Send("POST", kServer + "/2/set", kServerSet);
    EXPECT_EQ(serverSet.body, kNullLine);
    EXPECT_NE(Header(serverSet, "ETag"), serverStart);
    EXPECT_EQ(Header(serverSet, "ETag"), TagOf(kServer));
    const HttpAnswer serverDelete = Send("POST", kServer + "/1/delete", R"({"ifname": "eth0"})");
    EXPECT_EQ(serverDelete.body, kNullLine);
    EXPECT_EQ(Header(serverDelete, "ETag"), serverStart);
}

TEST_F(HostConditionalTest, StaleIfMatchIsRefusedWithNothingWritten) {
    const std::string read = TagOf(kReservation);
    // Another administrator saves first.
    ASSERT_EQ(Send("POST", kReservation + "/1/set", Reservations("theirs")).status, 200);
    const std::string theirs = TagOf(kReservation);
    const std::string stored = Send("GET", kReservation + "/2/get").body;
    const auto rcCalls = root.RcCalls();

    const HttpAnswer stale = Send("POST", kReservation + "/1/set", Reservations("mine"), read);
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(stale.body, kStaleLine);
    EXPECT_EQ(stale.contentType, "application/json");
    EXPECT_EQ(Header(stale, "ETag"), theirs);
    EXPECT_EQ(Send("GET", kReservation + "/2/get").body, stored);
    EXPECT_EQ(root.RcCalls(), rcCalls);

    // With the tag just answered the save lands and answers the tag of what it left.
    const HttpAnswer fresh = Send("POST", kReservation + "/1/set", Reservations("mine"), theirs);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, kNullLine);
    EXPECT_NE(Send("GET", kReservation + "/2/get").body.find("\"mine\""), std::string::npos);
    EXPECT_EQ(Header(fresh, "ETag"), TagOf(kReservation));
    EXPECT_NE(Header(fresh, "ETag"), theirs);

    // The server's set and delete alike; a handler's refusal is answered as ever, untagged.
    const std::string serverRead = TagOf(kServer);
    ASSERT_EQ(Send("POST", kServer + "/1/set", kServerSet).status, 200);
    EXPECT_EQ(Send("POST", kServer + "/2/delete", R"({"ifname": "eth0"})", serverRead).status, 412);
    EXPECT_EQ(Send("POST", kServer + "/1/set", kServerSet, serverRead).status, 412);
    EXPECT_EQ(varo::net::DhcpServer().List4().count("eth0"), 1u);
    const HttpAnswer refused = Send("POST", kServer + "/1/delete", "{}", TagOf(kServer));
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body.rfind("{\"success\":false,\"error\":{\"code\":4302", 0), 0u);
    EXPECT_EQ(Header(refused, "ETag"), "");
    EXPECT_EQ(Send("POST", kServer + "/2/delete", R"({"ifname": "eth0"})", TagOf(kServer)).status,
              200);
    EXPECT_TRUE(varo::net::DhcpServer().List4().empty());
}

// The WPAD option is stored per interface: its tag names the option of the interface the
// call names, so a save on one interface leaves the other's tag, and an edit of it, alone.
TEST_F(HostConditionalTest, WpadIsTaggedPerInterface) {
    const std::string wpad = kServer + ".WPAD/1/";
    const auto tagOf = [&](const std::string& ifname) {
        return Header(Send("POST", wpad + "get", R"({"ifname": ")" + ifname + "\"}"), "ETag");
    };
    const auto set = [&](const std::string& ifname, const std::string& url,
                         const std::string& ifMatch) {
        return Send("POST", wpad + "set",
                    R"({"ifname": ")" + ifname + R"(", "enable": true, "url": ")" + url + "\"}",
                    ifMatch);
    };
    const std::string eth0 = tagOf("eth0");
    const std::string eth1 = tagOf("eth1");
    EXPECT_TRUE(std::regex_match(eth0, std::regex("\"[0-9a-f]{16}\""))) << eth0;
    EXPECT_EQ(Header(Send("GET", wpad + "get?params=%7B%22ifname%22%3A%22eth0%22%7D"), "ETag"),
              eth0);

    const HttpAnswer first = set("eth0", "http://192.168.1.1/wpad.dat", eth0);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, kNullLine);
    EXPECT_NE(Header(first, "ETag"), eth0);
    EXPECT_EQ(Header(first, "ETag"), tagOf("eth0"));
    EXPECT_EQ(tagOf("eth1"), eth1);

    // A second tab that read eth0 before the first save is refused, with nothing written.
    const std::string stored = Send("POST", wpad + "get", R"({"ifname": "eth0"})").body;
    const auto rcCalls = root.RcCalls();
    const HttpAnswer stale = set("eth0", "http://192.168.1.1/other.pac", eth0);
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(stale.body, kStaleLine);
    EXPECT_EQ(Header(stale, "ETag"), Header(first, "ETag"));
    EXPECT_EQ(Send("POST", wpad + "get", R"({"ifname": "eth0"})").body, stored);
    EXPECT_EQ(root.RcCalls(), rcCalls);
    // eth1's tag still holds: another interface's save is no conflict.
    EXPECT_EQ(set("eth1", "http://192.168.1.1/wpad.dat", eth1).status, 200);
}

TEST(HostConditional, IfMatchForms) {
    const std::string tag = "\"0123456789abcdef\"";
    struct Case {
        std::string ifMatch;
        bool holds;
    };
    const Case cases[] = {
        {tag, true},
        {"*", true},
        {" \"other\" , " + tag, true},
        {"\"a,b\", " + tag, true},
        {"W/" + tag, false},
        {"\"other\"", false},
        {"0123456789abcdef", false},
        {"\"0123456789abcdef", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(varo::host::IfMatchHolds(c.ifMatch, tag), c.holds) << c.ifMatch;
}

// Writers that read the same state each send their save at once: the API's lock makes the
// check and the write one step, so exactly one lands each round and the others get 412.
TEST_F(HostConditionalTest, ConcurrentConditionalSavesExactlyOneLands) {
    constexpr int kWriters = 4;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string tag = TagOf(kReservation);
        std::vector<int> status(kWriters, 0);
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i)
            writers.emplace_back([&, i] {
                const std::string name = "pc" + std::to_string(round) + std::to_string(i);
                status[static_cast<size_t>(i)] =
                    Send("POST", kReservation + "/1/set", Reservations(name), tag).status;
            });
        for (auto& w : writers) w.join();
        EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
        EXPECT_EQ(std::count(status.begin(), status.end(), 412), kWriters - 1);
        const int winner =
            static_cast<int>(std::find(status.begin(), status.end(), 200) - status.begin());
        EXPECT_NE(Send("GET", kReservation + "/2/get")
                      .body.find("\"pc" + std::to_string(round) + std::to_string(winner) + "\""),
                  std::string::npos);
    }
}

}  // namespace
