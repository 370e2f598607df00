// serve's HTTP engine and routes, in-process: bytes in through one connection
// (HttpEngine::Exchange), bytes out. Framing that two parsers could read two ways, pipelined
// requests, hostile parameters on every documented method, cross-site and token refusals.
#include <gtest/gtest.h>

#include <map>

#include "fixture.h"
#include "handler_log.h"
#include "http_engine.h"
#include "http_wire.h"
#include "metrics.h"
#include "module.h"
#include "module_root_test.h"
#include "openapi.h"
#include "routes.h"
#include "text_checks.h"

namespace {

using varo::host::HttpAnswer;
using varo::host::HttpEngine;
using varo::host::HttpRequest;
using varo::test::Answer;
using varo::test::Answers;

// Answers every request with its method, target and body.
HttpAnswer Echo(const HttpRequest& request) {
    if (request.target == "/throw") throw std::runtime_error("boom");
    HttpAnswer a;
    a.contentType = "text/plain";
    a.body = request.method + " " + request.target + " " + request.body;
    return a;
}

std::string Exchange(const std::string& input) {
    return HttpEngine::Exchange(Echo, varo::host::EngineOptions(), input);
}

std::string Get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(HostHttp, PipelinedRequestsAreAnsweredInOrder) {
    const auto answers = Answers(Exchange(Get("/a") + Get("/b") +
                                          "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n"
                                          "xyz" +
                                          Get("/throw") + Get("/d")));
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0].body, "GET /a ");
    EXPECT_EQ(answers[1].body, "GET /b ");
    EXPECT_EQ(answers[2].body, "POST /c xyz");
    EXPECT_EQ(answers[3].status, 500) << "a router that throws gets a JSON answer";
    EXPECT_EQ(answers[3].body.rfind(R"({"success":false,"error":{"code":500,"data":{"desc":)", 0),
              0u);
    EXPECT_EQ(answers[4].body, "GET /d ");
}

TEST(HostHttp, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
    // Each request is followed by one that must not be answered: the connection ends with
    // the refusal, so nothing a proxy would read as body runs as a request here.
    const std::string next = Get("/smuggled");
    const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"two Content-Length", head + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"a list in Content-Length", head + "Content-Length: 3, 3\r\n\r\nabc", 400},
        {"two different lengths", head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"a sign", head + "Content-Length: +3\r\n\r\nabc", 400},
        {"hex", head + "Content-Length: 0x3\r\n\r\nabc", 400},
        {"length and chunked",
         head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"chunked and length",
         head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
        {"an encoding other than chunked", head + "Transfer-Encoding: gzip\r\n\r\n", 400},
        {"chunked twice",
         head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"not HTTP", "hello there\r\n\r\n", 400},
        {"headers over the cap", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
         431},
        {"a length past what is read and dropped", head + "Content-Length: 100000000000\r\n\r\n",
         413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answers = Answers(Exchange(c.request + next));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, c.status) << answers[0].body;
        EXPECT_EQ(answers[0].Header("connection"), "close");
        EXPECT_EQ(answers[0].Header("content-type"), "application/json");
        const Json::Value body = varo::test::ParseJson(answers[0].body);
        EXPECT_EQ(body["error"]["code"].asInt(), c.status) << answers[0].body;
    }
}

