// The host program's `call` command, run as a subprocess the way an operator runs it:
// one JSON line on standard output, the log lines on standard error, the exit status.
// The child's VARO_SYSROOT points at a decoy directory, so only --root can lead it to the
// test's root; what it stored is then read back through the network library.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "fixture.h"
#include "varo/net.h"

extern char** environ;

namespace {

using varo::test::ParseJson;

struct ProgramRun {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class HostCallTest : public varo::test::RootTest {
protected:
    std::string program() const { return varo::test::BuildDir() + "/bin/varo-webapi"; }

    // Runs varo-webapi with `args`; standard output and error go to files beside the root.
    ProgramRun Call(const std::vector<std::string>& args) {
        const std::string outPath = root.dir() + ".out";
        const std::string errPath = root.dir() + ".err";
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("VARO_SYSROOT=", 0) != 0) env.emplace_back(*e);
        }
        env.push_back("VARO_SYSROOT=" + root.dir() + "/decoy");
        std::vector<char*> cenv;
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        ProgramRun run;
        const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot run " << cargv[0];
            return run;
        }
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        run.out = Slurp(outPath);
        run.err = Slurp(errPath);
        std::remove(outPath.c_str());
        std::remove(errPath.c_str());
        return run;
    }

    ProgramRun CallServer(const std::string& version, const std::string& method,
                          const std::string& params) {
        return Call({"call", "--root", root.dir(), "VARO.Core.Network.DHCPServer", version, method,
                     params});
    }
};

// Standard-error lines with the "unit:NNN " line numbers of log lines made "unit:N ".
std::vector<std::string> ErrLines(const std::string& err) {
    static const std::regex lineNumber("^(varo-webapi: [A-Za-z0-9_]+):[0-9]+ ");
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        lines.push_back(std::regex_replace(line, lineNumber, "$1:N "));
    return lines;
}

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
constexpr char kNullLine[] = "{\"success\":true,\"data\":null}\n";
constexpr char kEmptyLine[] = "{\"success\":true,\"data\":{\"data\":[]}}\n";

TEST_F(HostCallTest, SetGetDeleteRoundTripInBothVersions) {
    for (const char* setVersion : {"1", "2"}) {
        SCOPED_TRACE(std::string("set and delete version ") + setVersion);
        struct Step {
            const char* version;
            const char* method;
            std::string params;
            const char* line;
        };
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
            if (std::string(s.method) == "set") {
                const auto list4 = varo::net::DhcpServer().List4();
                const auto list6 = varo::net::DhcpServer().List6();
                ASSERT_EQ(list4.size(), 1u);
                ASSERT_EQ(list6.size(), 1u);
                EXPECT_EQ(list4.at("eth0").prefix, 24u);
                EXPECT_EQ(list6.at("eth0").type, varo::net::DhcpServer::Conf6::RA_STATELESS);
            }
        }
        EXPECT_TRUE(varo::net::DhcpServer().List4().empty());
        EXPECT_FALSE(root.Exists("/decoy"));
    }
}

TEST_F(HostCallTest, ParamsDefaultToAnEmptyObjectAndRootTakesBothForms) {
    const ProgramRun run =
        Call({"call", "--root=" + root.dir(), "VARO.Core.Network.DHCPServer", "1", "get"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kEmptyLine);
}

TEST_F(HostCallTest, ErrorAnswersExitOneAndCopyTheLogToStandardError) {
    struct Case {
        const char* name;
        const char* version;
        const char* method;
        std::string params;
        const char* line;
        std::vector<std::string> err;
    };
    std::string prefix33 = kSetBoth;
    prefix33.replace(prefix33.find("\"prefix\": 24"), 12, "\"prefix\": 33");
    const Case cases[] = {
        {"library refusal",
         "1",
         "set",
         prefix33,
         "{\"success\":false,\"error\":{\"code\":4300,\"data\":null}}\n",
         {"varo-webapi: dhcp_base:N Failed to set dhcpserver v4: prefix 33 out of range 0-31"}},
        {"same through the polled task",
         "2",
         "set",
         prefix33,
         "{\"success\":false,\"error\":{\"code\":4300,\"data\":null}}\n",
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
         "{\"success\":false,\"error\":{\"code\":4302,\"data\":null}}\n",
         {"varo-webapi: dhcp_base:N no ifname parameter"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = CallServer(c.version, c.method, c.params);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.line);
        EXPECT_EQ(ErrLines(run.err), c.err);
    }
    EXPECT_TRUE(varo::net::DhcpServer().List4().empty());
}

TEST_F(HostCallTest, NoCallExitsTwoWithOneLineReason) {
    const std::string r = root.dir();
    const std::string server = "VARO.Core.Network.DHCPServer";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string reason;
    };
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
        EXPECT_EQ(run.out, "");
        ASSERT_EQ(ErrLines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind(c.reason, 0), 0u) << run.err;
    }
}

}  // namespace
