// The host's OpenAPI document and metrics page, checked with real parsers (the npm packages
// pinned in tests/api-doc): the document is a valid OpenAPI 3.1 document of every row of
// the module's table, every example it documents answers as documented when sent to
// `serve`, and the metrics page parses as Prometheus text with the figures of a known root.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <varo/webapi.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "api_params.h"
#include "dhcp_base.h"
#include "fixture.h"
#include "metrics.h"
#include "module.h"
#include "openapi.h"

namespace {

using varo::test::CompactJson;
using varo::test::ParseJson;

// The checker scripts and their node_modules (installed by scripts/deps.sh).
std::string ApiDocDir() { return varo::test::SourceDir() + "/tests/api-doc"; }

bool CheckersInstalled() {
    return varo::test::OnPath("node") &&
           !varo::test::DirEntries(ApiDocDir() + "/node_modules").empty();
}

// Runs `node SCRIPT` on `text` written to a file of the root; the run's result.
varo::test::ProgramRun RunChecker(const varo::test::TempRoot& root, const char* script,
                                  const std::string& text) {
    const std::string file = root.Path("/tmp/checked");
    std::ofstream(file) << text;
    return varo::test::RunProgram({"node", ApiDocDir() + "/" + script, file}, {}, std::nullopt, 30);
}

// `varo-webapi serve` on a free loopback port with its own root.
class Serve {
public:
    explicit Serve(const std::string& root)
        : process_({varo::test::BuiltProgram("varo-webapi"), "serve", "--root", root, "--listen",
                    "127.0.0.1:0"}) {
        static const std::regex listening("varo-webapi: listening on 127\\.0\\.0\\.1:([0-9]+)");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (port_ == 0 && process_.Running() && std::chrono::steady_clock::now() < deadline) {
            std::smatch m;
            const std::string err = process_.ErrSoFar();
            if (std::regex_search(err, m, listening)) {
                port_ = std::stoi(m[1]);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    ~Serve() { process_.Stop(SIGTERM, 5); }

    int port() const { return port_; }

private:
    varo::test::StartedProgram process_;
    int port_ = 0;
};

class ApiDocTest : public varo::test::RootTest {};

TEST_F(ApiDocTest, EveryTableRowHasItsDocumentationAndNoOtherRowIs) {
    std::set<std::string> rows;
    for (const APITableEntry* row = GetAPITable(); row->api; ++row) {
        const std::string key =
            std::string(row->api) + " " + std::to_string(row->version) + " " + row->method;
        rows.insert(key);
        EXPECT_NE(varo::host::FindMethodDoc(row->api, row->version, row->method), nullptr)
            << key << " has no row in the parameter table";
    }
    for (const varo::host::MethodDoc& doc : varo::host::MethodDocs())
        EXPECT_EQ(
            rows.count(std::string(doc.api) + " " + std::to_string(doc.version) + " " + doc.method),
            1u)
            << doc.api << " " << doc.version << " " << doc.method << " is no row of the table";
}

// Each example passes the handlers' own format check for one of its method's templates, and
// the templates' required members are what the format check needs.
TEST_F(ApiDocTest, ExamplesMatchTheirParameterFormats) {
    for (const varo::host::MethodDoc& doc : varo::host::MethodDocs()) {
        SCOPED_TRACE(std::string(doc.api) + " " + doc.method);
        Json::Value formats = ParseJson(doc.params);
        ASSERT_FALSE(formats.isNull());
        if (!formats.isArray()) {
            Json::Value one(Json::arrayValue);
            one.append(formats);
            formats = one;
        }
        const Json::Value example = ParseJson(doc.example);
        bool matched = false;
        for (const Json::Value& format : formats) {
            const std::string required = varo::host::RequiredFormat(format);
            ASSERT_FALSE(required.empty());
            if (IsJsonMatchFormat(required, example)) matched = true;
        }
        EXPECT_TRUE(matched) << doc.example;
    }
    const struct {
        const char* format;
        const char* required;
    } cases[] = {
        {R"({"ifname": "string", "enable": "bool?", "url": "string?"})", R"({"ifname":"string"})"},
        {R"({"ipv4": "array<string>?", "n": {"a": "uint", "b": "int?"}})", R"({"n":{"a":"uint"}})"},
        {R"({"reservationData": "array<object>"})", R"({"reservationData":"array"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(varo::host::RequiredFormat(ParseJson(c.format)), c.required);
    EXPECT_EQ(varo::host::RequiredFormat(Json::Value("string")), "");
}

TEST_F(ApiDocTest, DocumentIsValidOpenApiOfEveryRow) {
    const std::string text = varo::host::OpenApiDocument(GetAPITable());
    const Json::Value doc = ParseJson(text);
    ASSERT_TRUE(doc.isObject()) << text;
    EXPECT_EQ(doc["openapi"].asString(), "3.1.0");
    for (const APITableEntry* row = GetAPITable(); row->api; ++row) {
        const std::string method = row->method;
        const Json::Value& item = doc["paths"][std::string("/webapi/") + row->api + "/" +
                                               std::to_string(row->version) + "/" + method];
        SCOPED_TRACE(std::string(row->api) + " " + method);
        EXPECT_TRUE(item["post"].isObject());
        EXPECT_EQ(item.isMember("get"), method == "get" || method == "list");
    }
    // The server "set" schema is the handler's two templates.
    const Json::Value& set = doc["paths"]["/webapi/VARO.Core.Network.DHCPServer/1/set"]["post"]
                                ["requestBody"]["content"]["application/json"]["schema"];
    ASSERT_EQ(set["anyOf"].size(), 2u);
    EXPECT_EQ(CompactJson(set["anyOf"][0]["required"]), R"(["ifname","ipv4"])");
    EXPECT_EQ(CompactJson(set["anyOf"][0]["properties"]["ipv4"]["properties"]["prefix"]),
              R"({"maximum":4294967295,"minimum":0,"type":"integer"})");
    EXPECT_EQ(CompactJson(set["anyOf"][1]["required"]), R"(["ifname","ipv6"])");

    if (!CheckersInstalled()) GTEST_SKIP() << "node or tests/api-doc/node_modules missing";
    const varo::test::ProgramRun valid = RunChecker(root, "check-openapi.mjs", text);
    EXPECT_EQ(valid.status, 0) << valid.err;
    EXPECT_EQ(valid.out, "valid OpenAPI 3.1.0\n");
    // The validator does refuse: an operation without its answers.
    Json::Value broken = doc;
    broken["paths"]["/webapi/VARO.Core.Network.DHCPServer/1/get"]["post"].removeMember("responses");
    broken["paths"]["/webapi/VARO.Core.Network.DHCPServer/1/delete"]["post"]["operationId"] =
        "VARO.Core.Network.DHCPServer_v1_set";
    EXPECT_EQ(RunChecker(root, "check-openapi.mjs", CompactJson(broken)).status, 1);
}

// Every example request of the document, sent to serve on a root of its own, gets the
// documented answer, in both forms a reading method has.
TEST_F(ApiDocTest, EveryExampleAnswersAsDocumented) {
    // The document serve hands out is the one made from the module's table.
    Json::Value doc;
    {
        Serve serve(root.dir());
        ASSERT_GT(serve.port(), 0);
        httplib::Client client("127.0.0.1", serve.port());
        const auto res = client.Get("/webapi/openapi.json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
        EXPECT_EQ(res->body, varo::host::OpenApiDocument(GetAPITable()));
        doc = ParseJson(res->body);
    }
    int sent = 0;
    for (const std::string& path : doc["paths"].getMemberNames()) {
        if (path.rfind("/webapi/VARO.", 0) != 0) continue;
        for (const char* verb : {"post", "get"}) {
            const Json::Value& op = doc["paths"][path][verb];
            if (!op.isObject()) continue;
            SCOPED_TRACE(std::string(verb) + " " + path);
            const Json::Value& media = std::string(verb) == "post"
                                           ? op["requestBody"]["content"]["application/json"]
                                           : op["parameters"][0]["content"]["application/json"];
            const Json::Value& example = media["examples"]["example"]["value"];
            const Json::Value& answer = op["responses"]["200"]["content"]["application/json"]
                                          ["examples"]["example"]["value"];
            ASSERT_TRUE(example.isObject());
            ASSERT_TRUE(answer.isObject());
            varo::test::TempRoot own;
            Serve serve(own.dir());
            ASSERT_GT(serve.port(), 0);
            httplib::Client client("127.0.0.1", serve.port());
            client.set_read_timeout(10, 0);
            const auto res =
                std::string(verb) == "post"
                    ? client.Post(path.c_str(), CompactJson(example), "application/json")
                    : client.Get(path.c_str(), {{"params", CompactJson(example)}},
                                 httplib::Headers{});
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200);
            // The host adds the reason the handler logged to an error answer; an example
            // that documents none is held to the rest of the answer.
            Json::Value served = ParseJson(res->body);
            if (served.isMember("error") && !answer["error"].isMember("reason"))
                served["error"].removeMember("reason");
            EXPECT_EQ(CompactJson(served), CompactJson(answer));
            ++sent;
        }
    }
    EXPECT_EQ(sent, 21 + 10);  // 21 rows, 10 of them reading methods
}

// A root with three configured interfaces, two reservations and leases of every kind: active,
// ended, ended in the log but renewed in dnsmasq's lease file, reserved (never ending),
// outside the range, on an interface nobody configured.
class MetricsTest : public varo::test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        const std::string ok = R"({"data":null,"success":true})";
        ASSERT_EQ(Call(varo::api::kServer, 1, "set", R"({"ifname": "eth0", "ipv4": {"enable": true,
            "begin": "192.168.1.10", "end": "192.168.1.99", "prefix": 24,
            "gateway": "192.168.1.1", "dns1": "192.168.1.1", "dns2": "", "domain": "lan",
            "lease": 86400, "use_host_dns": false}})"),
                  ok);
        ASSERT_EQ(Call(varo::api::kServer, 1, "set", R"({"ifname": "eth2", "ipv4": {"enable": true,
            "begin": "10.0.2.10", "end": "10.0.2.19", "prefix": 24, "gateway": "10.0.2.1",
            "dns1": "10.0.2.1", "dns2": "", "domain": "", "lease": 600, "use_host_dns": true}})"),
                  ok);
        ASSERT_EQ(Call(varo::api::kServer, 1, "set", R"({"ifname": "eth1",
            "ipv6": {"enable": false, "type": "stateful", "prefix": "fd00::", "begin": "fd00::100",
            "end": "fd00::1ff", "gateway": "fd00::1", "dns1": "::", "dns2": "",
            "prefer_life_time": 1, "valid_life_time": 2, "use_host_dns": false}})"),
                  ok);
        ASSERT_EQ(Call(varo::api::kReservation, 1, "set",
                       R"({"reservationData": [{"mac": "02:00:00:00:00:09", "ip": "192.168.1.50"},
                           {"clid": "00:01:02", "ip": "fd00::150"}]})"),
                  ok);
        writeFile("/etc/dhcpd/dhcpd.info", "enable=\"yes\"\n");
        const std::string day = std::to_string(time(nullptr) + 86400);
        const std::string past = std::to_string(time(nullptr) - 60);
        writeFile(kLeaseLog, day + " 02:00:00:00:00:01 192.168.1.20 a eth0\n" +      //
                                 day + " 02:00:00:00:00:02 192.168.1.21 b eth0\n" +  //
                                 past + " 02:00:00:00:00:03 192.168.1.22 c eth0\n" + past +
                                 " 02:00:00:00:00:04 192.168.1.23 d eth0\n" + past +
                                 " 02:00:00:00:00:09 192.168.1.50 r eth0\n" + day +
                                 " 02:00:00:00:00:05 192.168.1.5 e eth0\n" + day +
                                 " 00:01:00:01:aa fd00::120 f eth1\n" + day +
                                 " 02:00:00:00:00:06 192.168.9.9 we\"ird\\\n");
        // dnsmasq renewed .22; .23 it let end.
        writeFile(kDnsmasqLeases, "duid 00:01:00:01:aa:bb\n" + day +
                                      " 02:00:00:00:00:03 192.168.1.22 c 01:02:00:00:00:00:03\n" +
                                      past + " 02:00:00:00:00:04 192.168.1.23 d *\n");
    }

    std::string Call(const char* api, int version, const char* method, const char* params) {
        for (const APITableEntry* row = GetAPITable(); row->api; ++row)
            if (std::string(row->api) == api && row->version == version &&
                row->method == std::string(method))
                return CompactJson(varo::host::CallRow(*row, ParseJson(params)).ToJson());
        return "no row";
    }

    // name -> "labels=value ..." as the real parser read the page.
    std::map<std::string, std::string> Figures(const std::string& text) {
        const varo::test::ProgramRun run = RunChecker(root, "parse-metrics.mjs", text);
        EXPECT_EQ(run.status, 0) << run.err << text;
        std::map<std::string, std::string> out;
        for (const Json::Value& family : ParseJson(run.out)) {
            EXPECT_EQ(family["type"].asString(), "GAUGE") << family["name"];
            std::string samples;
            for (const Json::Value& m : family["metrics"]) {
                std::string labels;
                for (const std::string& k : m["labels"].getMemberNames())
                    labels += k + "=" + m["labels"][k].asString() + ",";
                samples += labels + m["value"].asString() + " ";
            }
            out[family["name"].asString()] = samples;
        }
        return out;
    }

    static constexpr char kLeaseLog[] = "/etc/dhcpd/dhcpd-leases.log";
    static constexpr char kDnsmasqLeases[] = "/etc/dhcpd/dhcpd.conf.leases";
};

