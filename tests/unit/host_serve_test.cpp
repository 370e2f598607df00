// The host program's `serve` command: started as a subprocess on 127.0.0.1 with a free
// port (announced on its standard error) and a temporary root, driven with httplib's
// client, stopped with SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "fixture.h"
#include "varo/core.h"
#include "varo/net.h"

namespace {

constexpr char kServerPath[] = "/webapi/VARO.Core.Network.DHCPServer";
constexpr char kJson[] = "application/json";

constexpr char kV4[] = R"({"enable": true, "begin": "192.168.1.10", "end": "192.168.1.99",
    "prefix": 24, "gateway": "192.168.1.1", "dns1": "192.168.1.1", "dns2": "",
    "domain": "lan", "lease": 86400, "use_host_dns": false})";
constexpr char kNullLine[] = "{\"success\":true,\"data\":null}\n";
constexpr char kGetLine[] =
    R"({"success":true,"data":{"data":[{"ifname":"eth0",)"
    R"("ipv4":{"begin":"192.168.1.10","dns1":"192.168.1.1","dns2":"0.0.0.0","domain":"lan",)"
    R"("enable":true,"end":"192.168.1.99","gateway":"192.168.1.1","lease":86400,"prefix":24,)"
    R"("use_host_dns":false}}]}})"
    "\n";
constexpr char kEmptyLine[] = "{\"success\":true,\"data\":{\"data\":[]}}\n";

std::string SetParams(const std::string& ifname) {
    return R"({"ifname": ")" + ifname + R"(", "ipv4": )" + kV4 + "}";
}

// One server process, started by the support runner; its standard error is read line by
// line as the server writes it.
class ServeProcess {
public:
    // Starts `varo-webapi serve ARGS` and waits for its "listening on" line.
    // With `wrapper`, the server runs under that program (its argv before the server's).
    explicit ServeProcess(const std::vector<std::string>& args, const std::string& decoyRoot,
                          const std::vector<std::string>& wrapper = {})
        : process_(Argv(wrapper, args), std::vector<std::string>{"VARO_SYSROOT=" + decoyRoot}) {
        static const std::regex listening(
            "varo-webapi: listening on (?:127\\.0\\.0\\.1:([0-9]+)|unix:.+)");
        // A sanitizer build on a loaded machine can take seconds to start.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string line;
        while (ReadLine(line, deadline)) {
            std::smatch m;
            if (std::regex_match(line, m, listening)) {
                listening_ = true;
                if (m[1].matched) port_ = std::stoi(m[1]);
                break;
            }
            lines_.push_back(line);
        }
    }

    ~ServeProcess() {
        if (process_.Running()) Stop(SIGTERM);
    }

    int port() const { return port_; }
    bool listening() const { return listening_; }
    varo::test::StartedProgram& process() { return process_; }

    // Sends `signal` and returns the exit status (-1: killed or not stopped within 10 s).
    int Stop(int signal) {
        const varo::test::ProgramRun run = process_.Stop(signal, 10);
        return run.timedOut || run.status >= 128 ? -1 : run.status;
    }

    // Standard-error lines so far (after the listening line), log line numbers made N.
    // `expected` lines are waited for (10 s at most): a line the server writes after its
    // answer may come later than the answer; then 200 ms more for any further line.
    std::vector<std::string> ErrLines(size_t expected = 0) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (lines_.size() < expected && ReadLine(line, deadline)) lines_.push_back(line);
        const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (ReadLine(line, soon)) lines_.push_back(line);
        std::vector<std::string> out;
        for (const auto& l : lines_) out.push_back(varo::test::HostErrLine(l));
        lines_.clear();
        return out;
    }

