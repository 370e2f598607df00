// The host's OpenAPI document and metrics page, checked with real parsers (the npm packages
// pinned in tests/api-doc): the document is a valid OpenAPI 3.1 document of every row of
// the module's table, every example it documents answers as documented when sent to
// `serve`, and the metrics page parses as Prometheus text with the figures of a known root.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <varo/webapi.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "api_params.h"
#include "device_facts.h"
#include "dhcp_base.h"
#include "fixture.h"
#include "metrics.h"
#include "module.h"
#include "openapi.h"
#include "routes.h"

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
                    "127.0.0.1:0", "--no-token"}) {
        static const std::regex listening("varo-webapi: listening on 127\\.0\\.0\\.1:([0-9]+)");
        // A sanitizer build on a loaded machine can take seconds to start.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A demo root (system/demo-seed.sh) at `dir`: the root the document's examples come from.
void SeedDemoRoot(const std::string& dir) {
    const varo::test::ProgramRun run =
        varo::test::RunProgram({varo::test::SourceDir() + "/system/demo-seed.sh", "--root", dir,
                                "--bin", varo::test::BuildDir() + "/bin"},
                               {}, std::nullopt, 60);
    ASSERT_EQ(run.status, 0) << run.err;
}

// An answer with every remaining time "D,H,M" written so: the clock moves them.
std::string WithoutTimesLeft(const std::string& compactJson) {
    static const std::regex timeLeft("\"expire\":\"[0-9]+,[0-9]+,[0-9]+\"");
    return std::regex_replace(compactJson, timeLeft, "\"expire\":\"D,H,M\"");
}

std::vector<std::string> Formats(const varo::api::MethodParams& params) {
    return std::vector<std::string>(params.formats, params.formats + params.formatCount);
}

TEST_F(ApiDocTest, EveryTableRowHasItsDescriptionsInTableOrderAndNoOtherRowIs) {
    std::vector<std::string> rows, described, documented;
    for (const APITableEntry* row = GetAPITable(); row->api; ++row)
        rows.push_back(std::string(row->api) + " " + std::to_string(row->version) + " " +
                       row->method);
    for (const varo::api::MethodParams& p : varo::api::kMethodParams)
        described.push_back(std::string(p.api) + " " + std::to_string(p.version) + " " + p.method);
    for (const varo::host::MethodDoc& doc : varo::host::MethodDocs())
        documented.push_back(std::string(doc.api) + " " + std::to_string(doc.version) + " " +
                             doc.method);
    EXPECT_EQ(described, rows);
    EXPECT_EQ(documented, rows);
    // Server "set" and "delete" are described by the very templates their handlers match.
    const varo::api::MethodParams* set = varo::api::FindMethodParams(varo::api::kServer, 1, "set");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(Formats(*set),
              (std::vector<std::string>{varo::api::kServerV4Format, varo::api::kServerV6Format}));
    EXPECT_EQ(varo::api::FindMethodParams(varo::api::kServer, 2, "delete")->formats[0],
              std::string(R"({"ifname": "string"})"));
    // Every member rule names a member of its method's templates: a rule whose path matches
    // none would drop its constraint from the document without a word.
    const Json::Value doc = ParseJson(varo::host::OpenApiDocument(GetAPITable()));
    for (const varo::api::MethodParams& p : varo::api::kMethodParams) {
        const std::string schema = CompactJson(
            doc["paths"][std::string("/webapi/") + p.api + "/" + std::to_string(p.version) + "/" +
                         p.method]["post"]["requestBody"]["content"]["application/json"]["schema"]);
        for (size_t i = 0; i < p.ruleCount; ++i)
            EXPECT_NE(schema.find(CompactJson(Json::Value(p.rules[i].description))),
                      std::string::npos)
                << p.api << " " << p.method << ": " << p.rules[i].member;
    }
}

// Each example passes the handlers' own format check for one of its method's templates, and
// the templates' required members are what the format check needs.
TEST_F(ApiDocTest, ExamplesMatchTheirParameterFormats) {
    for (const varo::host::MethodDoc& doc : varo::host::MethodDocs()) {
        SCOPED_TRACE(std::string(doc.api) + " " + doc.method);
        const varo::api::MethodParams* params =
            varo::api::FindMethodParams(doc.api, doc.version, doc.method);
        ASSERT_NE(params, nullptr);
        const Json::Value example = ParseJson(doc.example);
        bool matched = false;
        for (const std::string& text : Formats(*params)) {
            const std::string required = varo::host::RequiredFormat(ParseJson(text));
            ASSERT_FALSE(required.empty()) << text;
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
        {R"({"reservationData": [{"mac": "string?", "ip": "string"}]})",
         R"({"reservationData":"array"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(varo::host::RequiredFormat(ParseJson(c.format)), c.required);
    EXPECT_EQ(varo::host::RequiredFormat(Json::Value("string")), "");
}

// The bounds and choices the document gives for server "set" are the handler's: the value at
// each bound is stored, the one past it refused.
TEST_F(ApiDocTest, DocumentedServerLimitsAreTheOnesEnforced) {
    const Json::Value doc = ParseJson(varo::host::OpenApiDocument(GetAPITable()));
    const Json::Value& set = doc["paths"]["/webapi/VARO.Core.Network.DHCPServer/1/set"]["post"]
                                ["requestBody"]["content"]["application/json"]["schema"];
    ASSERT_EQ(set["anyOf"].size(), 2u);
    const Json::Value& v4 = set["anyOf"][0]["properties"]["ipv4"]["properties"];
    const Json::Value& v6 = set["anyOf"][1]["properties"]["ipv6"]["properties"];
    EXPECT_EQ(CompactJson(set["anyOf"][0]["required"]), R"(["ifname","ipv4"])");
    EXPECT_EQ(CompactJson(v6["type"]["enum"]), R"(["ra-only","ra-stateless","stateful"])");

    const auto setServer = [](const Json::Value& params) {
        for (const APITableEntry* row = GetAPITable(); row->api; ++row)
            if (std::string(row->api) == varo::api::kServer && row->version == 1 &&
                row->method == std::string("set"))
                return varo::host::CallRow(*row, params).IsSuccess();
        return false;
    };
    // Requests whose other members hold at every bound: a one-address range whose gateway is
    // the other address of a /31 and lies in the /1 network too.
    Json::Value base4 = ParseJson(R"({"ifname": "eth0", "ipv4": {"enable": true,
        "begin": "10.0.0.5", "end": "10.0.0.5", "prefix": 31, "gateway": "10.0.0.4",
        "dns1": "10.0.0.4", "dns2": "", "domain": "", "lease": 60, "use_host_dns": false}})");
    Json::Value base6 = ParseJson(R"({"ifname": "eth1", "ipv6": {"enable": true,
        "type": "stateful", "prefix": "fd00::", "begin": "fd00::100", "end": "fd00::1ff",
        "gateway": "fd00::1", "dns1": "::", "dns2": "", "prefer_life_time": 0,
        "valid_life_time": 120, "use_host_dns": false}})");
    ASSERT_TRUE(setServer(base4));
    ASSERT_TRUE(setServer(base6));
    const struct {
        Json::Value* base;
        const char* part;
        const char* member;
        const Json::Value& schema;
    } ranges[] = {
        {&base4, "ipv4", "prefix", v4["prefix"]},
        {&base4, "ipv4", "lease", v4["lease"]},
        {&base6, "ipv6", "valid_life_time", v6["valid_life_time"]},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.member);
        ASSERT_TRUE(r.schema.isMember("minimum") && r.schema.isMember("maximum"));
        const Json::Int64 low = r.schema["minimum"].asInt64(), high = r.schema["maximum"].asInt64();
        Json::Value params = *r.base;
        for (const auto& [value, stored] :
             {std::pair{low, true}, std::pair{high, true}, std::pair{low - 1, false},
              std::pair{high + 1, false}}) {
            params[r.part][r.member] = value;
            EXPECT_EQ(setServer(params), stored) << value;
        }
    }
    for (const Json::Value& type : v6["type"]["enum"]) {
        base6["ipv6"]["type"] = type;
        EXPECT_TRUE(setServer(base6)) << type;
    }
    base6["ipv6"]["type"] = "Stateful";
    EXPECT_FALSE(setServer(base6));
}

