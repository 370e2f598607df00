// Reservations against the real dnsmasq: whatever "set" accepts rebuilds a static
// placeholder that `dnsmasq --test` accepts, and the host names the validator refuses for
// dnsmasq's own reasons are the ones dnsmasq refuses too.
#include <string>
#include <vector>

#include "dhcp_base.h"
#include "fixture.h"

namespace {

using varo::test::CallHandler;
using varo::test::DnsmasqCheck;
using varo::test::DnsmasqCheckResult;
using varo::test::OnPath;
using varo::test::ParseJson;

constexpr char kPlaceholder[] = "/etc/dhcpd/dhcpd-static-static.conf";

class DnsmasqReservationTest : public varo::test::RootTest {
protected:
    // The skip comes before the base set-up and returns from SetUp, so on a machine without
    // dnsmasq neither the scratch directories nor the test body are reached.
    void SetUp() override {
        if (!OnPath("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
        RootTest::SetUp();
        root.MkDir("/etc/dhcpd");
    }
};

TEST_F(DnsmasqReservationTest, AcceptedReservationsMakeAPlaceholderDnsmasqAccepts) {
    // 63 characters is the longest label DNS allows. Three such labels, three dots and a last
    // label of 61 give 189 + 3 + 61 = 253, the longest whole name in text form.
    const std::string l63(63, 'a');
    const std::string name253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    Json::Value data(Json::arrayValue);
    // The key picks the form of the reservation: "mac" for a hardware address, "clid" for a client
    // identifier.
    const auto add = [&](const char* key, const std::string& id, const std::string& ip,
                         const std::string& hostname) {
        Json::Value e;
        e[key] = id;
        e["ip"] = ip;
        e["hostname"] = hostname;
        data.append(e);
    };
    add("mac", "02:00:00:aa:bb:01", "192.168.1.20", "laptop");
    add("mac", "02:00:00:AA:BB:02", "192.168.1.21", "");
    add("mac", "02:00:00:aa:bb:03", "192.168.1.22", name253);
    add("mac", "02:00:00:aa:bb:04", "192.168.1.23", "lap_top-");
    // dnsmasq tells the fields of a dhcp-host line apart by their form, and a lease time may look
    // like 5m or infinite. This name and the next come close to that and must still pass.
    add("mac", "02:00:00:aa:bb:05", "192.168.1.24", "5m.lan");
    add("mac", "02:00:00:aa:bb:06", "192.168.1.25", "Infinite");
    add("mac", "02:00:00:aa:bb:07", "fd00::7", "mac-with-ipv6");
    add("clid", "00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc", "fd00::20", "printer");
    add("clid", "00:03:00:01:02:00:00:aa:bb:cd", "2001:db8::1:2", "");
    add("clid", "ff:00:00:00:01", "::ffff:192.0.2.1", "mapped");
    Json::Value params;
    params["reservationData"] = data;
    ASSERT_EQ(CallHandler(&DHCPSetAddressReservation, Json::FastWriter().write(params)),
              ParseJson(R"({"success":true,"data":null})"));

    const std::string placeholder = readFile(kPlaceholder);
    // An empty file would also pass the dnsmasq check, so one full line is pinned first: the id:
    // prefix for a client identifier, the name, the IPv6 address in brackets and the lease in
    // seconds.
    ASSERT_NE(placeholder.find("dhcp-host=id:ff:00:00:00:01,mapped,[::ffff:192.0.2.1],86400\n"),
              std::string::npos);
    const DnsmasqCheckResult check = DnsmasqCheck(path(kPlaceholder));
    EXPECT_EQ(check.status, 0) << check.output << "\n" << placeholder;
}

// The checker above can fail: lines of the kinds "set" refuses, which dnsmasq refuses too.
TEST_F(DnsmasqReservationTest, DnsmasqRefusesWhatTheValidatorRefusesForItsOwnReasons) {
    // Every case starts from this same valid head, so a refusal comes from the lines added after
    // it.
    const std::string head =
        "interface=static\n"
        "dhcp-range=set:static,127.0.0.1,127.0.0.1,255.255.255.0,86400\n";
    struct Case {
        const char* name;
        std::string lines;
    } cases[] = {
        {"space in host name", "dhcp-host=02:00:00:aa:bb:cc,lap top,192.168.1.2,86400\n"},
        {"leading hyphen", "dhcp-host=02:00:00:aa:bb:cc,-lap,192.168.1.2,86400\n"},
        {"leading underscore", "dhcp-host=02:00:00:aa:bb:cc,_lap,192.168.1.2,86400\n"},
        {"label of 64",
         "dhcp-host=02:00:00:aa:bb:cc," + std::string(64, 'a') + ",192.168.1.2,86400\n"},
        {"non-hex MAC", "dhcp-host=zz:00:00:aa:bb:cc,lap,192.168.1.2,86400\n"},
        {"bad IPv6", "dhcp-host=id:00:01,lap,[fe80::1%eth0],86400\n"},
        {"duplicate IPv4 address",
         "dhcp-host=02:00:00:aa:bb:cc,a,192.168.1.2,86400\n"
         "dhcp-host=02:00:00:aa:bb:cd,b,192.168.1.2,86400\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("/check.conf", head + c.lines);
        const DnsmasqCheckResult check = DnsmasqCheck(path("/check.conf"));
        EXPECT_NE(check.status, 0) << check.output;
    }
    // The loop looks only at the exit status, so this control shows that the same head with a
    // well-formed reservation passes.
    writeFile("/check.conf", head + "dhcp-host=02:00:00:aa:bb:cc,lap,192.168.1.2,86400\n");
    EXPECT_EQ(DnsmasqCheck(path("/check.conf")).status, 0);
}

}  // namespace