private:
    // Loopback without a token must be asked for: the tests that give no token file ask.
    static std::vector<std::string> Argv(const std::vector<std::string>& wrapper,
                                         const std::vector<std::string>& args) {
        std::vector<std::string> argv = wrapper;
        argv.push_back(varo::test::BuiltProgram("varo-webapi"));
        argv.push_back("serve");
        if (std::find(args.begin(), args.end(), "--token-file") == args.end())
            argv.push_back("--no-token");
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // The next whole line of standard error; false at the deadline, or once the server has
    // ended and every line it wrote was read.
    bool ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const bool ended = !process_.Running();
            const std::string err = process_.ErrSoFar();
            const size_t nl = err.find('\n', read_);
            if (nl != std::string::npos) {
                line = err.substr(read_, nl - read_);
                read_ = nl + 1;
                return true;
            }
            if (ended || std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    varo::test::StartedProgram process_;
    size_t read_ = 0;  // bytes of standard error taken as lines
    int port_ = 0;
    bool listening_ = false;
    std::vector<std::string> lines_;
};

class HostServeTest : public varo::test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        server_ = std::make_unique<ServeProcess>(
            std::vector<std::string>{"--root", root.dir(), "--listen", "127.0.0.1:0"},
            root.dir() + "/decoy");
        ASSERT_GT(server_->port(), 0) << "the server announced no port";
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        client_->set_read_timeout(10, 0);
    }
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->Stop(SIGTERM), 0);
        }
    }

    // Status and body of one request; status 0 when no answer came.
    std::pair<int, std::string> Post(const std::string& path, const std::string& body) {
        auto res = client_->Post(path.c_str(), body, kJson);
        return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
    }
    std::pair<int, std::string> Get(const std::string& path) {
        auto res = client_->Get(path.c_str());
        return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
    }

    std::unique_ptr<ServeProcess> server_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(HostServeTest, AnswersLikeCallInBothVersions) {
    const std::string p = kServerPath;
    for (const char* v : {"1", "2"}) {
        SCOPED_TRACE(std::string("set and delete version ") + v);
        EXPECT_EQ(Post(p + "/" + v + "/set", SetParams("eth0")),
                  std::pair(200, std::string(kNullLine)));
        EXPECT_EQ(Get(p + "/1/get"), std::pair(200, std::string(kGetLine)));
        EXPECT_EQ(Post(p + "/1/get", ""), std::pair(200, std::string(kGetLine)));
        EXPECT_EQ(Get(p + "/1/get?params=%7B%7D"), std::pair(200, std::string(kGetLine)));
        EXPECT_EQ(varo::net::DhcpServer().List4().count("eth0"), 1u);
        EXPECT_EQ(Post(p + "/" + v + "/delete", R"({"ifname": "eth0"})"),
                  std::pair(200, std::string(kNullLine)));
        EXPECT_EQ(Get(p + "/1/get"), std::pair(200, std::string(kEmptyLine)));
    }
    EXPECT_FALSE(root.Exists("/decoy"));
    EXPECT_EQ(server_->ErrLines(), std::vector<std::string>{});
}

TEST_F(HostServeTest, HandlerErrorsAreAnsweredWithTheirLogLines) {
    std::string params = SetParams("eth0");
    params.replace(params.find("\"prefix\": 24"), 12, "\"prefix\": 33");
    EXPECT_EQ(
        Post(std::string(kServerPath) + "/2/set", params),
        std::pair(200, std::string("{\"success\":false,\"error\":{\"code\":4300,\"data\":null,"
                                   "\"reason\":\"Failed to set dhcpserver v4: prefix 33 "
                                   "out of range 0-31\"}}\n")));
    EXPECT_EQ(
        server_->ErrLines(),
        std::vector<std::string>{
            "varo-webapi: dhcp_base:N Failed to set dhcpserver v4: prefix 33 out of range 0-31"});
}

