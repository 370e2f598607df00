// serve's compression of large answers, in-process (HttpEngine::Exchange with the real
// module): what Accept-Encoding allows gzip, a large list answered gzip-encoded to a client
// that accepts it and decoding to the very JSON a client without it gets, and small
// answers always identity.
#include <gtest/gtest.h>
#include <time.h>
#include <zlib.h>

#include <map>
#include <optional>
#include <string>

#include "compression.h"
#include "fixture.h"
#include "http_engine.h"
#include "http_wire.h"
#include "module.h"
#include "module_root_test.h"
#include "routes.h"

namespace {

using varo::host::HttpEngine;

using varo::test::Answer;

// The one whole answer in `wire` (none when torn).
std::optional<Answer> OneAnswer(const std::string& wire) {
    const std::vector<Answer> answers = varo::test::Answers(wire);
    if (answers.size() != 1) return std::nullopt;
    const std::string length = answers[0].Header("content-length");
    if (length.empty() || answers[0].body.size() != std::stoul(length)) return std::nullopt;
    return answers[0];
}

// A gzip member decoded, as a client's inflate does it; none when it is not one whole.
std::optional<std::string> Gunzip(const std::string& data) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
    std::string out;
    char chunk[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof(chunk);
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof(chunk) - stream.avail_out);
    }
    const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return out;
}