// A loopback port free when asked (bound to port 0, then let go).
int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0;
    close(fd);
    return bound ? ntohs(addr.sin_port) : 0;
}

// Prometheus's own checker of exposition text; empty when the page passes.
std::string PromtoolProblems(const std::string& text) {
    const varo::test::ProgramRun run =
        varo::test::RunProgram({"promtool", "check", "metrics"}, {}, text, 30);
    return run.status == 0 && run.err.empty() ? "" : run.out + run.err;
}

TEST_F(MetricsTest, KnownRootGivesItsFiguresWithoutWritingAFile) {
    if (!CheckersInstalled()) GTEST_SKIP() << "node or tests/api-doc/node_modules missing";
    const std::string log = readFile(kLeaseLog), leases = readFile(kDnsmasqLeases);
    const std::string text = varo::host::MetricsText(GetAPITable());
    // The page reads the lease files as they are: the ended record stays in the log, the log
    // keeps the end time that dnsmasq's file has renewed.
    EXPECT_EQ(readFile(kLeaseLog), log);
    EXPECT_EQ(readFile(kDnsmasqLeases), leases);
    if (varo::test::OnPath("promtool")) {
        EXPECT_EQ(PromtoolProblems(text), "") << text;
    }

    const std::map<std::string, std::string> expected = {
        {"varo_build_info", "version=" VARO_TEST_VERSION ",1 "},
        {"varo_dhcp_dnsmasq_up", "0 "},
        {"varo_dhcp_service_enabled", "1 "},
        // eth0: .20, .21, the renewed .22, the reserved .50 and .5 outside the range; eth2
        // has no lease and still its series.
        {"varo_dhcp_leases",
         "family=ipv4,ifname=eth0,5 family=ipv6,ifname=eth1,1 "
         "family=ipv4,ifname=eth2,0 family=ipv4,ifname=we\"ird\\,1 "},
        {"varo_dhcp_reservations", "family=ipv4,1 family=ipv6,1 "},
        {"varo_dhcp_server_enabled",
         "family=ipv4,ifname=eth0,1 family=ipv6,ifname=eth1,0 family=ipv4,ifname=eth2,1 "},
        {"varo_dhcp_pool_size",
         "family=ipv4,ifname=eth0,90 family=ipv6,ifname=eth1,256 family=ipv4,ifname=eth2,10 "},
        // eth0: .20, .21, .22 and the reservation .50 inside 10-99; eth1: ::120 and the
        // reservation ::150.
        {"varo_dhcp_pool_used",
         "family=ipv4,ifname=eth0,4 family=ipv6,ifname=eth1,2 family=ipv4,ifname=eth2,0 "},
        {"varo_dhcp_pool_usage_ratio",
         "family=ipv4,ifname=eth0,0.044444444444444446 "
         "family=ipv6,ifname=eth1,0.0078125 "
         "family=ipv4,ifname=eth2,0 "},
        {"varo_dhcp_lease_log_records", "8 "},
        {"varo_dhcp_source_up", "source=server,1 source=reservation,1 source=leases,1 "},
    };
    EXPECT_EQ(Figures(text), expected) << text;

    // Switched off, the service has no active lease (as the client list answers), and a
    // module without the reservation rows leaves that family and the usage out.
    writeFile("/etc/dhcpd/dhcpd.info", "enable=\"no\"\n");
    std::vector<APITableEntry> without;
    for (const APITableEntry* row = GetAPITable(); row->api; ++row)
        if (std::string(row->api) != varo::api::kReservation) without.push_back(*row);
    without.push_back({nullptr, 0, nullptr, nullptr});
    std::map<std::string, std::string> got = Figures(varo::host::MetricsText(without.data()));
    EXPECT_EQ(got["varo_dhcp_leases"],
              "family=ipv4,ifname=eth0,0 family=ipv6,ifname=eth1,0 family=ipv4,ifname=eth2,0 ");
    EXPECT_EQ(got.count("varo_dhcp_reservations"), 0u);
    EXPECT_EQ(got.count("varo_dhcp_pool_used"), 0u);
    EXPECT_EQ(got["varo_dhcp_source_up"], "source=server,1 source=reservation,0 source=leases,1 ");
}