// Refusals of several APIs at once, each on its own connection and so on any of the
// engine's threads, the server's version 2 through its polled task: every answer carries
// the reason of its own request, and every log line still reaches standard error.
TEST_F(HostServeTest, ParallelRefusalsEachCarryTheirOwnReason) {
    auto v4With = [](const std::string& from, const std::string& to) {
        std::string params = SetParams("eth0");
        params.replace(params.find(from), from.size(), to);
        return params;
    };
    auto refusal = [](int code, const std::string& reason) {
        return "{\"success\":false,\"error\":{\"code\":" + std::to_string(code) +
               ",\"data\":null,\"reason\":\"" + reason + "\"}}\n";
    };
    const std::string server = kServerPath;
    const std::string api = "/webapi/VARO.Core.Network.DHCPServer";
    struct Case {
        std::string path;
        std::string body;
        std::string answer;
    };
    const Case cases[] = {
        {server + "/1/set", v4With("\"lan\"", "\"bad domain!\""),
         refusal(4300, R"(Failed to set dhcpserver v4: domain \"bad domain!\" is not a valid )"
                       R"(domain name)")},
        {server + "/2/set", v4With("\"prefix\": 24", "\"prefix\": 40"),
         refusal(4300, "Failed to set dhcpserver v4: prefix 40 out of range 0-31")},
        {server + "/1/set", v4With("192.168.1.10", "192.168.1.200"),
         refusal(4300,
                 "Failed to set dhcpserver v4: IPv4 range begin 192.168.1.200 lies after its "
                 "end 192.168.1.99")},
        {server + "/2/delete", "{}", refusal(4302, "no ifname parameter")},
        {api + ".Reservation/1/set", "{}", refusal(4302, "bad reservation data")},
        {api + ".ClientList/1/delete_devices", "{}",
         refusal(4302, "Both ipv4 and ipv6 parameter is not exist")},
        // Logs nothing: no reason.
        {server + "/1/set", R"({"ifname": "eth0"})",
         "{\"success\":false,\"error\":{\"code\":4302,\"data\":\"ipv4: missing,ipv6: "
         "missing\"}}\n"},
        {server + "/1/get", "{}", kEmptyLine},
    };
    constexpr int kRounds = 6;
    const size_t n = std::size(cases);
    std::vector<std::vector<std::string>> answers(n);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < n; ++i) {
        clients.emplace_back([this, i, &cases, &answers] {
            httplib::Client client("127.0.0.1", server_->port());
            client.set_read_timeout(10, 0);
            for (int round = 0; round < kRounds; ++round) {
                auto res = client.Post(cases[i].path.c_str(), cases[i].body, kJson);
                answers[i].push_back(res ? res->body : "no answer");
            }
        });
    }
    for (auto& t : clients) t.join();
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(answers[i], std::vector<std::string>(kRounds, cases[i].answer)) << cases[i].path;
    // Six refusals log one line each, every round.
    EXPECT_EQ(server_->ErrLines(6u * kRounds).size(), 6u * kRounds);
    EXPECT_TRUE(varo::net::DhcpServer().List4().empty());
}

TEST_F(HostServeTest, RequestsThatReachNoHandler) {
    const std::string p = kServerPath;
    auto error = [](int code, const std::string& desc) {
        return "{\"success\":false,\"error\":{\"code\":" + std::to_string(code) +
               ",\"data\":{\"desc\":\"" + desc + "\"}}}\n";
    };
    struct Case {
        const char* name;
        bool post;
        std::string path;
        std::string body;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {"unknown API", true, "/webapi/VARO.None/1/get", "{}", 404,
         error(404, "unknown API VARO.None")},
        {"unknown version", true, p + "/3/get", "{}", 404,
         error(404, "unknown version 3 of API VARO.Core.Network.DHCPServer")},
        {"unknown method", true, p + "/1/list", "{}", 404,
         error(404, "unknown method list of API VARO.Core.Network.DHCPServer version 1")},
        {"version not a number", true, p + "/x/get", "{}", 404, error(404, "bad version x")},
        {"no such path", false, "/other", "", 404, error(404, "no such path /other")},
        {"body not an object", true, p + "/1/set", "[1]", 400,
         error(400, "parameters are not a JSON object")},
        {"params not an object", false, p + "/1/get?params=5", "", 400,
         error(400, "parameters are not a JSON object")},
        {"GET of a changing method", false, p + "/1/set", "", 405,
         error(405, "method set changes something: use POST")},
        {"body over the cap", true, p + "/1/set", std::string((1 << 20) + 1, ' '), 413,
         error(413, "request body over 1048576 bytes")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.post ? Post(c.path, c.body) : Get(c.path), std::pair(c.status, c.answer));
    }
    auto bad = Post(p + "/1/set", "{\"ifname\": ");
    EXPECT_EQ(bad.first, 400);
    EXPECT_EQ(
        bad.second.rfind(
            R"({"success":false,"error":{"code":400,"data":{"desc":"bad JSON parameters: )", 0),
        0u)
        << bad.second;
    // A form is no JSON object; its parts are read off the connection, which goes on.
    const httplib::MultipartFormDataItems form = {{"params", "{}", "", ""}};
    auto multipart = client_->Post((p + "/1/get").c_str(), form);
    ASSERT_TRUE(multipart);
    EXPECT_EQ(std::pair(multipart->status, multipart->body),
              std::pair(400, error(400, "cannot read the request body as JSON parameters")));
    EXPECT_EQ(Post(p + "/1/get", "{}"), std::pair(200, std::string(kEmptyLine)));
}

