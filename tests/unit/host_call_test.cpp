// The host program's `call` command, run as a subprocess the way an operator runs it:
// one JSON line on standard output, the log lines on standard error, the exit status.
// The child's VARO_SYSROOT points at a decoy directory, so only --root can lead it to the
// test's root; what it stored is then read back through the network library.
#include "fixture.h"
#include "varo/net.h"

namespace {

using varo::test::HostErrLines;
using varo::test::ParseJson;
using varo::test::ProgramRun;

// Starts varo-webapi as a child process for each call and compares its exit status, standard
// output and standard error with fixed text. The helpers build the argument list: one takes raw
// arguments, the other fills in the root option and the server API's name. Most tests walk a table
// of cases through these helpers, and some then open the same root in the test process to see what
// was stored. Between two calls state lives only in files under that root, so the order of steps
// within a test matters.
class HostCallTest : public varo::test::RootTest {
protected:
    // Runs varo-webapi with `args`.
    ProgramRun Call(const std::vector<std::string>& args) {
        // The program's path comes first and `args` follow unchanged, so an empty `args` runs the
        // program with no command at all, a case the exit-two test relies on.
        std::vector<std::string> argv = {varo::test::BuiltProgram("varo-webapi")};
        argv.insert(argv.end(), args.begin(), args.end());
        // The decoy lies inside the test's own root, so a child that wrote through the environment
        // variable would leave a "/decoy" entry that root.Exists can find.
        return varo::test::RunProgram(argv, {"VARO_SYSROOT=" + root.dir() + "/decoy"});
    }

    // `params` goes in as one argument, spaces and newlines included, so a multi-line JSON text
    // needs no quoting.
    ProgramRun CallServer(const std::string& version, const std::string& method,
                          const std::string& params) {
        return Call({"call", "--root", root.dir(), "VARO.Core.Network.DHCPServer", version, method,
                     params});
    }
};

constexpr char kSetBoth[] = R"({"ifname": "eth0",
    "ipv4": {"enable": true, "begin": "192.168.1.10", "end": "192.168.1.99", "prefix": 24,
             "gateway": "192.168.1.1", "dns1": "192.168.1.1", "dns2": "", "domain": "lan",
             "lease": 86400, "use_host_dns": false},
    "ipv6": {"enable": true, "type": "ra-stateless", "prefix": "fd00:1::", "begin": "::",
             "end": "::", "gateway": "fd00:1::1", "dns1": "fd00:1::53", "dns2": "",
             "prefer_life_time": 3600, "valid_life_time": 7200, "use_host_dns": true}})";

// JsonCpp writes members in name order.
constexpr char kGetLine[] =
    R"({"success":true,"data":{"data":[{"ifname":"eth0",)"
    R"("ipv4":{"begin":"192.168.1.10","dns1":"192.168.1.1","dns2":"0.0.0.0","domain":"lan",)"
    R"("enable":true,"end":"192.168.1.99","gateway":"192.168.1.1","lease":86400,"prefix":24,)"
    R"("use_host_dns":false},)"
    R"("ipv6":{"begin":"::","dns1":"fd00:1::53","dns2":"::","enable":true,"end":"::",)"
    R"("gateway":"fd00:1::1","prefer_life_time":3600,"prefix":"fd00:1::","type":"ra-stateless",)"
    R"("use_host_dns":true,"valid_life_time":7200}}]}})"
    "\n";
// What a successful set or delete prints: the "data" member is present but null.
constexpr char kNullLine[] = "{\"success\":true,\"data\":null}\n";
// A get with nothing stored answers an empty array inside "data", not null.
constexpr char kEmptyLine[] = "{\"success\":true,\"data\":{\"data\":[]}}\n";