TEST(HostHttp, HeadContinueAndClose) {
    // A HEAD answer has the length of the body it leaves out.
    const std::string headWire = Exchange("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/after"));
    const size_t headEnd = headWire.find("\r\n\r\n") + 4;
    EXPECT_NE(headWire.substr(0, headEnd).find("Content-Length: 8\r\n"), std::string::npos);
    auto answers = Answers(headWire.substr(headEnd));
    ASSERT_EQ(answers.size(), 1u) << headWire;
    EXPECT_EQ(answers[0].body, "GET /after ");

    const std::string wire = Exchange(
        "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(wire.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << wire;
    answers = Answers(wire.substr(wire.find("\r\n\r\n") + 4));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "POST /e ok");

    answers = Answers(Exchange("GET /1 HTTP/1.1\r\nConnection: close\r\n\r\n" + Get("/2")));
    ASSERT_EQ(answers.size(), 1u) << "nothing is read after Connection: close";
    EXPECT_EQ(answers[0].Header("connection"), "close");
    answers = Answers(Exchange("GET /1 HTTP/1.0\r\n\r\n" + Get("/2")));
    ASSERT_EQ(answers.size(), 1u) << "HTTP/1.0 closes unless asked to keep alive";
    answers = Answers(Exchange("GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + Get("/2")));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].Header("connection"), "keep-alive");
}

TEST(HostTextChecks, Utf8AndDepth) {
    using varo::host::IsValidUtf8;
    using varo::host::ToValidUtf8;
    for (const char* good :
         {"", "abc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
        EXPECT_TRUE(IsValidUtf8(good)) << good;
    for (const char* bad :
         {"\xFE", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "a\x80"})
        EXPECT_FALSE(IsValidUtf8(bad)) << bad;
    EXPECT_EQ(ToValidUtf8("a\xFE\xFE"
                          "b\xC3\xA9"),
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b\xC3\xA9");
    EXPECT_EQ(varo::host::JsonDepth(R"({"a":[1,{"b":"[[[["}]})", 64), 3u);
    EXPECT_EQ(varo::host::JsonDepth(std::string(100000, '['), 64), 65u);
}

// A refusal's reason: the call's lines without their source, joined, with the root's paths
// shown as system paths (only where the root starts a path and ends at a slash or a name).
TEST(HostHandlerLog, ReasonOfTheLinesOfACall) {
    const std::string root = "/tmp/r1";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string reason;
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"source taken off",
         {"dhcp_base:123 prefix 40 out of range 0-31"},
         "prefix 40 out of range 0-31"},
        {"joined in order",
         {"utility:7 Can not save", "dhcp_base:9 Failed to restart DHCP SERVER"},
         "Can not save; Failed to restart DHCP SERVER"},
        {"no source prefix stays", {"a:b c", "x:12y", "plain text"}, "a:b c; x:12y; plain text"},
        {"root paths",
         {"u:1 open /tmp/r1/etc/dhcpd/x.conf failed, in /tmp/r1 and \"/tmp/r1\""},
         "open /etc/dhcpd/x.conf failed, in / and \"/\""},
        {"not the root",
         {"u:1 /tmp/r10/etc /var/tmp/r1/etc /tmp/r1.d"},
         "/tmp/r10/etc /var/tmp/r1/etc /tmp/r1.d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(varo::host::RefusalReason(c.lines, root), c.reason);
    }
    EXPECT_EQ(varo::host::RefusalReason({"u:1 /tmp/r1/etc"}, ""), "/tmp/r1/etc");
}

// The real module behind the routes, on a fresh root.
class HostRoutesTest : public varo::test::ModuleRootTest {
protected:
    Answer Call(const varo::host::RouteOptions& options, const std::string& request) {
        const varo::host::Routes routes(module_, options);
        const auto answers = Answers(HttpEngine::Exchange(routes, {}, request));
        return answers.size() == 1 ? answers[0] : Answer{};
    }
    Answer Post(const std::string& path, const std::string& body, const std::string& headers = "") {
        return Call({}, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + headers +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
};

// Every member of every documented method's example, and the example as a whole, given
// values of the wrong type, out of range, with NUL or invalid UTF-8: each answer is a
// handler's answer (200) or a refusal (400), of the documented shape and valid UTF-8.
TEST_F(HostRoutesTest, HostileParametersGetSoundAnswers) {
    const std::vector<std::string> hostile = {"5",
                                              "1.5",
                                              "1e400",
                                              "99999999999999999999999",
                                              "true",
                                              "null",
                                              "[]",
                                              "{}",
                                              "\"\"",
                                              "\"\\u0000\"",
                                              "\"" + std::string(300, '\xFE') + "\"",
                                              "\"" + std::string(5000, 'a') + "\"",
                                              std::string(1000, '[') + std::string(1000, ']'),
                                              "\"\\ud800\""};
    size_t sent = 0;
    for (const varo::host::MethodDoc& doc : varo::host::MethodDocs()) {
        const std::string path = std::string("/webapi/") + doc.api + "/" +
                                 std::to_string(doc.version) + "/" + doc.method;
        const Json::Value example = varo::test::ParseJson(doc.example);
        std::vector<std::string> bodies = {"[1]", "\"x\"", std::string("{\"a\":") + "\x01}",
                                           std::string(2000, '{')};
        for (const std::string& name : example.getMemberNames())
            for (const std::string& value : hostile) {
                Json::Value params = example;
                params.removeMember(name);
                std::string text = varo::test::CompactJson(params);
                text.insert(1, "\"" + name + "\":" + value + (params.empty() ? "" : ","));
                bodies.push_back(text);
            }
        for (const std::string& body : bodies) {
            SCOPED_TRACE(path + " " + body.substr(0, 80));
            const Answer a = Post(path, body);
            ++sent;
            ASSERT_TRUE(a.status == 200 || a.status == 400) << a.status << " " << a.body;
            EXPECT_TRUE(varo::host::IsValidUtf8(a.body));
            const Json::Value answer = varo::test::ParseJson(a.body);
            ASSERT_TRUE(answer.isObject() && answer["success"].isBool()) << a.body;
            if (a.status == 400 || !answer["success"].asBool()) {
                EXPECT_TRUE(answer["error"]["code"].isInt()) << a.body;
            }
        }
    }
    EXPECT_GT(sent, 100u);
}

TEST_F(HostRoutesTest, UnreadableParametersAreRefusedWithTheirReason) {
    const std::string path = "/webapi/VARO.Core.Network.DHCPServer.WPAD/1/get";
    const struct {
        std::string body;
        std::string desc;
    } cases[] = {
        {"{\"ifname\":\"\xFE\"}", "bad JSON parameters: not valid UTF-8"},
        {R"({"ifname":"eth\u0000"})", "bad JSON parameters: a string holds a NUL character"},
        {R"({"a":1e300,"b":[1e19]})", "bad JSON parameters: a number is out of range"},
        {"{\"a\":" + std::string(65, '[') + std::string(65, ']') + "}",
         "bad JSON parameters: nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Answer a = Post(path, c.body);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(varo::test::ParseJson(a.body)["error"]["data"]["desc"].asString(), c.desc);
    }
    // Echoed client text is repaired: the unknown name comes back as valid UTF-8.
    const Answer unknown = Post("/webapi/VARO.%FE%FE/1/get", "{}");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(varo::test::ParseJson(unknown.body)["error"]["data"]["desc"].asString(),
              "unknown API VARO.\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(HostRoutesTest, CrossSiteAndTokenChecksGuardTheApiOnly) {
    const std::string get = "/webapi/VARO.Core.Network.DHCPServer/1/get";
    struct Case {
        const char* name;
        std::string headers;
        int status;
    };
    const Case crossSite[] = {
        {"same origin", "Origin: http://127.0.0.1:8080\r\n", 200},
        {"same origin, other case", "Origin: HTTP://127.0.0.1:8080\r\n", 200},
        {"another port of the same host", "Origin: http://127.0.0.1:9\r\n", 403},
        {"another scheme", "Origin: https://127.0.0.1:8080\r\n", 403},
        {"no port", "Origin: http://127.0.0.1\r\n", 403},
        {"fetch metadata: same-origin", "Sec-Fetch-Site: same-origin\r\n", 200},
        {"fetch metadata: none (typed in)", "Sec-Fetch-Site: none\r\n", 200},
        {"fetch metadata: same-site", "Sec-Fetch-Site: same-site\r\n", 403},
        {"fetch metadata: cross-site", "Sec-Fetch-Site: cross-site\r\n", 403},
    };
    for (const Case& c : crossSite) {
        SCOPED_TRACE(c.name);
        const Answer a = Post(get, "{}", c.headers + "Content-Type: text/plain\r\n");
        EXPECT_EQ(a.status, c.status) << a.body;
    }

    const Answer options = Call({}, "OPTIONS " + get +
                                        " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: "
                                        "http://127.0.0.1:9\r\nAccess-Control-Request-Method: "
                                        "POST\r\n\r\n");
    EXPECT_EQ(options.status, 204);
    for (const auto& [name, value] : options.headers)
        EXPECT_NE(name.rfind("access-control-", 0), 0u) << name << ": " << value;

    varo::host::RouteOptions withToken;
    withToken.token = "0123456789abcdef0123456789abcdef";
    auto request = [&](const std::string& method, const std::string& target,
                       const std::string& headers) {
        return Call(withToken, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" +
                                   headers + "Content-Length: 0\r\n\r\n");
    };
    const Case tokens[] = {
        {"no token", "", 401},
        {"wrong token", "Authorization: Bearer 0123456789abcdef0123456789abcdee\r\n", 401},
        {"a prefix of it", "Authorization: Bearer 0123456789abcdef\r\n", 401},
        {"another scheme", "Authorization: Basic 0123456789abcdef0123456789abcdef\r\n", 401},
        {"the token", "Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n", 200},
    };
    for (const Case& c : tokens) {
        SCOPED_TRACE(c.name);
        for (const char* method : {"POST", "GET"}) {
            const Answer a = request(method, get, c.headers);
            EXPECT_EQ(a.status, c.status) << method << " " << a.body;
            if (c.status == 401) {
                EXPECT_EQ(a.Header("www-authenticate"), "Bearer");
            }
        }
    }
    // Reads that are no API call need no token.
    EXPECT_EQ(request("GET", "/webapi/openapi.json", "").status, 200);
    EXPECT_EQ(varo::test::ParseJson(request("GET", "/webapi/openapi.json", "").body)["openapi"],
              "3.1.0");
    EXPECT_EQ(request("GET", "/no-such-file.html", "").status, 404);
    const Answer metrics = request("GET", "/metrics", "");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.Header("content-type"), varo::host::kMetricsContentType);
    EXPECT_NE(metrics.body.find("varo_dhcp_source_up"), std::string::npos) << metrics.body;

    EXPECT_TRUE(varo::host::SameSecret("abc", "abc"));
    EXPECT_FALSE(varo::host::SameSecret("abc", "abd"));
    EXPECT_FALSE(varo::host::SameSecret("abc", "abcd"));
    EXPECT_FALSE(varo::host::SameSecret("", "a"));
}

TEST_F(HostRoutesTest, ServesThePageFiles) {
    const std::string web = root.dir() + "/web";
    root.MkDir("/web");
    root.WriteFile("/web/index.html", "<p>page</p>");
    varo::host::RouteOptions options;
    options.webRoot = web;
    const Answer a = Call(options, Get("/"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<p>page</p>");
    EXPECT_EQ(a.Header("content-type").rfind("text/html", 0), 0u);
    const Answer head = Call(options, "HEAD /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-length"), "11");
    const Answer missing = Call(options, Get("/../etc/passwd"));
    EXPECT_EQ(missing.status, 404);
}

}  // namespace