// A web page must not be able to change the device from a user's browser: neither from
// another site (its Origin) nor through a DNS name re-pointed at this machine (its Host).
TEST_F(HostServeTest, RequestsFromOtherSitesAreRefused) {
    const std::string setPath = std::string(kServerPath) + "/1/set";
    const std::string port = std::to_string(server_->port());
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"no Origin (curl, the host's clients)", {}, 200},
        {"same origin", {{"Origin", "http://127.0.0.1:" + port}}, 200},
        {"localhost", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 200},
        {"another site", {{"Origin", "http://evil.example"}}, 403},
        {"opaque origin", {{"Origin", "null"}}, 403},
        {"rebound name",
         {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}},
         403},
        {"rebound name without Origin", {{"Host", "evil.example"}}, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = client_->Post(setPath.c_str(), c.headers, SetParams("eth3"), kJson);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (c.status == 403) {
            EXPECT_EQ(res->body.rfind(
                          R"({"success":false,"error":{"code":403,"data":{"desc":"refusing )", 0),
                      0u)
                << res->body;
            EXPECT_EQ(varo::net::DhcpServer().List4().count("eth3"), 0u) << "nothing was stored";
        } else {
            EXPECT_EQ(varo::net::DhcpServer().List4().count("eth3"), 1u);
            varo::net::DhcpServer().Delete("eth3");
        }
    }
}

// A chunked body carries no length for httplib to check: the cap must hold while it is read,
// and a small chunked body must still be answered.
TEST_F(HostServeTest, ChunkedBodiesAreCappedToo) {
    auto postChunked = [this](std::string body, size_t chunk) {
        size_t sent = 0;
        auto res =
            client_->Post((std::string(kServerPath) + "/1/set").c_str(),
                          [body = std::move(body), chunk, &sent](size_t, httplib::DataSink& sink) {
                              if (sent < body.size()) {
                                  const size_t n = std::min(chunk, body.size() - sent);
                                  sink.write(body.data() + sent, n);
                                  sent += n;
                              } else {
                                  sink.done();
                              }
                              return true;
                          },
                          kJson);
        return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
    };
    EXPECT_EQ(postChunked(SetParams("eth0"), 16), std::pair(200, std::string(kNullLine)));
    EXPECT_EQ(postChunked(std::string((1 << 20) + 1, ' '), 1 << 16),
              std::pair(413, std::string("{\"success\":false,\"error\":{\"code\":413,\"data\":"
                                         "{\"desc\":\"request body over 1048576 bytes\"}}}\n")));
}