TEST(HostCompression, AcceptEncodingValues) {
    struct Case {
        const char* value;  // null: no header
        bool gzip;
    };
    const Case cases[] = {
        {nullptr, false},
        {"", false},
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, gzip;q=0.8", true},
        {"deflate, br", false},
        {"identity", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0.001", true},
        {"gzip;q=junk", false},
        {"*", true},
        {"*;q=0", false},
        {"gzip;q=0, *", false},  // gzip named is gzip refused
        {"*, gzip;q=0", false},
        {"gzipped", false},
        {" gzip ;q=1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        const std::optional<std::string> value =
            c.value ? std::optional<std::string>(c.value) : std::nullopt;
        EXPECT_EQ(varo::host::AcceptsGzip(value ? &*value : nullptr), c.gzip);
    }
}

TEST(HostCompression, GzipRoundTrips) {
    for (const std::string& data : {std::string(), std::string("x"), std::string(100000, 'a')}) {
        const std::optional<std::string> packed = varo::host::Gzip(data);
        ASSERT_TRUE(packed);
        EXPECT_EQ(Gunzip(*packed), data);
    }
}

// The real module behind the routes, on a root with a server switched on and `leases`
// clients.
class HostCompressionTest : public varo::test::ModuleRootTest {
protected:
    void SetUp() override {
        ModuleRootTest::SetUp();
        if (HasFatalFailure()) return;
        root.MkDir("/etc/dhcpd");
        root.MkDir("/tmp");
        writeFile("/etc/dhcpd/dhcpd.info", "enable=\"yes\"\n");
    }

    void Leases(int count) {
        // Half a minute past a whole day: the remaining-time texts ("1,0,0") stay the same
        // for the half minute the answers compared here take, whatever second it is.
        const std::string end = std::to_string(time(nullptr) + 86400 + 30);
        std::string log, dnsmasq;
        for (int i = 0; i < count; ++i) {
            const std::string mac =
                "02:00:00:00:" + std::to_string(10 + i / 90) + ":" + std::to_string(10 + i % 90);
            const std::string ip =
                "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
            log += end + " " + mac + " " + ip + " host" + std::to_string(i) + " eth0\n";
            dnsmasq += end + " " + mac + " " + ip + " host" + std::to_string(i) + " *\n";
        }
        writeFile("/etc/dhcpd/dhcpd-leases.log", log);
        writeFile("/etc/dhcpd/dhcpd.conf.leases", dnsmasq);
    }

    Answer List(const std::string& headers, const char* method = "POST") {
        const varo::host::Routes routes(module_, {});
        const std::string body = R"({"ifname":"all"})";
        const auto answer = OneAnswer(HttpEngine::Exchange(
            routes, {},
            std::string(method) +
                " /webapi/VARO.Core.Network.DHCPServer.ClientList/2/list HTTP/1.1\r\n"
                "Host: 127.0.0.1:8080\r\nConnection: close\r\n" +
                headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        EXPECT_TRUE(answer);
        return answer.value_or(Answer{});
    }
};

TEST_F(HostCompressionTest, LargeAnswerIsGzipForClientsThatAcceptIt) {
    Leases(500);
    const Answer plain = List("");
    ASSERT_EQ(plain.status, 200);
    ASSERT_GE(plain.body.size(), varo::host::kCompressFrom);
    EXPECT_EQ(varo::test::ParseJson(plain.body)["data"]["clientList"]["ipv4"].size(), 500u);
    EXPECT_EQ(plain.Header("content-encoding"), "");
    EXPECT_EQ(plain.Header("vary"), "Accept-Encoding");

    const Answer packed = List("Accept-Encoding: gzip, deflate, br\r\n");
    ASSERT_EQ(packed.status, 200);
    EXPECT_EQ(packed.Header("content-encoding"), "gzip");
    EXPECT_EQ(packed.Header("vary"), "Accept-Encoding");
    EXPECT_EQ(packed.Header("content-type"), plain.Header("content-type"));
    EXPECT_LT(packed.body.size() * 4, plain.body.size());
    EXPECT_EQ(Gunzip(packed.body), plain.body);

    // A client that refuses gzip, or asks for another coding only, gets the text as it is.
    for (const char* refusing : {"Accept-Encoding: gzip;q=0\r\n", "Accept-Encoding: br\r\n"}) {
        SCOPED_TRACE(refusing);
        const Answer a = List(refusing);
        EXPECT_EQ(a.Header("content-encoding"), "");
        EXPECT_EQ(a.body, plain.body);
    }
}

TEST_F(HostCompressionTest, SmallAnswersAreNeverCompressed) {
    Leases(2);
    const Answer small = List("Accept-Encoding: gzip\r\n");
    ASSERT_EQ(small.status, 200);
    ASSERT_LT(small.body.size(), varo::host::kCompressFrom);
    EXPECT_EQ(small.Header("content-encoding"), "");
    EXPECT_EQ(small.Header("vary"), "");
    EXPECT_EQ(varo::test::ParseJson(small.body)["data"]["clientList"]["ipv4"].size(), 2u);
}

// Answers that are compressed already, or carry a strong tag of their identity form, stay
// as they are; the size and type rules hold whatever the router answers.
TEST(HostCompression, AnswersLeftAlone) {
    const std::string big(varo::host::kCompressFrom, 'a');
    struct Case {
        const char* name;
        varo::host::HttpAnswer answer;
        bool compressed;
    };
    const auto answer = [](std::string type, std::string body,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
        varo::host::HttpAnswer a;
        a.contentType = std::move(type);
        a.body = std::move(body);
        a.headers = std::move(headers);
        return a;
    };
    const Case cases[] = {
        {"JSON at the threshold", answer("application/json", big), true},
        {"page script", answer("text/javascript; charset=utf-8", big), true},
        {"one byte short", answer("application/json", big.substr(1)), false},
        {"an image", answer("image/png", big), false},
        {"encoded already", answer("application/json", big, {{"Content-Encoding", "br"}}), false},
        {"tagged", answer("application/json", big, {{"ETag", "\"abc\""}}), false},
    };
    varo::host::HttpRequest request;
    request.headers.emplace_back("accept-encoding", "gzip");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        varo::host::HttpAnswer a = c.answer;
        varo::host::CompressAnswer(request, a);
        bool gzip = false;
        for (const auto& [name, value] : a.headers)
            gzip |= name == "Content-Encoding" && value == "gzip";
        EXPECT_EQ(gzip, c.compressed);
        EXPECT_EQ(c.compressed ? Gunzip(a.body) : a.body, c.answer.body);
    }
}

}  // namespace
