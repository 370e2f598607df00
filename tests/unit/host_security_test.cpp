// What keeps serve usable and unframeable on a device: the security headers of every answer,
// and the engine's limits under floods (run in-process on loopback addresses, each address
// standing for one client): connections per address, the first request's deadline, the
// connection cap that still serves another address, long handlers on their own bounded pool,
// the budget of answers a client does not read and of the bodies it sends, and the
// administrator's way in beside unproven connections (a local account's, told apart by the
// kernel, and bodies sent without the token).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <varo/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "device_facts.h"
#include "fixture.h"
#include "http_engine.h"
#include "http_wire.h"
#include "module.h"
#include "module_root_test.h"
#include "peer_identity.h"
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

std::string GetText(const std::string& path, bool close = true, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

// One request from `from` on a connection of its own: the status (0 when none came).
int StatusOf(const char* from, int port, const std::string& path, const std::string& extra = "") {
    const varo::core::UniqueFd fd = Connect(from, port);
    if (!fd || !SendAll(fd.get(), GetText(path, true, extra))) return 0;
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

// ---- unproven connections and bodies --------------------------------------------------

// The administrator's token, as the engine's check and a client see it.
constexpr char kToken[] = "Bearer admin-0123456789abcdef";
const std::string kTokenHeader = std::string("Authorization: ") + kToken + "\r\n";

bool HasToken(const HttpRequest& head) {
    const std::string* authorization = head.Header("Authorization");
    return authorization && *authorization == kToken;
}

// A server whose API (paths below /api/) needs the token, as serve's routes do, and which
// notes the largest body it was given and the clients it saw.
struct GuardedServer {
    std::atomic<size_t> largestBody{0};
    std::mutex mutex;
    std::map<std::string, int> requestsOf;  // by HttpRequest::client

    varo::host::EngineOptions Options() {
        varo::host::EngineOptions options;
        options.authenticated = HasToken;
        return options;
    }
    varo::host::Router Router() {
        return [this](const HttpRequest& r) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++requestsOf[r.client];
            }
            largestBody = std::max(largestBody.load(), r.body.size());
            HttpAnswer a = Ok(r);
            if ((r.target.rfind("/api/", 0) == 0 || r.bodyUnread) && !HasToken(r)) a.status = 401;
            return a;
        };
    }
    int RequestsOf(const std::string& client) {
        std::lock_guard<std::mutex> lock(mutex);
        return requestsOf[client];
    }
};

// Reads one keep-alive answer of Ok (a 200 whose body is "ok") to its end.
bool ReadOkAnswer(int fd) {
    std::string answer;
    char c;
    while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\nok") != 0) {
        if (recv(fd, &c, 1, 0) != 1) return false;
        answer += c;
    }
    return answer.rfind("HTTP/1.1 200 ", 0) == 0;
}