TEST_F(HostCallTest, SetGetDeleteRoundTripInBothVersions) {
    // Both rounds share one root. The second starts from an empty configuration only because the
    // first ends with its delete.
    for (const char* setVersion : {"1", "2"}) {
        SCOPED_TRACE(std::string("set and delete version ") + setVersion);
        struct Step {
            const char* version;
            const char* method;
            std::string params;
            const char* line;
        };
        // The gets stay at version 1 in both rounds, so a set made through version 2 must be
        // readable through version 1. The last get shows that the delete took both the IPv4 and
        // the IPv6 part away.
        const Step steps[] = {
            {setVersion, "set", kSetBoth, kNullLine},
            {"1", "get", "{}", kGetLine},
            {setVersion, "delete", R"({"ifname": "eth0"})", kNullLine},
            {"1", "get", "{}", kEmptyLine},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.method);
            const ProgramRun run = CallServer(s.version, s.method, s.params);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, s.line);
            EXPECT_EQ(run.err, "");
            // Checked right after the set, since the delete two steps later removes the entry.
            if (std::string(s.method) == "set") {
                const auto list4 = varo::net::DhcpServer().List4();
                const auto list6 = varo::net::DhcpServer().List6();
                // The sizes are asserted first because at() below throws on a missing key.
                ASSERT_EQ(list4.size(), 1u);
                ASSERT_EQ(list6.size(), 1u);
                EXPECT_EQ(list4.at("eth0").prefix, 24u);
                EXPECT_EQ(list6.at("eth0").type, varo::net::DhcpServer::Conf6::RA_STATELESS);
            }
        }
        EXPECT_TRUE(varo::net::DhcpServer().List4().empty());
        // The directory was never created, so no call in either round wrote to the environment's
        // root.
        EXPECT_FALSE(root.Exists("/decoy"));
    }
}