// The linters a client project runs on the document: the document passes both without an
// error or a warning.
TEST_F(ApiDocTest, DocumentIsValidAndLintsClean) {
    const std::string text = varo::host::OpenApiDocument(GetAPITable());
    const Json::Value doc = ParseJson(text);
    ASSERT_TRUE(doc.isObject()) << text;
    EXPECT_EQ(doc["openapi"].asString(), "3.1.0");
    std::set<std::string> ids;
    static const std::regex identifier("[A-Za-z_][A-Za-z0-9_]*");
    for (const APITableEntry* row = GetAPITable(); row->api; ++row) {
        const std::string method = row->method;
        const Json::Value& item = doc["paths"][std::string("/webapi/") + row->api + "/" +
                                               std::to_string(row->version) + "/" + method];
        SCOPED_TRACE(std::string(row->api) + " " + method);
        ASSERT_TRUE(item["post"].isObject());
        EXPECT_EQ(item.isMember("get"), method == "get" || method == "list");
        for (const char* verb : {"post", "get"}) {
            if (!item.isMember(verb)) continue;
            const std::string id = item[verb]["operationId"].asString();
            EXPECT_TRUE(std::regex_match(id, identifier)) << id;
            EXPECT_TRUE(ids.insert(id).second) << id;
        }
        // The writes of the tagged APIs take If-Match and may answer 412.
        const bool tagged = std::string(row->api) == varo::api::kServer ||
                            std::string(row->api) == varo::api::kReservation ||
                            std::string(row->api) == varo::api::kWpad;
        const bool write = method != "get";
        EXPECT_EQ(item["post"]["responses"].isMember("412"), tagged && write);
        EXPECT_EQ(item["post"]["responses"]["200"]["headers"].isMember("ETag"), tagged);
    }
    // Every schema of whole numbers (an integer const, enum or a bound) says "integer", so a
    // generated client types its values so, not as floating-point numbers.
    const auto integersTyped = [](const auto& self, const Json::Value& node,
                                  const std::string& at) -> void {
        if (node.isArray()) {
            for (Json::ArrayIndex i = 0; i < node.size(); ++i)
                self(self, node[i], at + "/" + std::to_string(i));
            return;
        }
        if (!node.isObject()) return;
        const Json::Value& values = node["enum"];
        const bool whole = (node["const"].isIntegral() && !node["const"].isBool()) ||
                           (values.isArray() && !values.empty() && values[0].isIntegral()) ||
                           node.isMember("minimum") || node.isMember("maximum");
        const Json::Value& type = node["type"];
        bool integer = type == "integer";
        for (const Json::Value& t : type.isArray() ? type : Json::Value(Json::arrayValue))
            integer = integer || t == "integer";
        EXPECT_TRUE(!whole || integer) << at;
        for (const std::string& name : node.getMemberNames())
            if (name != "examples" && name != "example") self(self, node[name], at + "/" + name);
    };
    integersTyped(integersTyped, doc, "");
    EXPECT_EQ(doc["components"]["responses"]["412"]["content"]["application/json"]["examples"]
                 ["demo"]["value"]["error"]["reason"]
                     .asString(),
              "The stored data changed since it was read");

    if (!CheckersInstalled()) GTEST_SKIP() << "node or tests/api-doc/node_modules missing";
    const std::string file = root.Path("/tmp/openapi.json");
    std::ofstream(file) << text;
    const varo::test::ProgramRun valid = RunChecker(root, "check-openapi.mjs", text);
    EXPECT_EQ(valid.status, 0) << valid.err;
    EXPECT_EQ(valid.out, "valid OpenAPI 3.1.0\n");
    const std::string bin = ApiDocDir() + "/node_modules/.bin/";
    const varo::test::ProgramRun redocly = varo::test::RunProgram(
        {bin + "redocly", "lint", "--format=json", file},
        {"REDOCLY_TELEMETRY=off", "REDOCLY_SUPPRESS_UPDATE_NOTICE=true"}, std::nullopt, 120);
    const Json::Value redoclyTotals = ParseJson(redocly.out)["totals"];
    EXPECT_EQ(CompactJson(redoclyTotals), R"({"errors":0,"ignored":0,"warnings":0})")
        << redocly.out << redocly.err;
    const varo::test::ProgramRun spectral = varo::test::RunProgram(
        {bin + "spectral", "lint", "--ruleset", ApiDocDir() + "/oas-lint-rules.yaml",
         "--format=json", "--fail-severity=hint", file},
        {}, std::nullopt, 120);
    // JSON output is the list of findings, "[]" for none (the closing note goes to stdout too).
    EXPECT_EQ(spectral.out.substr(0, spectral.out.find(']') + 1), "[]")
        << spectral.out << spectral.err;
    EXPECT_EQ(spectral.status, 0) << spectral.out << spectral.err;
    // The linters do refuse: an operation without its answers and a repeated operationId.
    Json::Value broken = doc;
    broken["paths"]["/webapi/VARO.Core.Network.DHCPServer/1/get"]["post"].removeMember("responses");
    broken["paths"]["/webapi/VARO.Core.Network.DHCPServer/1/delete"]["post"]["operationId"] =
        "DHCPServer_v1_set";
    EXPECT_EQ(RunChecker(root, "check-openapi.mjs", CompactJson(broken)).status, 1);
    std::ofstream(file, std::ios::trunc) << CompactJson(broken);
    EXPECT_NE(varo::test::RunProgram({bin + "redocly", "lint", file}, {"REDOCLY_TELEMETRY=off"},
                                     std::nullopt, 120)
                  .status,
              0);
}