// The kernel names the user owning a local peer's socket by its 4-tuple, and nobody for a
// 4-tuple no socket has.
TEST(HostPeerIdentity, LocalTcpPeerIsToldByItsOwner) {
    const varo::core::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int port = ntohs(address.sin_port);
    const varo::core::UniqueFd client = Connect("127.0.0.9", port);
    ASSERT_TRUE(client);
    const varo::core::UniqueFd served(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_storage peer{}, local{};
    size = sizeof peer;
    ASSERT_EQ(getpeername(served.get(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
    size = sizeof local;
    ASSERT_EQ(getsockname(served.get(), reinterpret_cast<sockaddr*>(&local), &size), 0);
    EXPECT_EQ(varo::host::LocalTcpPeerUid(peer, local), std::optional<uid_t>(geteuid()));
    reinterpret_cast<sockaddr_in&>(peer).sin_port = htons(1);  // no socket has it
    EXPECT_EQ(varo::host::LocalTcpPeerUid(peer, local), std::nullopt);
}

// A child process, killed and reaped when the test is done with it.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// The flood of a local account runs in a child as nobody: `slots` keep-alive connections to
// 127.0.0.1:port, each asking for the page every half second and reopened whenever the
// server closes it, until the child is killed. Only system calls after the fork.
pid_t StartNobodyFlood(int port, int slots) {
    static const char kPage[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const pid_t child = fork();
    if (child != 0) return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    int fds[64];
    for (int i = 0; i < slots; ++i) fds[i] = -1;
    for (;;) {
        for (int i = 0; i < slots; ++i) {
            if (fds[i] < 0) {
                fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (connect(fds[i], reinterpret_cast<const sockaddr*>(&server), sizeof server)) {
                    close(fds[i]);
                    fds[i] = -1;
                    continue;
                }
            }
            char answer[4096];
            while (recv(fds[i], answer, sizeof answer, MSG_DONTWAIT) > 0) {
            }
            if (send(fds[i], kPage, sizeof kPage - 1, MSG_NOSIGNAL) < 0) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        usleep(500000);
    }
}

// A local account (nobody) holding and reopening 32 keep-alive connections on 127.0.0.1
// counts against itself: the administrator on 127.0.0.1 gets the page and the API each
// time, while nobody's own connections go on being answered.
TEST_F(HostFloodTest, ALocalAccountsFloodLeavesTheAdministratorIn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the flood as nobody";
    GuardedServer server;
    LoopbackEngine engine(server.Router(), server.Options());
    ASSERT_GT(engine.port(), 0);
    const Child flood{StartNobodyFlood(engine.port(), 32)};
    ASSERT_GT(flood.pid, 0);
    const std::string nobody = "127.0.0.1 uid 65534";
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (server.RequestsOf(nobody) < 64 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(server.RequestsOf(nobody), 64) << "the flood is nobody's, told by its socket";
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(StatusOf("127.0.0.1", engine.port(), "/api/get", kTokenHeader), 200);
        EXPECT_EQ(StatusOf("127.0.0.1", engine.port(), "/"), 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(server.RequestsOf("127.0.0.1 uid 0"), 20)
        << "the administrator is a client of its own";
}

// 31 connections from each of 33 addresses announce a 1 MiB body, send what the socket
// takes and stall. No body is read without the token: each is refused with 401 (or closed
// for a newcomer of its address), and the administrator gets the page and the API.
TEST_F(HostFloodTest, StalledBodiesWithoutTheTokenAreNeverRead) {
    GuardedServer server;
    LoopbackEngine engine(server.Router(), server.Options());
    ASSERT_GT(engine.port(), 0);
    const std::string head =
        "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n";
    const std::string body(1000000, 'x');
    std::vector<varo::core::UniqueFd> flood;
    for (int address = 2; address < 35; ++address) {
        const std::string from = "127.0.0." + std::to_string(address);
        for (int i = 0; i < 31; ++i) {
            flood.push_back(Connect(from.c_str(), engine.port()));
            ASSERT_TRUE(flood.back()) << from << " " << i;
            ASSERT_TRUE(SendAll(flood.back().get(), head));
            send(flood.back().get(), body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(StatusOf("127.0.0.1", engine.port(), "/api/get", kTokenHeader), 200);
        EXPECT_EQ(StatusOf("127.0.0.1", engine.port(), "/"), 200);
    }
    int refused = 0, closed = 0, other = 0;
    for (const auto& fd : flood) {
        bool gone = false;
        const std::string answer = ReadToEnd(fd.get(), &gone);
        if (gone && answer.rfind("HTTP/1.1 401 ", 0) == 0)
            ++refused;
        else if (gone && answer.empty())
            ++closed;
        else
            ++other;
    }
    EXPECT_EQ(refused + closed, 33 * 31);
    EXPECT_GE(refused, 33 * 8) << "each address's last 8 are answered, not cut at a deadline";
    EXPECT_EQ(other, 0);
    EXPECT_EQ(server.largestBody.load(), 0u);
}

// Authenticated bodies count in their client's budget: past it a body is refused with 503
// at once, another client's request goes through, and the budget is back once the bodies
// are gone.
TEST_F(HostFloodTest, BodiesCountInTheClientsBudget) {
    GuardedServer server;
    varo::host::EngineOptions options = server.Options();
    options.heldPerClient = 2 << 20;
    // The tries below are new connections of the stalled bodies' client: on a loaded machine
    // more than a share of them may wait for the engine at once, and the share's eviction
    // is not what this test is about.
    options.unprovenPerClient = 1000;
    LoopbackEngine engine(server.Router(), options);
    ASSERT_GT(engine.port(), 0);
    const std::string stalled = "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kTokenHeader +
                                "Content-Length: 1048576\r\n\r\n{";
    const std::string small = "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kTokenHeader +
                              "Connection: close\r\nContent-Length: 2\r\n\r\n{}";
    std::vector<varo::core::UniqueFd> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(Connect("127.0.0.2", engine.port()));
        ASSERT_TRUE(SendAll(held.back().get(), stalled));
    }
    // The two are in once a request of the same client is refused for them.
    auto statusOfSmall = [&](const char* from) {
        const varo::core::UniqueFd fd = Connect(from, engine.port());
        if (!fd || !SendAll(fd.get(), small)) return 0;
        const auto answers = Answers(ReadToEnd(fd.get()));
        return answers.empty() ? 0 : answers[0].status;
    };
    int refused = 0;
    for (int i = 0; i < 500 && refused != 503; ++i) {
        refused = statusOfSmall("127.0.0.2");
        if (refused != 503) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(refused, 503) << "a third body past the client's 2 MiB";
    EXPECT_EQ(statusOfSmall("127.0.0.3"), 200);
    held.clear();
    int status = 0;
    for (int i = 0; i < 500 && status != 200; ++i) {
        status = statusOfSmall("127.0.0.2");
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, 200) << "the budget of the stalled bodies came back";
}

// At the connection cap a newcomer is taken by closing an unproven connection, never an
// authenticated one, even of a client that holds more.
TEST_F(HostFloodTest, AtTheCapUnprovenConnectionsGoFirst) {
    GuardedServer server;
    varo::host::EngineOptions options = server.Options();
    options.maxConnections = 20;
    options.unprovenPerClient = 20;
    LoopbackEngine engine(server.Router(), options);
    ASSERT_GT(engine.port(), 0);
    std::vector<varo::core::UniqueFd> admin, unproven;
    for (int i = 0; i < 14; ++i) {
        admin.push_back(Connect("127.0.0.2", engine.port()));
        ASSERT_TRUE(SendAll(admin.back().get(), GetText("/api/get", false, kTokenHeader)));
        ASSERT_TRUE(ReadOkAnswer(admin.back().get()));
    }
    for (int i = 0; i < 6; ++i) unproven.push_back(Connect("127.0.0.3", engine.port()));
    // The newcomers stay open, so each one meets the cap whenever the engine notices a
    // client's close.
    std::vector<varo::core::UniqueFd> newcomers;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        newcomers.push_back(Connect("127.0.0.4", engine.port()));
        ASSERT_TRUE(SendAll(newcomers.back().get(), GetText("/api/get", false, kTokenHeader)));
        EXPECT_TRUE(ReadOkAnswer(newcomers.back().get()));
    }
    // Each newcomer took one of the six, long before the first request's deadline; the
    // administrator's 14 are all still open.
    const auto start = Clock::now();
    for (auto& fd : unproven) {
        bool closed = false;
        EXPECT_EQ(ReadToEnd(fd.get(), &closed), "");
        EXPECT_TRUE(closed);
    }
    EXPECT_LT(Clock::now() - start, options.firstRequestTimeout);
    for (auto& fd : admin) {
        pollfd p{fd.get(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "an authenticated connection was closed";
    }
}

// A connection still receiving a body can be closed for a newcomer at the cap, like one that
// waits for a request: a client stalling its bodies does not hold its place.
TEST_F(HostFloodTest, AtTheCapABodyBeingReceivedCanGo) {
    GuardedServer server;
    varo::host::EngineOptions options = server.Options();
    options.maxConnections = 3;
    LoopbackEngine engine(server.Router(), options);
    ASSERT_GT(engine.port(), 0);
    const std::string stalled = "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kTokenHeader +
                                "Content-Length: 1000\r\n\r\n{\"a\":";
    // Each of the three is in once it has its first answer; then it stalls a body, and the
    // engine has read that head well before the newcomer comes.
    std::vector<varo::core::UniqueFd> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(Connect("127.0.0.2", engine.port()));
        ASSERT_TRUE(SendAll(held.back().get(), GetText("/api/get", false, kTokenHeader)));
        ASSERT_TRUE(ReadOkAnswer(held.back().get()));
        ASSERT_TRUE(SendAll(held.back().get(), stalled));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(StatusOf("127.0.0.3", engine.port(), "/api/get", kTokenHeader), 200);
    std::vector<pollfd> polled;
    for (auto& fd : held) polled.push_back({fd.get(), POLLIN, 0});
    poll(polled.data(), polled.size(), 5000);
    int closed = 0;
    for (const pollfd& p : polled) {
        char c;
        if ((p.revents & (POLLIN | POLLHUP)) && recv(p.fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    EXPECT_EQ(closed, 1) << "one of the stalled bodies gave way";
}

// ---- event streams -----------------------------------------------------------------------

// Opens the event stream from `from`: the connection once its first part (or a refusal)
// is in, and what came.
varo::core::UniqueFd OpenStream(const char* from, int port, std::string& got) {
    varo::core::UniqueFd fd = Connect(from, port);
    got.clear();
    if (!fd || !SendAll(fd.get(), GetText("/webapi/facts/events", false))) return fd;
    char buf[4096];
    while (got.find("retry: 2000\n\n") == std::string::npos &&
           got.find("\"success\":false") == std::string::npos) {
        const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return fd;
}

// One client has a quarter of the 64 event streams, so another still gets one; a stream
// whose reader went away (its socket closed, as a killed browser's is) is let go within a
// second, not at its next keep-alive.
TEST_F(HostFloodTest, StreamsHaveAShareOfEachClientAndGoWithTheirReader) {
    varo::host::DeviceFactsOptions factsOptions;  // no history
    std::string warning;
    varo::host::DeviceFacts facts(factsOptions, warning);
    static const APITableEntry kNoRows[1] = {};
    varo::host::Module module;
    module.UseTable(kNoRows);
    varo::host::RouteOptions routeOptions;
    routeOptions.facts = &facts;
    LoopbackEngine engine(varo::host::Routes(module, routeOptions), {});
    ASSERT_GT(engine.port(), 0);
    std::string got;
    std::vector<varo::core::UniqueFd> streams;
    for (int i = 0; i < 16; ++i) {
        streams.push_back(OpenStream("127.0.0.1", engine.port(), got));
        ASSERT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << i << got;
    }
    const varo::core::UniqueFd refused = OpenStream("127.0.0.1", engine.port(), got);
    EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
    EXPECT_NE(got.find("too many event streams of yours open"), std::string::npos) << got;
    const varo::core::UniqueFd other = OpenStream("127.0.0.2", engine.port(), got);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;

    streams.clear();
    const auto closed = Clock::now();
    varo::core::UniqueFd again;
    do {
        again = OpenStream("127.0.0.1", engine.port(), got);
    } while (got.rfind("HTTP/1.1 200 ", 0) != 0 && Clock::now() - closed < std::chrono::seconds(1));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << "no stream freed within a second: " << got;
}

}  // namespace
