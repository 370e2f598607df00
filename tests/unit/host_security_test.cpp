// What keeps serve usable and unframeable on a device: the security headers of every answer,
// and the engine's limits under floods (run in-process on loopback addresses, each address
// standing for one client): connections per address, the first request's deadline, the
// connection cap that still serves another address, long handlers on their own bounded pool
// and the budget of answers a client does not read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <varo/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "http_engine.h"
#include "http_wire.h"
#include "module.h"
#include "module_root_test.h"
#include "routes.h"

namespace {

using varo::host::HttpAnswer;
using varo::host::HttpEngine;
using varo::host::HttpRequest;
using varo::test::Answer;
using varo::test::Answers;

constexpr char kPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'; "
    "object-src 'none'";

class HostSecurityHeadersTest : public varo::test::ModuleRootTest {
protected:
    void SetUp() override {
        ModuleRootTest::SetUp();
        if (HasFatalFailure()) return;
        root.MkDir("/web");
        root.WriteFile("/web/index.html", "<p>page</p>");
        options_.webRoot = root.dir() + "/web";
    }
    Answer Call(const std::string& request) {
        const varo::host::Routes routes(module_, options_);
        const auto answers = Answers(HttpEngine::Exchange(routes, {}, request));
        return answers.size() == 1 ? answers[0] : Answer{};
    }