// The part of a refused body past the cap is read and dropped: left on the connection, it
// would be taken for further requests. The body's tail holds a whole "set" request; the
// connection's next request must be the next one answered.
TEST_F(HostServeTest, NothingInARefusedBodyRunsAsARequest) {
    const std::string params = SetParams("eth9");
    const std::string smuggled =
        "POST " + std::string(kServerPath) +
        "/1/set HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(params.size()) +
        "\r\n\r\n" + params;
    auto chunk = [](const std::string& data) {
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    std::string request =
        "POST " + std::string(kServerPath) +
        "/1/set HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 17; ++i) request += chunk(std::string(1 << 16, ' '));  // 1 MiB + 64 KiB
    request += chunk(smuggled) + "0\r\n\r\n";

    varo::core::UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval timeout{5, 0};
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto sendAll = [&](const std::string& data) {
        return send(sock.get(), data.data(), data.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size());
    };
    // Reads until `end` is seen, or to the end of the connection when `end` is empty.
    auto receive = [&](const std::string& end) {
        std::string in;
        char buf[4096];
        while (end.empty() || in.find(end) == std::string::npos) {
            const ssize_t n = recv(sock.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        return in;
    };
    ASSERT_TRUE(sendAll(request));
    const std::string refusal = receive("}}}\n");
    EXPECT_EQ(refusal.rfind("HTTP/1.1 413 ", 0), 0u) << refusal;
    ASSERT_TRUE(sendAll("GET " + std::string(kServerPath) +
                        "/1/get HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string rest = receive("");
    EXPECT_EQ(rest.rfind("HTTP/1.1 200 ", 0), 0u) << rest;
    EXPECT_EQ(rest.find("HTTP/1.1", 1), std::string::npos) << rest;
    EXPECT_EQ(rest.substr(rest.find("\r\n\r\n") + 4), kEmptyLine) << rest;
    EXPECT_EQ(varo::net::DhcpServer().List4().count("eth9"), 0u);
}

TEST_F(HostServeTest, ConcurrentRequestsAllLand) {
    constexpr int kClients = 8;
    std::vector<std::pair<int, std::string>> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([this, i, &answers] {
            httplib::Client client("127.0.0.1", server_->port());
            const std::string version = i % 2 ? "2" : "1";
            auto res = client.Post((std::string(kServerPath) + "/" + version + "/set").c_str(),
                                   SetParams("eth" + std::to_string(i)), kJson);
            if (res) answers[i] = {res->status, res->body};
        });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(answers[i], std::pair(200, std::string(kNullLine))) << i;
    EXPECT_EQ(varo::net::DhcpServer().List4().size(), static_cast<size_t>(kClients));
}

TEST_F(HostServeTest, InterruptStopsItCleanly) {
    EXPECT_EQ(server_->Stop(SIGINT), 0);
    server_.reset();
}

TEST(HostServe, RefusesABadListenAddress) {
    varo::test::TempRoot root;
    for (const char* listen : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", ":80"}) {
        SCOPED_TRACE(listen);
        ServeProcess server({"--root", root.dir(), "--listen", listen}, root.dir());
        EXPECT_EQ(server.port(), 0);
        EXPECT_EQ(server.ErrLines(), std::vector<std::string>{
                                         std::string("varo-webapi: bad listen address ") + listen});
        EXPECT_EQ(server.Stop(0), 2);
    }
}

// A client on a plain socket, for what httplib's client will not do: trickle, idle, Unix
// sockets, half a request.
class RawConnection {
public:
    explicit RawConnection(int port) : sock_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        SetTimeout(5);
    }
    explicit RawConnection(const std::string& path)
        : sock_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        connected_ = connect(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        SetTimeout(5);
    }

    bool connected() const { return connected_; }
    bool Send(const std::string& data) {
        return send(sock_.get(), data.data(), data.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size());
    }
    // Everything until the peer closes (or the read timeout).
    std::string ReadToEnd() {
        std::string in;
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(sock_.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = n == 0 || errno == ECONNRESET;
                break;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        return in;
    }
    // What arrives until it ends with `end` (or the peer closes, or the read timeout).
    std::string ReadUntil(const std::string& end) {
        std::string in;
        char c;
        while ((in.size() < end.size() || in.compare(in.size() - end.size(), end.size(), end)) &&
               recv(sock_.get(), &c, 1, 0) == 1)
            in += c;
        return in;
    }
    bool closed() const { return closed_; }
    // True while the peer has neither sent anything nor closed.
    bool Open() const {
        pollfd p{sock_.get(), POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    void SetTimeout(int seconds) {
        timeval timeout{seconds, 0};
        setsockopt(sock_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

private:
    varo::core::UniqueFd sock_;
    bool connected_ = false;
    bool closed_ = false;
};

std::string GetRequest(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// 500 idle or trickling connections must not keep a normal client waiting: neither holds a
// thread, each has one deadline for its whole request, and at the cap a newcomer is taken in
// place of one that has not sent a request.
//
// The deadline is 3 s: long enough that on a loaded machine the normal client and the
// fourth connection come while idle and trickle still hold their places, and short of the
// 7 s the trickled request takes to arrive whole.
TEST(HostServe, IdleAndTricklingClientsAreCutOffAndCapped) {
    varo::test::TempRoot root;
    ServeProcess server({"--root", root.dir(), "--listen", "127.0.0.1:0", "--request-timeout", "3",
                         "--max-connections", "3"},
                        root.dir());
    ASSERT_GT(server.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    RawConnection idle(server.port());
    RawConnection trickle(server.port());
    ASSERT_TRUE(idle.connected() && trickle.connected());
    std::thread dripper([&trickle] {
        const std::string request = GetRequest(std::string(kServerPath) + "/1/get");
        for (const char c : request) {
            if (!trickle.Send(std::string(1, c))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(5, 0);
    client.set_keep_alive(true);
    auto res = client.Get((std::string(kServerPath) + "/1/get").c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, kEmptyLine);
    EXPECT_TRUE(idle.Open()) << "the normal client waited until the idle one was cut";

    // Idle, trickle and the client hold the three: a fourth is taken by closing the oldest
    // connection that never sent a request, the idle one, at once.
    RawConnection fourth(server.port());
    ASSERT_TRUE(
        fourth.Send(GetRequest(std::string(kServerPath) + "/1/get", "Connection: close\r\n")));
    EXPECT_EQ(fourth.ReadToEnd().rfind("HTTP/1.1 200 ", 0), 0u);
    EXPECT_EQ(idle.ReadToEnd(), "");
    EXPECT_TRUE(idle.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3))
        << "closed for the newcomer, before its deadline";
    EXPECT_EQ(trickle.ReadToEnd(), "");
    EXPECT_TRUE(trickle.closed()) << "a byte now and then does not extend the deadline";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6))
        << "cut at the deadline, before the trickled request was whole";
    dripper.join();
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// SIGTERM: connections waiting for a request are closed, a request in flight is answered
// (its connection then closes), and the program exits 0.
TEST(HostServe, TerminateLetsRequestsInFlightFinish) {
    varo::test::TempRoot root;
    ServeProcess server({"--root", root.dir(), "--listen", "127.0.0.1:0"}, root.dir());
    ASSERT_GT(server.port(), 0);
    RawConnection idle(server.port());
    RawConnection busy(server.port());
    const std::string body = SetParams("eth4");
    // The interim answer to "Expect: 100-continue" says the server has read the header:
    // the request is in flight when the signal comes, however slow the machine.
    ASSERT_TRUE(busy.Send("POST " + std::string(kServerPath) +
                          "/1/set HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
    ASSERT_EQ(busy.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(server.process().Signal(SIGTERM));
    EXPECT_EQ(idle.ReadToEnd(), "");
    EXPECT_TRUE(idle.closed());
    ASSERT_TRUE(busy.Send(body));
    const std::string answer = busy.ReadToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), kNullLine);
    const varo::test::ProgramRun run = server.process().Wait(10);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(varo::net::DhcpServer().List4().count("eth4"), 1u);
}

TEST(HostServe, TokenFileIsMadeOnceAndChecked) {
    varo::test::TempRoot root;
    const std::string tokenFile = root.dir() + "/token";
    std::string token;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "file made" : "file read");
        ServeProcess server(
            {"--root", root.dir(), "--listen", "127.0.0.1:0", "--token-file", tokenFile},
            root.dir());
        ASSERT_GT(server.port(), 0);
        const std::vector<std::string> lines = server.ErrLines();
        if (run == 0) {
            // Its place is said, never the token (standard error may be a journal).
            ASSERT_EQ(lines.size(), 1u);
            const std::string prefix = "varo-webapi: new token in " + tokenFile + " (mode 0600)";
            ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
            token = varo::test::ReadRealFile(tokenFile);
            ASSERT_EQ(token.size(), 65u);
            token.pop_back();
            EXPECT_EQ(lines[0].find(token), std::string::npos) << lines[0];
            struct stat st;
            ASSERT_EQ(stat(tokenFile.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{}) << "the token is printed once";
        }
        httplib::Client client("127.0.0.1", server.port());
        const std::string get = std::string(kServerPath) + "/1/get";
        auto without = client.Get(get.c_str());
        ASSERT_TRUE(without);
        EXPECT_EQ(without->status, 401);
        auto with = client.Get(get.c_str(), {{"Authorization", "Bearer " + token}});
        ASSERT_TRUE(with);
        EXPECT_EQ(std::pair(with->status, with->body), std::pair(200, std::string(kEmptyLine)));
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
    // A file with too short a token is refused, not used; so is a good token that other
    // users can read or change, with the way out said.
    root.WriteFile("/short", "abc\n", 0600);
    ServeProcess refused(
        {"--root", root.dir(), "--listen", "127.0.0.1:0", "--token-file", root.Path("/short")},
        root.dir());
    EXPECT_FALSE(refused.listening());
    EXPECT_EQ(refused.Stop(0), 2);
    for (const mode_t mode : {0644, 0604, 0620}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(tokenFile.c_str(), mode), 0);
        ServeProcess open(
            {"--root", root.dir(), "--listen", "127.0.0.1:0", "--token-file", tokenFile},
            root.dir());
        EXPECT_FALSE(open.listening());
        const std::vector<std::string> lines = open.ErrLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("varo-webapi: refusing token file " + tokenFile + " of mode 0", 0),
                  0u)
            << lines[0];
        EXPECT_NE(lines[0].find("chmod 600 " + tokenFile), std::string::npos) << lines[0];
        EXPECT_EQ(open.Stop(0), 2);
    }
}

// Loopback is every local account's: without a token file serve starts there only when
// told to, and binds nothing otherwise.
TEST(HostServe, LoopbackWithoutATokenOnlyWhenAskedFor) {
    varo::test::TempRoot root;
    const varo::test::ProgramRun run =
        varo::test::RunProgram({varo::test::BuiltProgram("varo-webapi"), "serve", "--root",
                                root.dir(), "--listen", "127.0.0.1:0"},
                               {"VARO_SYSROOT=" + root.dir()}, std::nullopt, 10);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("varo-webapi: refusing to listen on 127.0.0.1:0 without --token-file "
                            "FILE: every account of this machine could change the DHCP service",
                            0),
              0u)
        << run.err;
    EXPECT_EQ(run.err.find("listening"), std::string::npos) << run.err;
}

// Off loopback the API would be open to the whole network: serve does not start (nor bind)
// without a token there.
TEST(HostServe, OffLoopbackNeedsATokenFile) {
    varo::test::TempRoot root;
    ServeProcess server({"--root", root.dir(), "--listen", "0.0.0.0:0"}, root.dir());
    EXPECT_FALSE(server.listening());
    const std::vector<std::string> lines = server.ErrLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("varo-webapi: refusing to listen on 0.0.0.0:0 without --token-file "
                             "FILE",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(server.Stop(0), 2);
}

TEST(HostServe, UnixSocketListenerHasModeGroupOnly) {
    varo::test::TempRoot root;
    const std::string path = root.dir() + "/api.sock";
    ServeProcess server({"--root", root.dir(), "--listen", "unix:" + path}, root.dir());
    ASSERT_TRUE(server.listening());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    RawConnection client(path);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(GetRequest(std::string(kServerPath) + "/1/get",
                                       "Host: localhost\r\nConnection: close\r\n")));
    const std::string answer = client.ReadToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), kEmptyLine);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_FALSE(root.Exists("/api.sock")) << "the socket goes with the server";
}

// --socket-group gives the socket to a group (by name or number), so that its members may
// connect; a group that does not exist, or the option without a Unix socket, stops serve
// before it answers anything.
TEST(HostServe, SocketGroupIsTheSocketsGroup) {
    varo::test::TempRoot root;
    const std::string path = root.dir() + "/api.sock";
    if (geteuid() == 0) {
        for (const char* group : {"nogroup", "65534"}) {
            SCOPED_TRACE(group);
            ServeProcess server(
                {"--root", root.dir(), "--listen", "unix:" + path, "--socket-group", group},
                root.dir());
            ASSERT_TRUE(server.listening());
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_gid, 65534u);
            EXPECT_EQ(st.st_mode & 0777, 0660u);
            EXPECT_EQ(server.Stop(SIGTERM), 0);
        }
    }
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--listen", "unix:" + path, "--socket-group", "no-such-group-here"},
         "varo-webapi: cannot listen on unix:"},
        {{"--listen", "127.0.0.1:0", "--socket-group", "nogroup"},
         "varo-webapi: --socket-group is for --listen unix:PATH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> args = {"--root", root.dir()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ServeProcess server(args, root.dir());
        EXPECT_FALSE(server.listening());
        const std::vector<std::string> lines = server.ErrLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(c.reason, 0), 0u) << lines[0];
        EXPECT_EQ(server.Stop(0), 2);
        EXPECT_FALSE(root.Exists("/api.sock")) << "a socket nobody may use is not left behind";
    }
}

// On a Unix socket the peer's credentials let it in, the token is for TCP: with
// --token-file, root and a member of --socket-group (here by a supplementary group) get the
// API without it, and an account outside the group cannot even connect.
TEST(HostServe, UnixSocketGroupMembersNeedNoToken) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to connect as nobody";
    varo::test::TempRoot root;
    char dir[] = "/tmp/varo-socket-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    chmod(dir, 0711);  // nobody reaches the socket; its own mode says who may use it
    const std::string path = std::string(dir) + "/api.sock";
    constexpr gid_t kGroup = 4242;
    ServeProcess server({"--root", root.dir(), "--listen", "unix:" + path, "--socket-group",
                         std::to_string(kGroup), "--token-file", root.dir() + "/webapi.token"},
                        root.dir());
    ASSERT_TRUE(server.listening());
    const std::string request =
        GetRequest(std::string(kServerPath) + "/1/get", "Host: localhost\r\nConnection: close\r\n");
    // The status nobody gets with `groups`: 0 when it could not connect.
    auto statusAsNobody = [&](std::vector<gid_t> groups) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                _exit(1);
            RawConnection client(path);
            if (!client.connected()) _exit(0);
            if (!client.Send(request)) _exit(1);
            const std::string answer = client.ReadToEnd();
            _exit(answer.rfind("HTTP/1.1 200 ", 0) == 0   ? 200
                  : answer.rfind("HTTP/1.1 401 ", 0) == 0 ? 41
                                                          : 2);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(statusAsNobody({kGroup}), 200) << "a member of the socket's group";
    EXPECT_EQ(statusAsNobody({}), 0) << "outside the group: no connection";
    RawConnection rootClient(path);
    ASSERT_TRUE(rootClient.Send(request));
    EXPECT_EQ(rootClient.ReadToEnd().rfind("HTTP/1.1 200 ", 0), 0u) << "root";
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    rmdir(dir);
}

TEST(HostServe, AccessLogHasOneLinePerRequest) {
    varo::test::TempRoot root;
    ServeProcess server({"--root", root.dir(), "--listen", "127.0.0.1:0", "--access-log"},
                        root.dir());
    ASSERT_GT(server.port(), 0);
    // One connection: a line is written once its answer is, so lines of requests on
    // different connections may come in either order.
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    ASSERT_TRUE(client.Get((std::string(kServerPath) + "/1/get?params=%7B%7D").c_str()));
    ASSERT_TRUE(client.Post("/webapi/VARO.None/1/get", "{}", kJson));
    client.stop();
    std::vector<std::string> lines;
    for (const std::string& line : server.ErrLines(2))
        lines.push_back(std::regex_replace(line, std::regex(" [0-9]+\\.[0-9]{3} ms "), " T ms "));
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "varo-webapi: GET " + std::string(kServerPath) + "/1/get 200 T ms " +
                      std::to_string(std::string(kEmptyLine).size()) + " bytes",
                  "varo-webapi: POST /webapi/VARO.None/1/get 404 T ms " +
                      std::to_string(std::string(R"({"success":false,"error":{"code":404,)"
                                                 R"("data":{"desc":"unknown API VARO.None"}}})"
                                                 "\n")
                                         .size()) +
                      " bytes"}));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Each small answer leaves in one send, headers and body together: with TCP_NODELAY, two
// sends would be two segments, and without it the second waits for the peer's delayed
// acknowledgement. Seen with strace, where it can trace.
TEST(HostServe, EachSmallAnswerLeavesInOneSend) {
    if (!varo::test::OnPath("strace")) GTEST_SKIP() << "strace is not installed";
    varo::test::TempRoot root;
    const std::string trace = root.dir() + "/trace";
    ServeProcess server(
        {"--root", root.dir(), "--listen", "127.0.0.1:0"}, root.dir(),
        {"strace", "-f", "-qq", "-e", "trace=sendmsg,sendto,writev,write", "-o", trace});
    if (!server.listening()) GTEST_SKIP() << "serve does not start under strace (no ptrace?)";
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client.Get((std::string(kServerPath) + "/1/get").c_str()));
        ASSERT_TRUE(client.Post("/webapi/VARO.None/1/get", "{}", kJson));
    }
    client.stop();
    // The server is strace's child, and strace ends with it.
    const std::string strace = std::to_string(server.process().pid());
    const std::string children =
        varo::test::ReadRealFile("/proc/" + strace + "/task/" + strace + "/children");
    ASSERT_FALSE(children.empty());
    ASSERT_EQ(kill(std::stoi(children), SIGTERM), 0);
    // Its status is not looked at: LeakSanitizer refuses to run under a tracer.
    server.process().Wait(10);

    int answers = 0;
    for (const std::string& line : varo::test::TextLines(varo::test::ReadRealFile(trace))) {
        const bool send = line.find("sendmsg(") != std::string::npos ||
                          line.find("sendto(") != std::string::npos ||
                          line.find("writev(") != std::string::npos;
        const bool answer = line.find("\"HTTP/1.1 ") != std::string::npos;
        // The device facts read the kernel's neighbour table through netlink.
        if (line.find("nlmsg_len=") != std::string::npos) continue;
        if (!send && !answer) continue;
        EXPECT_TRUE(answer) << "a send that starts no answer: " << line;
        ++answers;
    }
    EXPECT_EQ(answers, 4);
}

}  // namespace
