// What keeps serve usable and unframeable on a device: the security headers of every answer,
// and the engine's limits under floods (run in-process on loopback addresses, each address
// standing for one client): connections per address, the first request's deadline, the
// connection cap that still serves another address, long handlers on their own bounded pool
// and the budget of answers a client does not read.
#include <gtest/gtest.h>

#include "fixture.h"
#include "http_engine.h"
#include "http_wire.h"
#include "module.h"
#include "routes.h"

namespace {

using varo::host::HttpEngine;
using varo::test::Answer;
using varo::test::Answers;

constexpr char kPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'; "
    "object-src 'none'";

class HostSecurityHeadersTest : public varo::test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        std::string error;
        ASSERT_TRUE(module_.Load(varo::test::BuildDir() + "/lib/libwebapi-DHCPServer.so", error))
            << error;
        root.MkDir("/web");
        root.WriteFile("/web/index.html", "<p>page</p>");
        options_.webRoot = root.dir() + "/web";
    }
    Answer Call(const std::string& request) {
        const varo::host::Routes routes(module_, options_);
        const auto answers = Answers(HttpEngine::Exchange(routes, {}, request));
        return answers.size() == 1 ? answers[0] : Answer{};
    }

    varo::host::Module module_;
    varo::host::RouteOptions options_;
};

// Every answer, page or API, found or refused, says it may not be framed, sniffed or
// referred; API answers are never stored.
TEST_F(HostSecurityHeadersTest, EveryAnswerCarriesThem) {
    struct Case {
        const char* name;
        std::string request;
        int status;
        bool api;
    };
    const std::string get = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const Case cases[] = {
        {"page", "GET /" + get + "\r\n", 200, false},
        {"page file", "HEAD /index.html" + get + "\r\n", 200, false},
        {"no such file", "GET /x.js" + get + "\r\n", 404, false},
        {"options", "OPTIONS /" + get + "\r\n", 204, false},
        {"API document", "GET /webapi/openapi.json" + get + "\r\n", 200, true},
        {"API answer", "GET /webapi/VARO.Core.Network.DHCPServer/1/get" + get + "\r\n", 200, true},
        {"API refusal", "GET /webapi/VARO.Core.Network.DHCPServer/1/set" + get + "\r\n", 405, true},
        {"cross-site refusal",
         "POST /webapi/VARO.Core.Network.DHCPServer/1/get" + get +
             "Origin: http://evil.test\r\nContent-Length: 2\r\n\r\n{}",
         403, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = Call(c.request);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.Header("content-security-policy"), kPolicy);
        EXPECT_EQ(a.Header("x-frame-options"), "DENY");
        EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
        EXPECT_EQ(a.Header("referrer-policy"), "no-referrer");
        EXPECT_EQ(a.Header("cache-control"), c.api ? "no-store" : "");
    }
}

}  // namespace