    varo::host::RouteOptions options_;
};

// Every answer, page or API, found or refused, says it may not be framed, sniffed or
// referred, and none is stored: the page's files change with an upgrade, the API's answers
// with the state.
TEST_F(HostSecurityHeadersTest, EveryAnswerCarriesThem) {
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::string get = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const Case cases[] = {
        {"page", "GET /" + get + "\r\n", 200},
        {"page file", "HEAD /index.html" + get + "\r\n", 200},
        {"no such file", "GET /x.js" + get + "\r\n", 404},
        {"options", "OPTIONS /" + get + "\r\n", 204},
        {"API document", "GET /webapi/openapi.json" + get + "\r\n", 200},
        {"API answer", "GET /webapi/VARO.Core.Network.DHCPServer/1/get" + get + "\r\n", 200},
        {"API refusal", "GET /webapi/VARO.Core.Network.DHCPServer/1/set" + get + "\r\n", 405},
        {"cross-site refusal",
         "POST /webapi/VARO.Core.Network.DHCPServer/1/get" + get +
             "Origin: http://evil.test\r\nContent-Length: 2\r\n\r\n{}",
         403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = Call(c.request);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.Header("content-security-policy"), kPolicy);
        EXPECT_EQ(a.Header("x-frame-options"), "DENY");
        EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
        EXPECT_EQ(a.Header("referrer-policy"), "no-referrer");
        EXPECT_EQ(a.Header("cache-control"), "no-store");
    }
}

// Which requests serve hands to its pool of long requests.
TEST(HostRoutes, LongRequests) {
    const std::pair<std::string, bool> cases[] = {
        {"GET /", false},
        {"GET /app.js", false},
        {"GET /webapi/openapi.json", false},
        {"OPTIONS /webapi/VARO.Core.Network.DHCPServer.ClientList/2/list", false},
        {"GET /webapi/VARO.Core.Network.DHCPServer/1/get", false},
        {"POST /webapi/VARO.Core.Network.DHCPServer/1/get?x=/list", false},
        {"GET /metrics", true},
        {"GET /metrics?x=1", true},
        {"POST /webapi/VARO.Core.Network.DHCPServer.ClientList/2/list", true},
        {"GET /webapi/VARO.Core.Network.DHCPServer.ClientList/2/%6Cist", true},
        {"POST /webapi/VARO.Core.Network.DHCPServer/1/set", true},
        {"POST /webapi/VARO.Core.Network.DHCPServer.ClientList/1/delete_devices", true},
    };
    for (const auto& [line, isLong] : cases) {
        SCOPED_TRACE(line);
        HttpRequest request;
        request.method = line.substr(0, line.find(' '));
        request.target = line.substr(line.find(' ') + 1);
        EXPECT_EQ(varo::host::RunsLong(request), isLong);
    }
}

// ---- the engine under floods -----------------------------------------------------------

using Clock = std::chrono::steady_clock;

// An engine on 127.0.0.1 with a free port, run on its own threads until the test ends.
class LoopbackEngine {
public:
    LoopbackEngine(varo::host::Router router, varo::host::EngineOptions options)
        : engine_(std::move(router), std::move(options)) {
        bool loopback = false;
        std::string error;
        if (!engine_.ListenTcp("127.0.0.1", port_, true, loopback, error)) port_ = 0;
        runner_ = std::thread([this] { engine_.Run(); });
    }
    ~LoopbackEngine() {
        engine_.Drain();
        runner_.join();
    }
    int port() const { return port_; }

private:
    HttpEngine engine_;
    int port_ = 0;
    std::thread runner_;
};

// A client socket whose source is `from` (any address of 127/8 stands for another client),
// connected to 127.0.0.1:port. With `receiveBuffer` the socket takes only that much of an
// answer it does not read.
varo::core::UniqueFd Connect(const char* from, int port, bool wait = true, int receiveBuffer = 0) {
    varo::core::UniqueFd fd(
        socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
    if (receiveBuffer > 0)
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return {};
    const int rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server);
    if (rc != 0 && errno != EINPROGRESS) return {};
    if (wait) {
        timeval timeout{5, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    return fd;
}

bool SendAll(int fd, const std::string& data) {
    return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// What the server sent until it closed the connection (or the socket's read timeout passed:
// then `closed`, when given, says false).
std::string ReadToEnd(int fd, bool* closed = nullptr) {
    std::string in;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
    if (closed) *closed = n == 0 || errno == ECONNRESET;
    return in;
}

std::string GetText(const std::string& path, bool close = true) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

// One request from `from` on a connection of its own: the status (0 when none came).
int StatusOf(const char* from, int port, const std::string& path) {
    const varo::core::UniqueFd fd = Connect(from, port);
    if (!fd || !SendAll(fd.get(), GetText(path))) return 0;
    const auto answers = Answers(ReadToEnd(fd.get()));
    return answers.empty() ? 0 : answers[0].status;
}

HttpAnswer Ok(const HttpRequest&) {
    HttpAnswer a;
    a.contentType = "text/plain";
    a.body = "ok";
    return a;
}

// Each flood holds a few thousand descriptors in this process, client and server ends.
void RaiseDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

class HostFloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        RaiseDescriptorLimit();
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < 4096) GTEST_SKIP() << "fewer than 4096 descriptors";
    }
};

// 1,000 sockets from one address, half idle and half trickling a request a byte at a time:
// past its share of unproven connections each newcomer closes the address's oldest, the
// last ones are closed at the first request's deadline, none is answered, and another
// address is served meanwhile and after.
//
// The deadline is 4 s: the 1,000 connections of a loaded (sanitizer) run are all opened
// before the first 32 are cut, which would let in 32 more; the trickled request takes 11 s
// to arrive whole, and a request's own deadline is 10 s.
TEST_F(HostFloodTest, IdleAndTricklingSocketsOfOneAddressLockNobodyOut) {
    varo::host::EngineOptions options;
    options.firstRequestTimeout = std::chrono::milliseconds(4000);
    ASSERT_EQ(options.requestTimeout, std::chrono::milliseconds(10000));
    LoopbackEngine engine(Ok, options);
    ASSERT_GT(engine.port(), 0);
    const auto start = Clock::now();
    std::vector<varo::core::UniqueFd> flood;
    for (int i = 0; i < 1000; ++i) {
        flood.push_back(Connect("127.0.0.1", engine.port()));
        ASSERT_TRUE(flood.back()) << i;
        // A cut is told from a silent server by waiting past every deadline.
        timeval timeout{20, 0};
        setsockopt(flood.back().get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        const std::string request = GetText("/");
        for (size_t at = 0; at < request.size() && !stop; ++at) {
            for (size_t i = 1; i < flood.size(); i += 2)
                send(flood[i].get(), &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(StatusOf("127.0.0.2", engine.port(), "/"), 200) << i;

    int cut = 0, other = 0;
    for (const auto& fd : flood) {
        bool closed = false;
        const std::string answer = ReadToEnd(fd.get(), &closed);
        if (answer.empty() && closed)
            ++cut;
        else
            ++other;
    }
    stop = true;
    trickler.join();
    EXPECT_EQ(cut, 1000) << "closed for a newcomer or at the first request's deadline";
    EXPECT_EQ(other, 0);
    EXPECT_LT(Clock::now() - start, options.requestTimeout)
        << "cut at the first request's 4 s, not at the 10 s of a request";
    EXPECT_EQ(StatusOf("127.0.0.1", engine.port(), "/"), 200) << "the address is served again";
}

// At the connection cap a new address is still taken: the address holding the most
// connections gives up one that waits for a request. One more of that address is refused.
TEST_F(HostFloodTest, AtTheCapAnotherAddressIsStillServed) {
    varo::host::EngineOptions options;
    options.maxConnections = 40;
    options.maxConnectionsPerClient = 40;
    options.unprovenPerClient = 40;
    LoopbackEngine engine(Ok, options);
    ASSERT_GT(engine.port(), 0);
    std::vector<varo::core::UniqueFd> held;
    for (int i = 0; i < 40; ++i) held.push_back(Connect("127.0.0.1", engine.port()));
    // A request on each proves it was taken in before the cap was reached.
    for (auto& fd : held) ASSERT_TRUE(SendAll(fd.get(), GetText("/", false)));
    for (auto& fd : held) {
        char buf[256];
        ASSERT_GT(recv(fd.get(), buf, sizeof buf, 0), 0);
    }
    // The newcomers keep their connections, so the engine stays at its cap.
    std::vector<varo::core::UniqueFd> newcomers;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(from);
        newcomers.push_back(Connect(from, engine.port()));
        ASSERT_TRUE(SendAll(newcomers.back().get(), GetText("/", false)));
        char buf[13] = {};
        ASSERT_EQ(recv(newcomers.back().get(), buf, 12, MSG_WAITALL), 12);
        EXPECT_EQ(std::string(buf), "HTTP/1.1 200");
    }
    EXPECT_EQ(StatusOf("127.0.0.1", engine.port(), "/"), 503);
    // A connection given up is closed on its own thread, maybe after the newcomer's answer:
    // the closes are counted until there are two (10 s at most), then 200 ms more for any
    // further one.
    std::vector<pollfd> heldOpen;
    for (auto& fd : held) heldOpen.push_back({fd.get(), POLLIN, 0});
    int closed = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (bool extra = false;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int wait = extra ? 200 : static_cast<int>(std::max<long>(0, left.count()));
        if (poll(heldOpen.data(), heldOpen.size(), wait) <= 0) break;
        for (pollfd& p : heldOpen) {
            char buf[256];
            if ((p.revents & POLLIN) && recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) == 0) {
                ++closed;
                p.fd = -1;  // poll passes over it from now on
            }
        }
        extra = closed >= 2;
    }
    EXPECT_EQ(closed, 2) << "one waiting connection of 127.0.0.1 for each newcomer";
}

// One client reopening up to 1,000 connections as fast as they are closed, for 3 s: 50
// requests of another address, one after the other, all get their answer.
TEST_F(HostFloodTest, AReconnectingFloodLetsOtherRequestsThrough) {
    varo::host::EngineOptions options;
    options.firstRequestTimeout = std::chrono::milliseconds(500);
    LoopbackEngine engine(Ok, options);
    ASSERT_GT(engine.port(), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::thread flooder([&] {
        std::vector<varo::core::UniqueFd> fds(1000);
        std::vector<pollfd> polled(fds.size());
        while (!stop) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!fds[i]) {
                    fds[i] = Connect("127.0.0.1", engine.port(), false);
                    ++opened;
                }
                polled[i] = {fds[i].get(), POLLIN, 0};
            }
            poll(polled.data(), polled.size(), 10);
            for (size_t i = 0; i < fds.size(); ++i)
                if (polled[i].revents & (POLLIN | POLLHUP | POLLERR))
                    fds[i] = varo::core::UniqueFd();
        }
    });
    const auto end = Clock::now() + std::chrono::seconds(3);
    // A loaded (sanitizer) run has been seen to take half a second for each request.
    const auto giveUp = end + std::chrono::seconds(60);
    int answered = 0, asked = 0;
    while (asked < 50 && Clock::now() < giveUp) {
        ++asked;
        if (StatusOf("127.0.0.2", engine.port(), "/") == 200) ++answered;
        std::this_thread::sleep_until(std::min(end, Clock::now() + std::chrono::milliseconds(50)));
    }
    std::this_thread::sleep_until(end);
    stop = true;
    flooder.join();
    EXPECT_EQ(answered, 50);
    EXPECT_GT(opened.load(), 2000) << "the flood did reconnect";
}

// 200 connections of one address ask for a 5 MB answer and never read it. Long requests
// run on their pool, and only while that address's unread answers stay under its budget:
// the rest are refused at once, and another address gets both a page and a long request.
TEST_F(HostFloodTest, UnreadAnswersAreBudgetedAndStarveNobody) {
    constexpr size_t kBig = 5 << 20;
    std::atomic<int> built{0};
    varo::host::EngineOptions options;
    options.maxConnectionsPerClient = 1000;
    options.unprovenPerClient = 1000;
    options.isLong = [](const HttpRequest& r) { return r.target != "/"; };
    auto router = [&](const HttpRequest& r) {
        HttpAnswer a = Ok(r);
        if (r.target == "/big") {
            ++built;
            a.body.assign(kBig, 'x');
        }
        return a;
    };
    LoopbackEngine engine(router, options);
    ASSERT_GT(engine.port(), 0);
    std::vector<varo::core::UniqueFd> flood;
    for (int i = 0; i < 200; ++i) {
        flood.push_back(Connect("127.0.0.1", engine.port(), true, 4096));
        ASSERT_TRUE(flood.back());
        ASSERT_TRUE(SendAll(flood.back().get(), GetText("/big", false)));
    }
    // Every flood request was taken up once its connection has the start of an answer, a
    // refusal or the big one's head: then the address's budget is spent.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (auto& fd : flood) {
        pollfd answered{fd.get(), POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        poll(&answered, 1, static_cast<int>(std::max<long>(0, left.count())));
    }
    EXPECT_EQ(StatusOf("127.0.0.2", engine.port(), "/"), 200);
    EXPECT_EQ(StatusOf("127.0.0.2", engine.port(), "/long"), 200);
    EXPECT_EQ(StatusOf("127.0.0.1", engine.port(), "/long"), 503)
        << "the flooding address waits until it reads";
    EXPECT_LE(built.load(), 8) << "answers made for the address over its budget";
    int refused = 0;
    for (auto& fd : flood) {
        char head[13] = {};
        if (recv(fd.get(), head, 12, MSG_WAITALL) == 12 && std::string(head) == "HTTP/1.1 503")
            ++refused;
    }
    EXPECT_GE(refused, 192);
}

}  // namespace
