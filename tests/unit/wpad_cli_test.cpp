// Round trips through the built host program, the way an administrator's script or the
// demo calls the module: `varo-webapi call --root R API VERSION METHOD PARAMS`. The
// program runs without VARO_SYSROOT in its environment, so only --root points it at the
// temporary root.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fixture.h"

extern char** environ;

namespace varo::test {
namespace {

struct CallResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

class WpadCliTest : public RootTest {
protected:
    CallResult Call(const std::string& api, const std::string& method, const std::string& params) {
        const std::string program = varo::test::BuildDir() + "/bin/varo-webapi";
        std::vector<std::string> args = {program, "call", "--root", root.dir(),
                                         api,     "1",    method,   params};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "VARO_SYSROOT=", 13) != 0) env.push_back(*e);
        env.push_back(nullptr);

        const std::string outPath = root.dir() + "/cli.out", errPath = root.dir() + "/cli.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        const int rc =
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        CallResult result;
        if (rc != 0) {
            ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(rc);
            return result;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readFile("/cli.out");
        result.err = readFile("/cli.err");
        return result;
    }

    // One line of JSON on standard output, equal to `expected` once parsed.
    void ExpectAnswer(const CallResult& r, const std::string& expected) {
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        EXPECT_EQ(ParseJson(r.out), ParseJson(expected)) << r.out;
    }
};

TEST_F(WpadCliTest, WpadSetThenGetForEth0) {
    const CallResult set = Call("VARO.Core.Network.DHCPServer.WPAD", "set",
                                R"({"ifname":"eth0","enable":true,"url":"http://wpad.lan/w.dat"})");
    EXPECT_EQ(set.exitStatus, 0) << set.err;
    ExpectAnswer(set, R"({"success": true, "data": null})");
    EXPECT_EQ(readFile("/etc/dhcpd/wpad-eth0.conf"),
              "dhcp-option=tag:eth00,252,http://wpad.lan/w.dat\n");
    EXPECT_EQ(root.RcCalls(), std::vector<std::string>{"nat-restart-dhcp"});

    const CallResult get = Call("VARO.Core.Network.DHCPServer.WPAD", "get", R"({"ifname":"eth0"})");
    EXPECT_EQ(get.exitStatus, 0) << get.err;
    ExpectAnswer(get,
                 R"({"success": true, "data": {"enable": true, "url": "http://wpad.lan/w.dat"}})");
    EXPECT_EQ(get.err, "");
}

TEST_F(WpadCliTest, HostnameSetThenGet) {
    const CallResult set = Call("VARO.Core.Network.DHCPClient.Hostname", "set",
                                R"({"ifname":"eth0","hostname":"nas-1"})");
    EXPECT_EQ(set.exitStatus, 0) << set.err;
    ExpectAnswer(set, R"({"success": true, "data": null})");

    const CallResult get =
        Call("VARO.Core.Network.DHCPClient.Hostname", "get", R"({"ifname":"eth0"})");
    EXPECT_EQ(get.exitStatus, 0) << get.err;
    ExpectAnswer(get, R"({"success": true, "data": {"hostname": "nas-1"}})");
}

// A refused request exits 1 and copies the handler's log line to standard error.
TEST_F(WpadCliTest, ARefusalExitsOneWithItsLogLine) {
    const CallResult r = Call("VARO.Core.Network.DHCPServer.WPAD", "get", R"({"ifname":""})");
    EXPECT_EQ(r.exitStatus, 1);
    ExpectAnswer(
        r,
        R"({"success": false, "error": {"code": 4302, "data": {"desc": "no ifname parameter"}}})");
    EXPECT_NE(r.err.find("dhcp_base:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" no ifname parameter\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists("/etc/dhcpd"));
}

}  // namespace
}  // namespace varo::test