// Every example request of the document, sent to serve on the demo root it was taken from,
// gets the documented answer, in both forms a reading method has.
TEST_F(ApiDocTest, EveryExampleAnswersAsDocumentedOnTheDemoRoot) {
    const std::string demo = root.Path("/demo");
    SeedDemoRoot(demo);
    // The document serve hands out is the one made from the module's table.
    Serve reading(demo);
    ASSERT_GT(reading.port(), 0);
    httplib::Client readingClient("127.0.0.1", reading.port());
    readingClient.set_read_timeout(10, 0);
    const auto res = readingClient.Get("/webapi/openapi.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
    EXPECT_EQ(res->body, varo::host::OpenApiDocument(GetAPITable()));
    const Json::Value doc = ParseJson(res->body);
    int sent = 0;
    for (const std::string& path : doc["paths"].getMemberNames()) {
        if (path.rfind("/webapi/VARO.", 0) != 0) continue;
        const std::string method = path.substr(path.rfind('/') + 1);
        const bool changes = method != "get" && method != "list";
        for (const char* verb : {"post", "get"}) {
            const Json::Value& op = doc["paths"][path][verb];
            if (!op.isObject()) continue;
            SCOPED_TRACE(std::string(verb) + " " + path);
            const Json::Value& media = std::string(verb) == "post"
                                           ? op["requestBody"]["content"]["application/json"]
                                           : op["parameters"][0]["content"]["application/json"];
            const Json::Value& example = media["examples"]["demo"]["value"];
            const Json::Value& answer =
                op["responses"]["200"]["content"]["application/json"]["examples"]["demo"]["value"];
            ASSERT_TRUE(example.isObject());
            ASSERT_TRUE(answer.isObject());
            // A change gets a demo root of its own; the reading methods share one.
            std::optional<varo::test::TempRoot> own;
            std::optional<Serve> changing;
            httplib::Client* client = &readingClient;
            std::optional<httplib::Client> ownClient;
            if (changes) {
                own.emplace();
                SeedDemoRoot(own->Path("/demo"));
                changing.emplace(own->Path("/demo"));
                ASSERT_GT(changing->port(), 0);
                ownClient.emplace("127.0.0.1", changing->port());
                ownClient->set_read_timeout(10, 0);
                client = &*ownClient;
            }
            const auto got =
                std::string(verb) == "post"
                    ? client->Post(path.c_str(), CompactJson(example), "application/json")
                    : client->Get(path.c_str(), {{"params", CompactJson(example)}},
                                  httplib::Headers{});
            ASSERT_TRUE(got);
            EXPECT_EQ(got->status, 200);
            EXPECT_EQ(WithoutTimesLeft(varo::test::CompactJsonText(got->body)),
                      WithoutTimesLeft(CompactJson(answer)));
            ++sent;
        }
    }
    EXPECT_EQ(sent, 21 + 10);  // 21 rows, 10 of them reading methods
}

// A client generated from the document alone (openapi-typescript, its integers typed as
// Integer by generate.mjs; openapi-fetch), compiled with tsc --strict against it, calls
// serve on the demo root and gets typed data back, the error codes and lease times typed as
// whole numbers.
TEST_F(ApiDocTest, GeneratedTypedClientCompilesAndCallsServe) {
    if (!CheckersInstalled()) GTEST_SKIP() << "node or tests/api-doc/node_modules missing";
    const std::string demo = root.Path("/demo");
    SeedDemoRoot(demo);
    Serve serve(demo);
    ASSERT_GT(serve.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(serve.port());
    // The client's folder: its source and configuration, the generated schema and the
    // checkers' node_modules.
    const std::string dir = root.Path("/client");
    for (const char* file : {"client.ts", "tsconfig.json", "generate.mjs"})
        writeFile(std::string("/client/") + file, ReadWhole(ApiDocDir() + "/client/" + file));
    writeFile("/client/package.json", R"({"type": "module"})");
    ASSERT_EQ(symlink((ApiDocDir() + "/node_modules").c_str(), (dir + "/node_modules").c_str()), 0);
    const std::string bin = ApiDocDir() + "/node_modules/.bin/";
    varo::test::ProgramRun run = varo::test::RunProgram(
        {"node", dir + "/generate.mjs", base + "/webapi/openapi.json", dir}, {}, std::nullopt, 60);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    run = varo::test::RunProgram({bin + "tsc", "-p", dir}, {}, std::nullopt, 120);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    run = varo::test::RunProgram({"node", dir + "/out/client.js"}, {"VARO_BASE_URL=" + base},
                                 std::nullopt, 30);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json::Value got = ParseJson(run.out);
    EXPECT_EQ(CompactJson(got["interfaces"]), R"(["eth0","eth1"])");
    EXPECT_EQ(got["lease"].asInt(), 86400);
    EXPECT_EQ(got["mode"].asString(), "stateful");
    EXPECT_EQ(got["kinds"]["unlimited"].asInt(), 1) << run.out;
    EXPECT_GT(got["kinds"]["time left"].asInt(), 0) << run.out;
    EXPECT_EQ(CompactJson(got["reserved"]), R"(["fd00:50::30"])");
    EXPECT_TRUE(got["setOk"].asBool());
    EXPECT_EQ(got["wpad"].asString(), "http://192.168.50.1/typed.pac");
    EXPECT_EQ(got["code"].asInt(), 4302);
    EXPECT_TRUE(std::regex_match(got["etag"].asString(), std::regex("\"[0-9a-f]+\""))) << run.out;
    EXPECT_EQ(got["staleStatus"].asInt(), 412);
    EXPECT_EQ(got["staleReason"].asString(), "The stored data changed since it was read");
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
        // The fixture's root has no settings file for the service script.
        {"varo_dhcp_service_mode", "mode=check,0 mode=serve,0 "},
        {"varo_dhcp_service_enabled", "1 "},
        // eth0: .20, .21, the renewed .22, the reserved .50 and .5 outside the range; eth2
        // has no lease and still its series.
        {"varo_dhcp_leases",
         "family=ipv4,ifname=eth0,5 family=ipv6,ifname=eth1,1 "
         "family=ipv4,ifname=eth2,0 family=ipv4,ifname=we\"ird\\,1 "},
        // No neighbour of the test's network is any of these clients.
        {"varo_dhcp_clients_online",
         "family=ipv4,ifname=eth0,0 family=ipv6,ifname=eth1,0 "
         "family=ipv4,ifname=eth2,0 family=ipv4,ifname=we\"ird\\,0 "},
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

    // Values in their shortest exact form: 7 of eth2's 10 addresses are 0.7 (%.17g wrote
    // 0.69999999999999996).
    std::string eth2;
    for (int host = 10; host < 17; ++host)
        eth2 += std::to_string(time(nullptr) + 600) + " 02:00:00:00:02:" + std::to_string(host) +
                " 10.0.2." + std::to_string(host) + " n eth2\n";
    writeFile(kLeaseLog, log + eth2);
    EXPECT_EQ(Figures(varo::host::MetricsText(GetAPITable()))["varo_dhcp_pool_usage_ratio"],
              "family=ipv4,ifname=eth0,0.044444444444444446 family=ipv6,ifname=eth1,0.0078125 "
              "family=ipv4,ifname=eth2,0.7 ");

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

TEST_F(MetricsTest, DnsmasqUpFollowsThePidFile) {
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
}

// The one definition of "used", three ways on one root: /metrics, the history's sample and
// the facts' pool answer, each read through the routes as serve answers them; and the
// remaining times of the devices answer beside the client list's.
TEST_F(MetricsTest, MetricsHistoryAndFactsGiveOnePoolUsage) {
    varo::host::Module module;
    module.UseTable(GetAPITable());
    root.MkDir("/var/lib");
    varo::host::DeviceFactsOptions options;
    options.historyPath = "/var/lib/history.sqlite3";
    options.pools = [](int64_t now) { return varo::host::ReadPoolSource(GetAPITable(), now); };
    std::string warning;
    varo::host::DeviceFacts facts(options, warning);
    facts.follower().Tick();
    varo::host::RouteOptions routeOptions;
    routeOptions.facts = &facts;
    const varo::host::Routes routes(module, routeOptions);
    const auto get = [&](const std::string& target) {
        varo::host::HttpRequest request;
        request.method = "GET";
        request.target = target;
        request.headers.emplace_back("Host", "127.0.0.1");
        const varo::host::HttpAnswer answer = routes(request);
        EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
        return answer.body;
    };
    const std::string metrics = get("/metrics");
    const auto metric = [&](const std::string& name, const std::string& labels) {
        const std::string line = name + "{" + labels + "} ";
        const size_t at = metrics.find("\n" + line);
        return at == std::string::npos
                   ? std::string("none")
                   : metrics.substr(at + 1 + line.size(),
                                    metrics.find('\n', at + 1) - at - 1 - line.size());
    };
    struct Case {
        const char* ifname;
        int family;
        const char* labels;
        const char* used;
        bool sampled;  // switched on: the history keeps its samples
    } cases[] = {
        {"eth0", 4, R"(ifname="eth0",family="ipv4")", "4", true},
        {"eth2", 4, R"(ifname="eth2",family="ipv4")", "0", true},
        // Its server is off, but the service is on: its lease stays active (as the client
        // list shows it); no samples are kept for a switched-off server.
        {"eth1", 6, R"(ifname="eth1",family="ipv6")", "2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ifname);
        const Json::Value pool =
            ParseJson(get("/webapi/facts/pool?ifname=" + std::string(c.ifname) +
                          "&family=" + std::to_string(c.family) + "&since=0"))["data"];
        EXPECT_EQ(metric("varo_dhcp_pool_used", c.labels), c.used) << metrics;
        EXPECT_EQ(pool["used"].asString(), c.used);
        EXPECT_EQ(metric("varo_dhcp_pool_size", c.labels), pool["size"].asString());
        ASSERT_EQ(pool["samples"].size(), c.sampled ? 1u : 0u) << pool;
        if (!c.sampled) continue;
        EXPECT_EQ(pool["samples"][0][1].asString(), c.used);
        EXPECT_EQ(pool["samples"][0][2], pool["size"]);
    }

    // Remaining seconds: the reserved client's lease does not end, an ended one has 0 left,
    // and the rest as the client list's "D,H,M" says.
    std::map<std::string, Json::Value> remaining;
    const Json::Value devices = ParseJson(get("/webapi/facts/devices"));
    for (const Json::Value& d : devices["data"]["devices"])
        remaining[d["address"].asString()] = d["remaining"];
    EXPECT_TRUE(remaining.at("192.168.1.50").isNull());
    EXPECT_EQ(remaining.at("192.168.1.23"), 0);
    EXPECT_NEAR(remaining.at("192.168.1.20").asDouble(), 86400, 5);
}

// serve hands out one computed page for kMetricsMaxAge: a flood of scrapes costs one
// computation, and concurrent scrapes wait for the one in progress.
TEST_F(MetricsTest, PageIsComputedOncePerMaxAge) {
    const varo::host::MetricsPage cached(GetAPITable(), nullptr, std::chrono::hours(1));
    const std::string first = cached.Text();
    writeFile(kLeaseLog, "");
    std::vector<std::thread> scrapes;
    std::vector<std::string> texts(8);
    for (std::string& text : texts) scrapes.emplace_back([&] { text = cached.Text(); });
    for (std::thread& t : scrapes) t.join();
    for (const std::string& text : texts) EXPECT_EQ(text, first);
    const varo::host::MetricsPage fresh(GetAPITable(), nullptr, std::chrono::seconds(0));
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
    const std::string dir = root.Path("/tmp/prometheus");
    writeFile("/tmp/prometheus/prometheus.yml",
              "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "scrape_configs:\n  - job_name: varo\n    static_configs:\n"
              "      - targets: ['127.0.0.1:" +
                  std::to_string(serve.port()) + "']\n");
    // Prometheus takes no port 0 for its own web server: it gets a free one, which another
    // test may bind first, so a Prometheus that exits at once is started again on another.
    std::optional<varo::test::StartedProgram> prometheus;
    std::optional<httplib::Client> prom;
    // Prometheus answers a query with the samples of its last scrape once it has one.
    const auto query = [&](const std::string& expr) {
        const auto res = prom->Get("/api/v1/query", {{"query", expr}}, httplib::Headers{});
        return res && res->status == 200 ? ParseJson(res->body)["data"]["result"] : Json::Value();
    };
    // A scrape of a loaded machine may miss its one-second timeout: wait for one that
    // reached the target.
    Json::Value up;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int start = 0; start < 3 && up.size() != 1; ++start) {
        const int promPort = FreeLoopbackPort();
        ASSERT_GT(promPort, 0);
        prometheus.emplace(std::vector<std::string>{
            "prometheus", "--config.file=" + dir + "/prometheus.yml",
            "--storage.tsdb.path=" + dir + "/data",
            "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"});
        prom.emplace("127.0.0.1", promPort);
        prom->set_read_timeout(5, 0);
        while (std::chrono::steady_clock::now() < deadline && prometheus->Running()) {
            up = query("up{job=\"varo\"} == 1");
            if (up.size() == 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    ASSERT_EQ(up.size(), 1u) << prometheus->ErrSoFar();
    const Json::Value leases = query("varo_dhcp_leases{ifname=\"eth0\",family=\"ipv4\"}");
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0]["value"][1].asString(), "5");
    const Json::Value ratio = query("varo_dhcp_pool_usage_ratio{ifname=\"eth0\"}");
    ASSERT_EQ(ratio.size(), 1u);
    EXPECT_EQ(ratio[0]["value"][1].asString(), "0.044444444444444446");
    EXPECT_EQ(query("varo_dhcp_leases{ifname=\"eth2\"} == 0").size(), 1u);
    EXPECT_EQ(query("varo_dhcp_dnsmasq_up").size(), 1u);
    EXPECT_EQ(query("varo_build_info").size(), 1u);
    prometheus->Stop(SIGTERM, 10);
}

// The value text of one sample of a metrics page (`series`: its name and labels as the page
// writes them), "none" without it.
std::string SampleOf(const std::string& page, const std::string& series) {
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
    return "none";
}

// A serve-mode root with the real service script and a stand-in dnsmasq: its check refuses a
// configuration that holds the domain refused-by-check.test, its start one that holds
// refused-at-start.test (with a reason on stderr, as dnsmasq gives one); otherwise the start
// leaves a daemon whose command line names its configuration, as dnsmasq's does, until
// SIGTERM.
class ServiceScriptMetricsTest : public varo::test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        const std::string bin = root.dir() + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        ASSERT_EQ(symlink(varo::test::BuiltProgram("lease-recorder").c_str(),
                          (bin + "/lease-recorder").c_str()),
                  0);
        const std::string fake = root.dir() + "/stand-in-dnsmasq";
        std::ofstream(fake) << R"(#!/bin/sh
conf= pidfile=
for a in "$@"; do
    case "$a" in
    --conf-file=*) conf=${a#--conf-file=} ;;
    --pid-file=*) pidfile=${a#--pid-file=} ;;
    esac
done
if [ "$1" = --test ]; then
    if grep -q refused-by-check "$conf"; then echo "dnsmasq: bad domain at line 7 of $conf"; exit 1; fi
    echo "dnsmasq: syntax check OK."
    exit 0
fi
if grep -q refused-at-start "$conf"; then
    echo "dnsmasq: failed to create listening socket for port 67: Address in use" >&2
    exit 2
fi
/usr/bin/python3 -c 'import select; select.poll().poll(-1)' "$0" "$@" </dev/null >/dev/null 2>&1 &
echo $! >"$pidfile"
)";
        ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
        const varo::test::ProgramRun install = varo::test::InstallRoot(
            root.dir(), bin, {"--mode", "serve", "--dns-port", "0", "--dnsmasq", fake});
        ASSERT_EQ(install.status, 0) << install.err;
        writeFile("/etc/dhcpd/dhcpd.info", "enable=\"yes\"\n");
        writeFile("/etc/dhcpd/dhcpd-eth9-lan.info", "enable=\"yes\"\n");
    }
    // The stand-in's daemon goes with the script's own stop.
    void TearDown() override {
        EXPECT_EQ(varo::test::RunProgram({script(), "nat-stop-dhcp"}).status, 0);
    }

    std::string script() const { return root.dir() + "/etc/rc.network"; }
};

// varo_dhcp_service_check_success is the result of the script's last restart, whatever it
// ended in: a configuration refused by the check, then the same one as before that keeps
// dnsmasq running, one dnsmasq refused at its start (the previous one back), and one refused
// at a first start, with nothing to go back to.
TEST_F(ServiceScriptMetricsTest, CheckSuccessIsTheLastRestartsResult) {
    EXPECT_EQ(SampleOf(varo::host::MetricsText(GetAPITable()), "varo_dhcp_service_check_success"),
              "none");
    const struct {
        const char* name;
        const char* domain;  // of the fragment
        bool firstStart;     // no configuration in force before the restart
        int status;          // of nat-restart-dhcp
        const char* said;    // in its standard error
        const char* success;
        const char* up;
    } steps[] = {
        {"started", "lan.test", false, 0, "", "1", "1"},
        {"refused by the check", "refused-by-check.test", false, 1,
         "refused the new DHCP configuration", "0", "1"},
        {"the one in force again", "lan.test", false, 0, "is unchanged", "1", "1"},
        {"refused at the start", "refused-at-start.test", false, 1,
         "restarted with the previous one", "0", "1"},
        {"passed", "other.test", false, 0, "", "1", "1"},
        {"refused at a first start", "refused-at-start.test", true, 1, "dnsmasq is not running",
         "0", "0"},
        {"started again", "lan.test", false, 0, "", "1", "1"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.firstStart) {
            ASSERT_EQ(varo::test::RunProgram({script(), "nat-stop-dhcp"}).status, 0);
            ASSERT_EQ(unlink(path("/var/lib/varo-dhcp/dnsmasq.conf").c_str()), 0);
        }
        writeFile("/etc/dhcpd/dhcpd-eth9-lan.conf",
                  std::string("interface=eth9\ndhcp-range=10.9.0.10,10.9.0.20,1h\ndomain=") +
                      step.domain + "\n");
        const varo::test::ProgramRun restart =
            varo::test::RunProgram({script(), "nat-restart-dhcp"});
        EXPECT_EQ(restart.status, step.status) << restart.err;
        EXPECT_NE(restart.err.find(step.said), std::string::npos) << restart.err;
        const std::string page = varo::host::MetricsText(GetAPITable());
        EXPECT_EQ(SampleOf(page, "varo_dhcp_service_check_success"), step.success) << page;
        EXPECT_EQ(SampleOf(page, "varo_dhcp_dnsmasq_up"), step.up);
        EXPECT_NEAR(std::stod(SampleOf(page, "varo_dhcp_service_check_timestamp_seconds")),
                    static_cast<double>(time(nullptr)), 5.0);
    }
}

// The mode is the settings file's, as the script reads it: one pair of quotes taken off; a
// value the script refuses, or none, is neither mode.
TEST_F(ApiDocTest, ServiceModeIsTheScriptsSetting) {
    const struct {
        const char* settings;
        const char* check;
        const char* serve;
    } modes[] = {
        {"VARO_BIN=/bin\nDHCP_MODE=serve\n", "0", "1"},
        {"DHCP_MODE=\"check\"\n", "1", "0"},
        {"DHCP_MODE=Serve\n", "0", "0"},
        {"VARO_BIN=/bin\n", "0", "0"},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.settings);
        writeFile("/etc/rc.network.conf", m.settings);
        const std::string page = varo::host::MetricsText(GetAPITable());
        EXPECT_EQ(SampleOf(page, R"(varo_dhcp_service_mode{mode="check"})"), m.check);
        EXPECT_EQ(SampleOf(page, R"(varo_dhcp_service_mode{mode="serve"})"), m.serve);
    }
}