// The other tests pass the root as two arguments; this one joins it with "=" and also leaves the
// parameters out. On a fresh root the answer is the empty list.
TEST_F(HostCallTest, ParamsDefaultToAnEmptyObjectAndRootTakesBothForms) {
    const ProgramRun run =
        Call({"call", "--root=" + root.dir(), "VARO.Core.Network.DHCPServer", "1", "get"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kEmptyLine);
}

// An error answer carries the handler's log lines of the call as its reason ("neither
// template" logs none, so it has none); the lines also reach standard error.
TEST_F(HostCallTest, ErrorAnswersExitOneAndCopyTheLogToStandardError) {
    struct Case {
        const char* name;
        const char* version;
        const char* method;
        std::string params;
        const char* line;
        // The expected log lines, compared whole and in order; an empty vector means none may
        // appear.
        std::vector<std::string> err;
    };
    std::string prefix33 = kSetBoth;
    // The 12 is the length of the searched text: 8 for the quoted name, 2 for colon and space, 2
    // for the digits. The IPv6 "prefix" is followed by a quote, so only the IPv4 one matches. If
    // the text were not found, replace would throw.
    prefix33.replace(prefix33.find("\"prefix\": 24"), 12, "\"prefix\": 33");
    // Code 4300 stands with a refusal by the library, 4302 with missing parameters. The first two
    // cases differ only in version and must give identical output.
    const Case cases[] = {
        {"library refusal",
         "1",
         "set",
         prefix33,
         "{\"success\":false,\"error\":{\"code\":4300,\"data\":null,\"reason\":"
         "\"Failed to set dhcpserver v4: prefix 33 out of range 0-31\"}}\n",
         {"varo-webapi: dhcp_base:N Failed to set dhcpserver v4: prefix 33 out of range 0-31"}},
        {"same through the polled task",
         "2",
         "set",
         prefix33,
         "{\"success\":false,\"error\":{\"code\":4300,\"data\":null,\"reason\":"
         "\"Failed to set dhcpserver v4: prefix 33 out of range 0-31\"}}\n",
         {"varo-webapi: dhcp_base:N Failed to set dhcpserver v4: prefix 33 out of range 0-31"}},
        {"neither template",
         "1",
         "set",
         R"({"ifname": "eth0"})",
         "{\"success\":false,\"error\":{\"code\":4302,\"data\":\"ipv4: missing,ipv6: missing\"}}\n",
         {}},
        {"delete without ifname",
         "1",
         "delete",
         "{}",
         "{\"success\":false,\"error\":{\"code\":4302,\"data\":null,\"reason\":\"no ifname "
         "parameter\"}}\n",
         {"varo-webapi: dhcp_base:N no ifname parameter"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = CallServer(c.version, c.method, c.params);
        // Status 1 means the API was reached and answered an error, which still goes to standard
        // output as JSON.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.line);
        EXPECT_EQ(HostErrLines(run.err), c.err);
    }
    // The refused sets must not have left an IPv4 entry behind.
    EXPECT_TRUE(varo::net::DhcpServer().List4().empty());
}

TEST_F(HostCallTest, NoCallExitsTwoWithOneLineReason) {
    const std::string r = root.dir();
    const std::string server = "VARO.Core.Network.DHCPServer";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Only the start of the expected line: several reasons end in ": " because the detail
        // after it is not pinned down.
        std::string reason;
    };
    // Each case spoils one thing in an otherwise usable command line. The NUL case is a raw
    // string, so the escape reaches the JSON parser as six characters, not as a real NUL that
    // would cut the argument short. The case without a table names a real shared library that
    // lacks the entry point, so loading works and the lookup fails.
    const Case cases[] = {
        {"unknown API",
         {"call", "--root", r, "VARO.None", "1", "get"},
         "varo-webapi: unknown API VARO.None"},
        {"unknown version",
         {"call", "--root", r, server, "3", "get"},
         "varo-webapi: unknown version 3 of API " + server},
        {"unknown method",
         {"call", "--root", r, server, "1", "list"},
         "varo-webapi: unknown method list of API " + server + " version 1"},
        {"version not a number",
         {"call", "--root", r, server, "v1", "get"},
         "varo-webapi: bad version v1"},
        {"version zero", {"call", "--root", r, server, "0", "get"}, "varo-webapi: bad version 0"},
        {"bad JSON",
         {"call", "--root", r, server, "1", "get", "{\"ifname\": "},
         "varo-webapi: bad JSON parameters: "},
        {"trailing text after the JSON",
         {"call", "--root", r, server, "1", "get", "{} x"},
         "varo-webapi: bad JSON parameters: "},
        {"JSON not an object",
         {"call", "--root", r, server, "1", "get", "[1]"},
         "varo-webapi: parameters are not a JSON object"},
        {"nesting past the parser's stack",
         {"call", "--root", r, server, "1", "get", std::string(1000, '[')},
         "varo-webapi: bad JSON parameters: nested deeper than 64 levels"},
        {"a NUL through an escape",
         {"call", "--root", r, server, "1", "get", R"({"ifname": "eth0\u0000"})"},
         "varo-webapi: bad JSON parameters: a string holds a NUL character"},
        {"invalid UTF-8",
         {"call", "--root", r, server, "1", "get", "{\"ifname\": \"\xFE\xFE\"}"},
         "varo-webapi: bad JSON parameters: not valid UTF-8"},
        {"a number past 64 bits",
         {"call", "--root", r, server, "1", "get", R"({"lease": 1e300})"},
         "varo-webapi: bad JSON parameters: a number is out of range"},
        {"module not loadable",
         {"call", "--root", r, "--module", r + "/none.so", server, "1", "get"},
         "varo-webapi: cannot load module " + r + "/none.so: "},
        {"module without a table",
         {"call", "--module", "libjsoncpp.so.25", server, "1", "get"},
         "varo-webapi: module libjsoncpp.so.25 has no GetAPITable"},
        {"too few arguments", {"call", server, "1"}, "varo-webapi: usage: "},
        {"unknown option",
         {"call", "--verbose", server, "1", "get"},
         "varo-webapi: unknown option --verbose"},
        {"option without value", {"call", "--root"}, "varo-webapi: option --root needs a value"},
        {"no command", {}, "varo-webapi: usage: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = Call(c.args);
        EXPECT_EQ(run.status, 2);
        // Without a call there is no JSON answer, so a script reading standard output gets nothing
        // to parse.
        EXPECT_EQ(run.out, "");
        ASSERT_EQ(HostErrLines(run.err).size(), 1u) << run.err;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(run.err.rfind(c.reason, 0), 0u) << run.err;
    }
}

// The help names every option of both commands and every exit status; both exit 0.
TEST(HostCall, HelpAndVersion) {
    // No fixture and no root here: both options must work without any configuration.
    const ProgramRun help =
        varo::test::RunProgram({varo::test::BuiltProgram("varo-webapi"), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // The last three words begin with a newline and two spaces, so they match only entries at the
    // start of a line in the status list, not a digit elsewhere in the help.
    for (const char* word : {"Usage: varo-webapi call", "varo-webapi serve", "--root", "--module",
                             "--listen ADDR:PORT", "--listen unix:PATH", "--token-file", "--web",
                             "--request-timeout", "--max-connections", "--access-log", "--help",
                             "--version", "Exit status:", "\n  0 ", "\n  1 ", "\n  2 "})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    const ProgramRun version =
        varo::test::RunProgram({varo::test::BuiltProgram("varo-webapi"), "--version"});
    EXPECT_EQ(version.status, 0);
    // The name and a space are fixed while the version after them is left open, so a release does
    // not break the test.
    EXPECT_EQ(version.out.rfind("varo-webapi ", 0), 0u) << version.out;
    EXPECT_EQ(varo::test::TextLines(version.out).size(), 1u);
}

}  // namespace
