// Round trips through the built host program, the way an administrator's script or the
// demo calls the module: `varo-webapi call --root R API VERSION METHOD PARAMS`. The
// program runs without VARO_SYSROOT in its environment, so only --root points it at the
// temporary root.
#include "fixture.h"

namespace varo::test {
namespace {

class WpadCliTest : public RootTest {
protected:
    ProgramRun Call(const std::string& api, const std::string& method, const std::string& params) {
        return RunProgram(
            {BuiltProgram("varo-webapi"), "call", "--root", root.dir(), api, "1", method, params},
            {"VARO_SYSROOT"});
    }

    // One line of JSON on standard output, equal to `expected` once parsed.
    void ExpectAnswer(const ProgramRun& r, const std::string& expected) {
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        EXPECT_EQ(ParseJson(r.out), ParseJson(expected)) << r.out;
    }
};

TEST_F(WpadCliTest, WpadSetThenGetForEth0) {
    const ProgramRun set = Call("VARO.Core.Network.DHCPServer.WPAD", "set",
                                R"({"ifname":"eth0","enable":true,"url":"http://wpad.lan/w.dat"})");
    EXPECT_EQ(set.status, 0) << set.err;
    ExpectAnswer(set, R"({"success": true, "data": null})");
    EXPECT_EQ(readFile("/etc/dhcpd/wpad-eth0.conf"),
              "dhcp-option=tag:eth00,252,http://wpad.lan/w.dat\n");
    EXPECT_EQ(root.RcCalls(), std::vector<std::string>{"nat-restart-dhcp"});

    const ProgramRun get = Call("VARO.Core.Network.DHCPServer.WPAD", "get", R"({"ifname":"eth0"})");
    EXPECT_EQ(get.status, 0) << get.err;
    ExpectAnswer(get,
                 R"({"success": true, "data": {"enable": true, "url": "http://wpad.lan/w.dat"}})");
    EXPECT_EQ(get.err, "");
}

TEST_F(WpadCliTest, HostnameSetThenGet) {
    const ProgramRun set = Call("VARO.Core.Network.DHCPClient.Hostname", "set",
                                R"({"ifname":"eth0","hostname":"nas-1"})");
    EXPECT_EQ(set.status, 0) << set.err;
    ExpectAnswer(set, R"({"success": true, "data": null})");

    const ProgramRun get =
        Call("VARO.Core.Network.DHCPClient.Hostname", "get", R"({"ifname":"eth0"})");
    EXPECT_EQ(get.status, 0) << get.err;
    ExpectAnswer(get, R"({"success": true, "data": {"hostname": "nas-1"}})");
}

// A refused request exits 1 and copies the handler's log line to standard error.
TEST_F(WpadCliTest, ARefusalExitsOneWithItsLogLine) {
    const ProgramRun r = Call("VARO.Core.Network.DHCPServer.WPAD", "get", R"({"ifname":""})");
    EXPECT_EQ(r.status, 1);
    ExpectAnswer(r, R"({"success": false, "error": {"code": 4302,
        "data": {"desc": "no ifname parameter"}, "reason": "no ifname parameter"}})");
    EXPECT_NE(r.err.find("dhcp_base:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" no ifname parameter\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists("/etc/dhcpd"));
}

}  // namespace
}  // namespace varo::test