std::string MonitoringDir() { return varo::test::SourceDir() + "/monitoring"; }

// `promtool test rules` on a test file of the root.
varo::test::ProgramRun PromtoolTest(const varo::test::TempRoot& root, const std::string& yaml) {
    const std::string file = root.Path("/tmp/rules.test.yml");
    std::ofstream(file) << yaml;
    return varo::test::RunProgram({"promtool", "test", "rules", file}, {}, std::nullopt, 60);
}

// The shipped alert rules pass promtool's checks and their own cases, and those cases fail
// each rule broken in a way that would raise a false alarm or miss a real one.
TEST_F(ApiDocTest, ShippedAlertRulesPassTheirCasesAndCatchABrokenRule) {
    if (!varo::test::OnPath("promtool")) GTEST_SKIP() << "promtool (Debian prometheus) missing";
    const std::string rulesFile = MonitoringDir() + "/varo-dhcp.rules.yml";
    varo::test::ProgramRun run = varo::test::RunProgram({"promtool", "check", "rules", rulesFile});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    run = varo::test::RunProgram(
        {"promtool", "test", "rules", MonitoringDir() + "/varo-dhcp.rules.test.yml"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;

    const std::string rules = ReadWhole(rulesFile);
    writeFile("/tmp/rules/varo-dhcp.rules.test.yml",
              ReadWhole(MonitoringDir() + "/varo-dhcp.rules.test.yml"));
    const struct {
        const char* name;
        const char* from;
        const char* to;
    } breaks[] = {
        {"down in check mode too",
         "and on (job, instance) varo_dhcp_service_mode{mode=\"serve\"} == 1", ""},
        {"down while switched off", "and on (job, instance) varo_dhcp_service_enabled == 1", ""},
        {"down at the first scrape", "for: 2m", "for: 0m"},
        {"pool over 99 %", "> 0.9\n", "> 0.99\n"},
        {"pool at 90 %", "> 0.9\n", ">= 0.9\n"},
        {"pool of a server switched off",
         "and on (job, instance, ifname, family) varo_dhcp_server_enabled == 1", ""},
        {"apply never failed", "varo_dhcp_service_check_success == 0",
         "varo_dhcp_service_check_success < 0"},
        {"mode unset whenever one mode is off", "max by (job, instance) (varo_dhcp_service_mode)",
         "varo_dhcp_service_mode"},
    };
    for (const auto& b : breaks) {
        SCOPED_TRACE(b.name);
        const size_t at = rules.find(b.from);
        ASSERT_NE(at, std::string::npos);
        std::string broken = rules;
        broken.replace(at, std::strlen(b.from), b.to);
        writeFile("/tmp/rules/varo-dhcp.rules.yml", broken);
        run = varo::test::RunProgram(
            {"promtool", "test", "rules", path("/tmp/rules/varo-dhcp.rules.test.yml")});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
    }
}

// The demo's check-mode root reports dnsmasq down beside the service switched on. Its real
// /metrics page, fed to the shipped rules as the series of one target scraped for 15
// minutes, raises no alert; the same page with its mode turned to serve raises "dnsmasq
// down", so the page does reach the rules.
TEST_F(ApiDocTest, ShippedRulesRaiseNoAlertOnACheckModeRootsPage) {
    if (!varo::test::OnPath("promtool")) GTEST_SKIP() << "promtool (Debian prometheus) missing";
    const std::string demo = root.Path("/demo");
    SeedDemoRoot(demo);
    Serve serve(demo);
    ASSERT_GT(serve.port(), 0);
    httplib::Client client("127.0.0.1", serve.port());
    const auto res = client.Get("/metrics");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string page = res->body;
    for (const auto& [series, value] : {
             std::pair{"varo_dhcp_dnsmasq_up", "0"},
             std::pair{"varo_dhcp_service_enabled", "1"},
             std::pair{R"(varo_dhcp_service_mode{mode="check"})", "1"},
             std::pair{R"(varo_dhcp_service_mode{mode="serve"})", "0"},
             std::pair{"varo_dhcp_service_check_success", "1"},
         })
        ASSERT_EQ(SampleOf(page, series), value) << series << "\n" << page;

    // Each sample a series of the target, its value at every minute.
    const auto rulesTest = [&](const std::string& metrics) {
        std::string yaml = "rule_files: ['" + MonitoringDir() +
                           "/varo-dhcp.rules.yml']\nevaluation_interval: 1m\ntests:\n"
                           "  - interval: 1m\n    input_series:\n";
        std::istringstream lines(metrics);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            const size_t space = line.rfind(' ');
            std::string series = line.substr(0, space);
            const size_t brace = series.find('{');
            const std::string target = R"(job="varo-dhcp",instance="demo")";
            if (brace == std::string::npos) {
                series += "{" + target + "}";
            } else {
                series.insert(brace + 1, target + ",");
            }
            yaml += "      - series: '" + std::regex_replace(series, std::regex("'"), "''") +
                    "'\n        values: '" + line.substr(space + 1) + "x15'\n";
        }
        yaml += "    alert_rule_test:\n";
        for (const char* alert : {"VaroDhcpDnsmasqDown", "VaroDhcpPoolNearlyFull",
                                  "VaroDhcpLastApplyFailed", "VaroDhcpServiceModeUnset"})
            yaml += std::string("      - eval_time: 15m\n        alertname: ") + alert +
                    "\n        exp_alerts: []\n";
        return PromtoolTest(root, yaml);
    };
    const varo::test::ProgramRun quiet = rulesTest(page);
    EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;

    std::string serving =
        std::regex_replace(page, std::regex(R"(varo_dhcp_service_mode\{mode="check"\} 1)"),
                           R"(varo_dhcp_service_mode{mode="check"} 0)");
    serving = std::regex_replace(serving, std::regex(R"(varo_dhcp_service_mode\{mode="serve"\} 0)"),
                                 R"(varo_dhcp_service_mode{mode="serve"} 1)");
    const varo::test::ProgramRun down = rulesTest(serving);
    EXPECT_EQ(down.status, 1);
    EXPECT_NE((down.out + down.err).find("alertname: VaroDhcpDnsmasqDown"), std::string::npos)
        << down.out << down.err;
    EXPECT_EQ((down.out + down.err).find("alertname: VaroDhcpPoolNearlyFull"), std::string::npos)
        << down.out << down.err;
}

}  // namespace