TEST_F(MetricsTest, DnsmasqUpAndTheServiceCheckFollowTheScriptsFiles) {
    if (!CheckersInstalled()) GTEST_SKIP() << "node or tests/api-doc/node_modules missing";
    const auto figure = [&](const char* name) {
        return Figures(varo::host::MetricsText(GetAPITable()))[name];
    };
    // A process whose command line names this root's active configuration, as the dnsmasq
    // the script starts does; the pid file names it, then a pid that runs something else.
    varo::test::StartOptions options;
    options.program = "/bin/sh";
    varo::test::StartedProgram dnsmasq(
        {"dnsmasq", "-c", "sleep 30; :", "--conf-file=" + path("/var/lib/varo-dhcp/dnsmasq.conf")},
        options);
    ASSERT_GT(dnsmasq.pid(), 0);
    writeFile("/var/run/varo-dhcp/dnsmasq.pid", std::to_string(dnsmasq.pid()) + "\n");
    EXPECT_EQ(figure("varo_dhcp_dnsmasq_up"), "1 ");
    writeFile("/var/run/varo-dhcp/dnsmasq.pid", std::to_string(getpid()) + "\n");
    EXPECT_EQ(figure("varo_dhcp_dnsmasq_up"), "0 ");
    dnsmasq.Stop(SIGKILL, 2);

    // The service script's last check: refused after one that passed, then passed again.
    EXPECT_EQ(figure("varo_dhcp_service_check_success"), "");
    writeFile("/var/lib/varo-dhcp/dnsmasq.conf", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writeFile("/var/lib/varo-dhcp/dnsmasq.conf.refused", "");
    writeFile("/var/run/varo-dhcp/dnsmasq.test.out", "bad line\n");
    const time_t checked = time(nullptr);
    for (const char* expectedResult : {"0 ", "1 "}) {
        const std::map<std::string, std::string> got =
            Figures(varo::host::MetricsText(GetAPITable()));
        EXPECT_EQ(got.at("varo_dhcp_service_check_success"), expectedResult);
        EXPECT_NEAR(std::stod(got.at("varo_dhcp_service_check_timestamp_seconds")),
                    static_cast<double>(checked), 2.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writeFile("/var/lib/varo-dhcp/dnsmasq.conf", "");
    }
}

// serve hands out one computed page for kMetricsMaxAge: a flood of scrapes costs one
// computation, and concurrent scrapes wait for the one in progress.
TEST_F(MetricsTest, PageIsComputedOncePerMaxAge) {
    const varo::host::MetricsPage cached(GetAPITable(), std::chrono::hours(1));
    const std::string first = cached.Text();
    writeFile(kLeaseLog, "");
    std::vector<std::thread> scrapes;
    std::vector<std::string> texts(8);
    for (std::string& text : texts) scrapes.emplace_back([&] { text = cached.Text(); });
    for (std::thread& t : scrapes) t.join();
    for (const std::string& text : texts) EXPECT_EQ(text, first);
    const varo::host::MetricsPage fresh(GetAPITable(), std::chrono::seconds(0));
    EXPECT_NE(fresh.Text(), first);
    EXPECT_EQ(fresh.Text(), varo::host::MetricsText(GetAPITable()));
}

// Debian's Prometheus scrapes serve's /metrics on loopback: the target is up, the page
// passes its parser and the figures arrive as they are. A page of another site, or a Host
// of a DNS name, gets neither the metrics nor the document.
TEST_F(MetricsTest, PrometheusScrapesServe) {
    Serve serve(root.dir());
    ASSERT_GT(serve.port(), 0);
    httplib::Client client("127.0.0.1", serve.port());
    for (const char* page : {"/metrics", "/webapi/openapi.json"}) {
        SCOPED_TRACE(page);
        const auto same = client.Get(page);
        ASSERT_TRUE(same);
        EXPECT_EQ(same->status, 200);
        for (const httplib::Headers& headers :
             {httplib::Headers{{"Host", "dhcp.example"}},
              httplib::Headers{{"Sec-Fetch-Site", "cross-site"}},
              httplib::Headers{{"Origin", "http://other.example"}}}) {
            const auto refused = client.Get(page, headers);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 403) << headers.begin()->first;
        }
    }
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->get_header_value("Content-Type"), varo::host::kMetricsContentType);

    if (!varo::test::OnPath("prometheus")) GTEST_SKIP() << "prometheus is not installed";
    // A free port for Prometheus's own web server (it takes no port 0).
    const int promPort = FreeLoopbackPort();
    ASSERT_GT(promPort, 0);
    const std::string dir = root.Path("/tmp/prometheus");
    writeFile("/tmp/prometheus/prometheus.yml",
              "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "scrape_configs:\n  - job_name: varo\n    static_configs:\n"
              "      - targets: ['127.0.0.1:" +
                  std::to_string(serve.port()) + "']\n");
    varo::test::StartedProgram prometheus(
        {"prometheus", "--config.file=" + dir + "/prometheus.yml",
         "--storage.tsdb.path=" + dir + "/data",
         "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"});
    httplib::Client prom("127.0.0.1", promPort);
    prom.set_read_timeout(5, 0);
    // Prometheus answers a query with the samples of its last scrape once it has one.
    const auto query = [&](const std::string& expr) {
        const auto res = prom.Get("/api/v1/query", {{"query", expr}}, httplib::Headers{});
        return res && res->status == 200 ? ParseJson(res->body)["data"]["result"] : Json::Value();
    };
    Json::Value up;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && prometheus.Running()) {
        up = query("up{job=\"varo\"}");
        if (up.size() == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(up.size(), 1u) << prometheus.ErrSoFar();
    EXPECT_EQ(up[0]["value"][1].asString(), "1") << prometheus.ErrSoFar();
    const Json::Value leases = query("varo_dhcp_leases{ifname=\"eth0\",family=\"ipv4\"}");
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0]["value"][1].asString(), "5");
    const Json::Value ratio = query("varo_dhcp_pool_usage_ratio{ifname=\"eth0\"}");
    ASSERT_EQ(ratio.size(), 1u);
    EXPECT_EQ(ratio[0]["value"][1].asString(), "0.044444444444444446");
    EXPECT_EQ(query("varo_dhcp_leases{ifname=\"eth2\"} == 0").size(), 1u);
    EXPECT_EQ(query("varo_dhcp_dnsmasq_up").size(), 1u);
    EXPECT_EQ(query("varo_build_info").size(), 1u);
    prometheus.Stop(SIGTERM, 10);
}

}  // namespace
