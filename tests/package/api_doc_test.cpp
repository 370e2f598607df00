// The host's OpenAPI document and metrics page, checked with real parsers (the npm packages
// pinned in tests/api-doc): the document is a valid OpenAPI 3.1 document of every row of
// the module's table, every example it documents answers as documented when sent to
// `serve`, and the metrics page parses as Prometheus text with the figures of a known root.
#include <httplib.h>
#include <varo/webapi.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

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
            // The refusal's reason is the host's addition to the module's answer: the
            // document's examples give the module's answer.
            Json::Value got = varo::test::ParseJson(res->body);
            if (got.isMember("error") && got["error"].isObject())
                got["error"].removeMember("reason");
            EXPECT_EQ(CompactJson(got), CompactJson(answer));
            ++sent;
        }
    }
    EXPECT_EQ(sent, 21 + 10);  // 21 rows, 10 of them reading methods
}

TEST_F(ApiDocTest, MetricsOfAKnownRootParseWithTheirFigures) {
    const auto call = [](const char* api, int version, const char* method, const char* params) {
        for (const APITableEntry* row = GetAPITable(); row->api; ++row)
            if (std::string(row->api) == api && row->version == version &&
                row->method == std::string(method))
                return CompactJson(varo::host::CallRow(*row, ParseJson(params)).ToJson());
        return std::string("no row");
    };
    const std::string ok = R"({"data":null,"success":true})";
    ASSERT_EQ(call("VARO.Core.Network.DHCPServer", 1, "set",
                   varo::host::FindMethodDoc("VARO.Core.Network.DHCPServer", 1, "set")->example),
              ok);
    ASSERT_EQ(call("VARO.Core.Network.DHCPServer", 1, "set", R"({"ifname": "eth1",
        "ipv6": {"enable": false, "type": "stateful", "prefix": "fd00::", "begin": "fd00::100",
        "end": "fd00::1ff", "gateway": "::", "dns1": "::", "dns2": "", "prefer_life_time": 1,
        "valid_life_time": 2, "use_host_dns": false}})"),
              ok);
    ASSERT_EQ(call("VARO.Core.Network.DHCPServer.Reservation", 1, "set",
                   R"({"reservationData": [{"mac": "02:00:00:00:00:09", "ip": "192.168.1.50"},
                       {"clid": "00:01:02", "ip": "fd00::150"}]})"),
              ok);
    writeFile("/etc/dhcpd/dhcpd.info", "enable=\"yes\"\n");
    const std::string day = std::to_string(time(nullptr) + 86400);
    const std::string leases = day + " 02:00:00:00:00:01 192.168.1.20 a eth0\n" + day +
                               " 02:00:00:00:00:02 192.168.1.21 b eth0\n" + day +
                               " 00:01:00:01:aa fd00::120 c eth1\n" + day +
                               " 02:00:00:00:00:03 192.168.9.9 d we\"ird\\\n";
    writeFile("/etc/dhcpd/dhcpd-leases.log", leases);
    writeFile("/etc/dhcpd/dhcpd.conf.leases", "");

    std::string text = varo::host::MetricsText(GetAPITable());
    if (!CheckersInstalled()) GTEST_SKIP() << "node or tests/api-doc/node_modules missing";
    varo::test::ProgramRun run = RunChecker(root, "parse-metrics.mjs", text);
    ASSERT_EQ(run.status, 0) << run.err << text;
    // name -> "labels=value ..." as the parser read them.
    const auto figures = [](const std::string& parsedJson) {
        std::map<std::string, std::string> out;
        for (const Json::Value& family : ParseJson(parsedJson)) {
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
    };
    std::map<std::string, std::string> got = figures(run.out);
    const std::map<std::string, std::string> expected = {
        {"varo_dhcp_leases",
         "family=ipv4,ifname=eth0,2 family=ipv6,ifname=eth1,1 family=ipv4,ifname=we\"ird\\,1 "},
        {"varo_dhcp_reservations", "family=ipv4,1 family=ipv6,1 "},
        {"varo_dhcp_server_enabled", "family=ipv4,ifname=eth0,1 family=ipv6,ifname=eth1,0 "},
        {"varo_dhcp_pool_size", "family=ipv4,ifname=eth0,90 family=ipv6,ifname=eth1,256 "},
        {"varo_dhcp_pool_usage_ratio",
         "family=ipv4,ifname=eth0,0.022222222222222223 family=ipv6,ifname=eth1,0.00390625 "},
        {"varo_dhcp_lease_log_records", "4 "},
        {"varo_dhcp_source_up", "source=server,1 source=reservation,1 source=client_list,1 "},
    };
    EXPECT_EQ(got, expected) << text;

    // The service script's last check: refused after one that passed, then passed again.
    writeFile("/var/lib/varo-dhcp/dnsmasq.conf", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writeFile("/var/lib/varo-dhcp/dnsmasq.conf.refused", "");
    writeFile("/var/run/varo-dhcp/dnsmasq.test.out", "bad line\n");
    const time_t checked = time(nullptr);
    for (const char* expectedResult : {"0 ", "1 "}) {
        run = RunChecker(root, "parse-metrics.mjs", varo::host::MetricsText(GetAPITable()));
        ASSERT_EQ(run.status, 0) << run.err;
        got = figures(run.out);
        EXPECT_EQ(got["varo_dhcp_service_check_success"], expectedResult);
        const double at = std::stod(got["varo_dhcp_service_check_timestamp_seconds"]);
        EXPECT_NEAR(at, static_cast<double>(checked), 2.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writeFile("/var/lib/varo-dhcp/dnsmasq.conf", "");
    }
    // serve's /metrics is this page, with the content type of the text format.
    {
        Serve serve(root.dir());
        ASSERT_GT(serve.port(), 0);
        httplib::Client client("127.0.0.1", serve.port());
        const auto res = client.Get("/metrics");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), varo::host::kMetricsContentType);
        run = RunChecker(root, "parse-metrics.mjs", res->body);
        ASSERT_EQ(run.status, 0) << run.err << res->body;
        got = figures(run.out);
        EXPECT_EQ(got["varo_dhcp_leases"], expected.at("varo_dhcp_leases"));
        EXPECT_EQ(got["varo_dhcp_service_check_success"], "1 ");
    }
    // A module without the reservation rows: that family is left out, and the page says so.
    std::vector<APITableEntry> without;
    for (const APITableEntry* row = GetAPITable(); row->api; ++row)
        if (std::string(row->api) != "VARO.Core.Network.DHCPServer.Reservation")
            without.push_back(*row);
    without.push_back({nullptr, 0, nullptr, nullptr});
    got =
        figures(RunChecker(root, "parse-metrics.mjs", varo::host::MetricsText(without.data())).out);
    EXPECT_EQ(got.count("varo_dhcp_reservations"), 0u);
    EXPECT_EQ(got["varo_dhcp_source_up"],
              "source=server,1 source=reservation,0 source=client_list,1 ");
}

}  // namespace
