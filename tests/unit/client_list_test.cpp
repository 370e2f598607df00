// The client-list API: "list" (parameter, server switch, interface selection, versions,
// remaining-time texts, failures, the lease-log lock) and "delete_devices" (refusals,
// removal, restart, the same lock), a list and a removal racing from two processes, and
// both methods through the host program.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <varo/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dhcp_base.h"
#include "fixture.h"
#include "release_requests.h"
#include "varodhcp.h"

namespace varo::test {
namespace {

constexpr char kLog[] = "/etc/dhcpd/dhcpd-leases.log";
constexpr char kDnsmasq[] = "/etc/dhcpd/dhcpd.conf.leases";
constexpr char kStatic[] = "/etc/dhcpd/dhcpdStatic.ori";
constexpr char kInfo[] = "/etc/dhcpd/dhcpd.info";
constexpr char kLock[] = "/tmp/dhcpd-leases-log.lock";
constexpr char kNullError4302[] = R"({"success":false,"error":{"code":4302,"data":null}})";
constexpr char kNullError4300[] = R"({"success":false,"error":{"code":4300,"data":null}})";
constexpr char kSuccessNull[] = R"({"success":true,"data":null})";
// A removal stops dnsmasq through the service script before it edits dnsmasq's lease file,
// and restarts it after.
const std::vector<std::string> kStopAndRestart{"nat-stop-dhcp", "nat-restart-dhcp"};

std::string In(long seconds) { return std::to_string(time(nullptr) + seconds); }

// Sleeps until the wall clock's second changes and returns the new second.
time_t StartOfNextSecond() {
    const time_t now = time(nullptr);
    while (time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return time(nullptr);
}

// A stand-in for a running dnsmasq: `confArg` on its command line, and asleep in poll, as
// dnsmasq is between requests (a removal reads dnsmasq's lease file only then).
std::vector<std::string> DnsmasqStandIn(const std::string& confArg) {
    return {"/usr/bin/python3", "-c", "import select; select.poll().poll(30000)", "dnsmasq",
            confArg};
}

Json::Value ListV1(const std::string& params) {
    return CallHandler(&DHCPGetClientList<LeaseV4Only>, params);
}
Json::Value ListV2(const std::string& params) {
    return CallHandler(&DHCPGetClientList<LeaseV4V6>, params);
}
Json::Value DeleteDevices(const std::string& params) {
    return CallHandler(&DHCPClientListDeleteDevices, params);
}

class ClientListTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        root.MkDir("/etc/dhcpd");
        root.MkDir("/tmp");
    }
    void ServerOn() { writeFile(kInfo, "enable=\"yes\"\n"); }
};

TEST_F(ClientListTest, ListRefusesBadInterfaceName) {
    const char* params[] = {"{}", R"({"ifname":""})", R"({"ifname":3})", R"({"ifname":null})"};
    const Json::Value expected = ParseJson(
        R"({"success":false,"error":{"code":4302,"data":{"desc":"bad interface name"}}})");
    for (const char* p : params) {
        SCOPED_TRACE(p);
        ClearLog();
        EXPECT_EQ(ListV1(p), expected);
        EXPECT_EQ(ListV2(p), expected);
        EXPECT_EQ(logLines(), std::vector<std::string>(2, "dhcp_base:N bad interface name"));
    }
}

TEST_F(ClientListTest, ServerOffAnswersEmptyAndTouchesNothing) {
    const std::string log = "1000 aa:bb:cc:dd:ee:ff 192.168.1.20 h eth0\n";
    const std::string dnsmasq = "9999 aa:bb:cc:dd:ee:ff 192.168.1.20 h *\n";
    writeFile(kLog, log);
    writeFile(kDnsmasq, dnsmasq);
    struct Case {
        const char* name;
        const char* info;  // null: no switch file
    };
    const Case cases[] = {
        {"no switch file", nullptr}, {"no enable key", "other=\"yes\"\n"},
        {"Yes", "enable=\"Yes\"\n"}, {"1", "enable=1\n"},
        {"no", "enable=\"no\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.info)
            writeFile(kInfo, c.info);
        else
            root.Remove(kInfo);
        EXPECT_EQ(ListV1(R"({"ifname":"all"})"),
                  ParseJson(R"({"success":true,"data":{"clientList":[]}})"));
        EXPECT_EQ(ListV2(R"({"ifname":"eth0"})"),
                  ParseJson(R"({"success":true,"data":{"clientList":{"ipv4":[],"ipv6":[]}}})"));
        EXPECT_EQ(readFile(kLog), log);
        EXPECT_EQ(readFile(kDnsmasq), dnsmasq);
        EXPECT_FALSE(exists(kLock));
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(ClientListTest, ListSelectsRecordsAndVersions) {
    ServerOn();
    writeFile(kStatic, "dhcp-host=aa:bb:cc:dd:ee:05,r,192.168.1.5,86400\n");
    const std::string day = In(86400 + 30);
    // Log order is not address order; the refresh sorts it and takes dnsmasq's end times.
    writeFile(kLog, day + " aa:bb:cc:dd:ee:02 192.168.1.20 two eth1\n" +  //
                        "1 aa:bb:cc:dd:ee:01 192.168.1.100 one eth0\n" +  //
                        In(-600) + " aa:bb:cc:dd:ee:03 192.168.1.3 three eth0\n" + In(-7200) +
                        " aa:bb:cc:dd:ee:04 192.168.1.4 gone eth0\n" +
                        "0 aa:bb:cc:dd:ee:05 192.168.1.5 eth0\n" +  //
                        day + " 00:01:00:01:aa fd00::20 printer eth0\n");
    writeFile(kDnsmasq, "duid 00:01:00:01:ff\n" + day +
                            " aa:bb:cc:dd:ee:01 192.168.1.100 one 01:aa:bb:cc:dd:ee:01\n");
    struct Case {
        const char* name;
        Json::Value (*list)(const std::string&);
        const char* params;
        const char* clientList;
    };
    const Case cases[] = {
        {"v1 all", &ListV1, R"({"ifname":"all"})", R"([
            {"mac":"aa:bb:cc:dd:ee:01","ip":"192.168.1.100","hostname":"one","ifname":"eth0","expire":"1,0,0"},
            {"mac":"aa:bb:cc:dd:ee:02","ip":"192.168.1.20","hostname":"two","ifname":"eth1","expire":"1,0,0"},
            {"mac":"aa:bb:cc:dd:ee:03","ip":"192.168.1.3","hostname":"three","ifname":"eth0","expire":"expired"},
            {"mac":"aa:bb:cc:dd:ee:05","ip":"192.168.1.5","hostname":"","ifname":"eth0","expire":"unlimited"}])"},
        {"v1 one interface", &ListV1, R"({"ifname":"eth1"})", R"([
            {"mac":"aa:bb:cc:dd:ee:02","ip":"192.168.1.20","hostname":"two","expire":"1,0,0"}])"},
        {"v1 ALL is an interface name", &ListV1, R"({"ifname":"ALL"})", "[]"},
        {"v1 Eth0 is not eth0", &ListV1, R"({"ifname":"Eth0"})", "[]"},
        {"v2 all", &ListV2, R"({"ifname":"all"})", R"({"ipv4":[
            {"clid":"aa:bb:cc:dd:ee:01","ip":"192.168.1.100","hostname":"one","ifname":"eth0","expire":"1,0,0"},
            {"clid":"aa:bb:cc:dd:ee:02","ip":"192.168.1.20","hostname":"two","ifname":"eth1","expire":"1,0,0"},
            {"clid":"aa:bb:cc:dd:ee:03","ip":"192.168.1.3","hostname":"three","ifname":"eth0","expire":"expired"},
            {"clid":"aa:bb:cc:dd:ee:05","ip":"192.168.1.5","hostname":"","ifname":"eth0","expire":"unlimited"}],
            "ipv6":[{"clid":"00:01:00:01:aa","ip":"fd00::20","hostname":"printer","ifname":"eth0","expire":"1,0,0"}]})"},
        {"v2 one interface", &ListV2, R"({"ifname":"eth0"})", R"({"ipv4":[
            {"clid":"aa:bb:cc:dd:ee:01","ip":"192.168.1.100","hostname":"one","expire":"1,0,0"},
            {"clid":"aa:bb:cc:dd:ee:03","ip":"192.168.1.3","hostname":"three","expire":"expired"},
            {"clid":"aa:bb:cc:dd:ee:05","ip":"192.168.1.5","hostname":"","expire":"unlimited"}],
            "ipv6":[{"clid":"00:01:00:01:aa","ip":"fd00::20","hostname":"printer","expire":"1,0,0"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value expected(Json::objectValue);
        expected["success"] = true;
        expected["data"]["clientList"] = ParseJson(c.clientList);
        EXPECT_EQ(c.list(c.params), expected);
    }
    EXPECT_TRUE(logLines().empty());
    // The record that ended two hours ago was pruned; the lock is free again.
    EXPECT_EQ(readFile(kLog).find("192.168.1.4 "), std::string::npos);
    int fd = -1;
    EXPECT_EQ(VLIBCFileLockByFile(kLock, 1, &fd), 1);
    VLIBCFileUnlockByFile(fd);
}

// The list reads the static-host file once per pass; what it reports must be what the
// per-call reservation test reports, line for line.
TEST_F(ClientListTest, ListReservationsAgreeWithGetExpireTime) {
    ServerOn();
    writeFile(kDnsmasq, "");
    const std::string longHost(1100, 'h');
    writeFile(kStatic,
              "dhcp-host=aa:bb:cc:dd:ee:01,a,192.168.1.1,86400\n"
              "dhcp-host=aa:bb:cc:dd:ee:02,b,192.168.1.99,86400\n"  // first line decides
              "dhcp-host=aa:bb:cc:dd:ee:02,b,192.168.1.2,86400\n"
              "dhcp-host=aa:bb:cc:dd:ee:033,c,192.168.1.3,86400\n"  // longer identifier
              "dhcp-host=id:00:01:aa,d,[fd00::1],86400\n"
              "dhcp-host=id:00:01:bb,e,192.168.1.5,86400\n"
              "# dhcp-host=aa:bb:cc:dd:ee:06,f,192.168.1.6,86400\n"  // found anywhere in a line
              "dhcp-host=aa:bb:cc:dd:ee:07," +
                  longHost +
                  ",192.168.1.7,86400\n"
                  "dhcp-host=id:00:01:cc,g,[fd00::8],86400\n");
    struct Record {
        const char* id;
        const char* ip;
        bool reserved;
    };
    const Record records[] = {
        {"aa:bb:cc:dd:ee:01", "192.168.1.1", true},
        {"aa:bb:cc:dd:ee:02", "192.168.1.2", false},
        {"aa:bb:cc:dd:ee:03", "192.168.1.3", false},
        {"00:01:aa", "fd00::1", true},
        {"id:00:01:bb", "192.168.1.5", true},
        {"aa:bb:cc:dd:ee:06", "192.168.1.6", true},
        {"aa:bb:cc:dd:ee:07", "192.168.1.7", false},
        {"00:01:cc", "fd00::9", false},
        {"00:01:c", "fd00::8", false},
    };
    const std::string expiry = In(86400 + 30);
    std::string log;
    for (const Record& r : records) log += expiry + " " + r.id + " " + r.ip + " h eth0\n";
    writeFile(kLog, log);

    const Json::Value answer = ListV2(R"({"ifname":"all"})");
    ASSERT_TRUE(answer["success"].asBool()) << answer;
    std::map<std::string, std::string> listed;
    for (const char* family : {"ipv4", "ipv6"})
        for (const Json::Value& e : answer["data"]["clientList"][family])
            listed[e["ip"].asString()] = e["expire"].asString();
    for (const Record& r : records) {
        SCOPED_TRACE(r.ip);
        char text[1024] = {};
        ASSERT_EQ(getExpireTime(text, time(nullptr) + 86400 + 30, r.id, r.ip), 0);
        EXPECT_EQ(listed[r.ip], text);
        EXPECT_EQ(listed[r.ip] == "unlimited", r.reserved);
    }
}

// Runs in a child: a list whose log write exceeds a 512-byte file-size limit fails as a
// failed refresh and leaves the lock free.
int ListUnderFileSizeLimit() {
    FileSizeLimit limit(512);
    ClearLog();
    const Json::Value answer = ListV1(R"({"ifname":"all"})");
    const std::vector<std::string> expected = {
        "varodhcp_update_lease:N Failed to open /etc/dhcpd/dhcpd-leases.log",
        "varodhcp_update_lease:N Failed to save lease to /etc/dhcpd/dhcpd-leases.log",
        "dhcp_base:N Updating leasetime failed"};
    int fd = -1;
    const bool lockFree = VLIBCFileLockByFile(kLock, 1, &fd) == 1;
    VLIBCFileUnlockByFile(fd);
    const bool answered =
        answer ==
        ParseJson(
            R"({"success":false,"error":{"code":4300,"data":{"desc":"updating leasetime failed"}}})");
    return answered && LogLines() == expected && lockFree ? 0 : 1;
}

TEST_F(ClientListTest, ListFailures) {
    ServerOn();
    // No dnsmasq lease file: the refresh fails.
    EXPECT_EQ(
        ListV2(R"({"ifname":"all"})"),
        ParseJson(
            R"({"success":false,"error":{"code":4300,"data":{"desc":"updating leasetime failed"}}})"));
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "varodhcp_update_lease:N Can not open original DHCP lease file",
                              "dhcp_base:N Updating leasetime failed"}));

    // The one write of the refreshed and pruned log fails (a file-size limit, in a child):
    // the old log stays whole, and the lock is released after a failure as after success.
    const std::string end = In(86400);
    std::string old;
    for (int i = 0; i < 50; ++i)
        old += end + " aa:bb:cc:dd:ee:" + std::to_string(10 + i) + " 192.168.1." +
               std::to_string(i) + " h eth0\n";
    writeFile(kDnsmasq, In(600) + " aa:bb:cc:dd:ee:10 192.168.1.0 h *\n");
    writeFile(kLog, old);
    EXPECT_EXIT(_exit(ListUnderFileSizeLimit()), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(kLog), old);
    int fd = -1;
    EXPECT_EQ(VLIBCFileLockByFile(kLock, 1, &fd), 1);
    VLIBCFileUnlockByFile(fd);
}

// The list as it was done step by step: the exported refresh, the exported expiry pass
// (with its temporary copy and line-by-line deletion), then every line of the log read back
// with readClientList and given to the policy; what the one-pass list must equal.
template <class Policy>
Json::Value StepByStepList(const std::string& ifname) {
    EXPECT_EQ(VARODHCPUpdateLease(), 0);
    EXPECT_EQ(VARODHCPRemoveExpiredLease(), 0);
    Policy policy;
    std::string content;
    EXPECT_TRUE(varo::core::ReadFile(kLog, content));
    std::istringstream log(content);
    for (std::string line; std::getline(log, line);) {
        char id[1024] = {}, ip[46] = {}, host[1024] = {}, expire[1024] = {}, recIf[16] = {};
        if (readClientList(id, ip, host, expire, recIf, line.c_str()) < 0) continue;
        if (ifname == "all")
            policy(id, ip, host, expire, recIf);
        else if (ifname == recIf)
            policy(id, ip, host, expire, "");
    }
    Json::Value answer(Json::objectValue);
    answer["success"] = true;
    answer["data"]["clientList"] = policy.Result();
    return answer;
}

TEST_F(ClientListTest, OnePassListEqualsStepByStepList) {
    ServerOn();
    const std::string day = In(86400);
    std::string longId(1100, 'a');
    // The log: live, expired long ago, within the grace hour, reserved and expired, empty
    // and missing host names, damaged lines of every kind, a repeated address (the last
    // wins), addresses out of order, an address that is no address, IPv6, a NUL byte,
    // white space at the end, a carriage return, an overlong identifier, no final line feed.
    const std::string log =
        day + " aa:bb:cc:dd:ee:03 192.168.1.3 three eth0\n" + In(-7200) +
        " aa:bb:cc:dd:ee:04 192.168.1.4 gone eth0\n" + In(-1800) +
        " aa:bb:cc:dd:ee:05 192.168.1.5 grace eth1\n" + In(-99999) +
        " aa:bb:cc:dd:ee:06 192.168.1.6 kept eth0\n" + day +
        " aa:bb:cc:dd:ee:07 192.168.1.7  eth0\n" + day + " aa:bb:cc:dd:ee:08 192.168.1.8 eth1\n" +
        "12 two-fields\n" + "\n" + day + " a b c d e f\n" + day +
        " aa:bb:cc:dd:ee:09 not-an-address x eth0\n" +
        "1 aa:bb:cc:dd:ee:01 192.168.1.1 old eth0\n" + day +
        " aa:bb:cc:dd:ee:01 192.168.1.1 new eth1\n" + day +
        " 00:01:00:01:aa fd00::20 printer eth0\n" + day + " aa:bb:cc:dd:ee:0a 192.168.1.10 n" +
        std::string(1, '\0') + "ul eth0\n" + day + " aa:bb:cc:dd:ee:0b 192.168.1.11 tab eth0\t\n" +
        day + " aa:bb:cc:dd:ee:0c 192.168.1.12 cr eth0\r\n" + day + " " + longId +
        " 192.168.1.13 long eth0\n" + "+" + day + " aa:bb:cc:dd:ee:0d 192.168.1.14 plus eth1\n" +
        day + " aa:bb:cc:dd:ee:02 192.168.1.2 \xC3\xA9t\xC3\xA9\"\\ eth1";
    // dnsmasq's file: its DUID line, new end times (one for an address the log lacks),
    // "*" host names, a damaged line, and a later line of the same address that wins.
    const std::string dnsmasq = "duid 00:01:00:01:ff\n" + In(3600) +
                                " aa:bb:cc:dd:ee:03 192.168.1.3 three *\n" + In(-600) +
                                " aa:bb:cc:dd:ee:05 192.168.1.5 grace *\n" + In(5000) +
                                " aa:bb:cc:dd:ee:99 192.168.1.99 other *\n" + "damaged line\n" +
                                In(100) + " aa:bb:cc:dd:ee:01 192.168.1.1 new *\n" + In(200) +
                                " aa:bb:cc:dd:ee:01 192.168.1.1 new *\n" + In(300) +
                                " 1234 fd00::20 printer 00:01:00:01:aa\n";
    writeFile(kStatic, "dhcp-host=aa:bb:cc:dd:ee:06,kept,192.168.1.6,infinite\n");
    for (const std::string ifname : {"all", "eth1"}) {
        for (int version : {1, 2}) {
            SCOPED_TRACE(ifname + " v" + std::to_string(version));
            // Remaining times count whole seconds from now, so the two lists are equal only
            // when both are made within one second: each try starts on a fresh second, and
            // one that a slow (sanitizer) run carries past it is made again.
            Json::Value expected, actual;
            std::string expectedLog;
            std::vector<std::string> expectedLines;
            for (int attempt = 0;; ++attempt) {
                const time_t started = StartOfNextSecond();
                writeFile(kLog, log);
                writeFile(kDnsmasq, dnsmasq);
                ClearLog();
                expected = version == 1 ? StepByStepList<LeaseV4Only>(ifname)
                                        : StepByStepList<LeaseV4V6>(ifname);
                expectedLog = readFile(kLog);
                expectedLines = logLines();

                writeFile(kLog, log);
                writeFile(kDnsmasq, dnsmasq);
                ClearLog();
                const std::string params = R"({"ifname":")" + ifname + R"("})";
                actual = version == 1 ? ListV1(params) : ListV2(params);
                if (time(nullptr) == started || attempt == 4) break;
            }
            EXPECT_EQ(actual, expected);
            EXPECT_EQ(readFile(kLog), expectedLog);
            EXPECT_EQ(readFile(kDnsmasq), dnsmasq);
            EXPECT_EQ(logLines(), expectedLines);
            EXPECT_FALSE(exists("/etc/dhcpd/dhcpd-leases.log.tmp"));
        }
    }
}

TEST_F(ClientListTest, DeleteDevicesRefusals) {
    const std::string log =
        In(86400) + " aa:bb:cc:dd:ee:01 192.168.1.1 h eth0\n" + In(86400) + " 0a fd00::1 h eth0\n";
    const std::string dnsmasq = In(86400) + " aa:bb:cc:dd:ee:01 192.168.1.1 h *\n";
    writeFile(kLog, log);
    writeFile(kDnsmasq, dnsmasq);
    std::string id390;
    for (int i = 0; i < 130; ++i) id390 += (i ? ":0a" : "0a");
    id390 += "0";  // 390 characters
    struct Case {
        const char* name;
        std::string params;
        const char* line;
    };
    const Case cases[] = {
        {"neither list", "{}", "Both ipv4 and ipv6 parameter is not exist"},
        {"not an object", "[1]", "Both ipv4 and ipv6 parameter is not exist"},
        {"ipv4 not an array", R"({"ipv4":"aa:bb:cc:dd:ee:01"})", "Wrong ipv4 parameter"},
        {"hyphens", R"({"ipv4":["aa-bb-cc-dd-ee-01"]})", "Wrong ipv4 mac list"},
        {"hardware type of one digit", R"({"ipv4":["6-02:11:22:33:55:04"]})",
         "Wrong ipv4 mac list"},
        {"16 characters after a valid one", R"({"ipv4":["aa:bb:cc:dd:ee:01","aa:bb:cc:dd:ee:0"]})",
         "Wrong ipv4 mac list"},
        {"not a string", R"({"ipv4":[5]})", "Wrong ipv4 mac list"},
        {"ipv6 not an array", R"({"ipv6":{}})", "Wrong ipv6 parameter"},
        {"valid ipv4, 3-character ipv6", R"({"ipv4":["aa:bb:cc:dd:ee:01"],"ipv6":["0a:"]})",
         "Wrong ipv6 clientID list"},
        {"390-character ipv6", R"({"ipv6":[")" + id390 + R"("]})", "Wrong ipv6 clientID list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        EXPECT_EQ(DeleteDevices(c.params), ParseJson(kNullError4302));
        EXPECT_EQ(logLines(), std::vector<std::string>{std::string("dhcp_base:N ") + c.line});
        EXPECT_EQ(readFile(kLog), log);
        EXPECT_EQ(readFile(kDnsmasq), dnsmasq);
    }
    EXPECT_TRUE(root.RcCalls().empty());
}

TEST_F(ClientListTest, DeleteDevicesRemovesExactIdentifiersAndRestarts) {
    const std::string t = In(86400);
    std::string id389;
    for (int i = 0; i < 130; ++i) id389 += (i ? ":0b" : "0b");
    const std::string lower = t + " aa:bb:cc:dd:ee:01 192.168.1.1 a eth0\n";
    const std::string upper = t + " AA:BB:CC:DD:EE:01 192.168.1.2 b eth0\n";
    const std::string v6short = t + " 0a fd00::1 c eth0\n";
    const std::string v6long = t + " " + id389 + " fd00::2 d eth0\n";
    const std::string dLower = t + " aa:bb:cc:dd:ee:01 192.168.1.1 a *\n";
    const std::string dUpper = t + " AA:BB:CC:DD:EE:01 192.168.1.2 b *\n";
    const std::string dV6 = t + " 77 fd00::1 c 0a\n";
    // A client of hardware type 6: dnsmasq gives the type before the address.
    const std::string typed = t + " 06-02:11:22:33:55:04 192.168.1.4 e eth0\n";
    const std::string dTyped = t + " 06-02:11:22:33:55:04 192.168.1.4 e 01:02\n";
    struct Case {
        const char* name;
        std::string params;
        std::string log;
        std::string dnsmasq;
    };
    const Case cases[] = {
        {"empty list removes nothing", R"({"ipv4":[]})", lower + upper + v6short + v6long + typed,
         dLower + dUpper + dV6 + dTyped},
        {"upper case removes only upper case", R"({"ipv4":["AA:BB:CC:DD:EE:01"]})",
         lower + v6short + v6long + typed, dLower + dV6 + dTyped},
        {"one-byte and 130-byte client identifiers", R"({"ipv6":["0a",")" + id389 + R"("]})",
         lower + upper + typed, dLower + dUpper + dTyped},
        {"both families", R"({"ipv4":["aa:bb:cc:dd:ee:01"],"ipv6":["0a"]})", upper + v6long + typed,
         dUpper + dTyped},
        {"another hardware type, as listed", R"({"ipv4":["06-02:11:22:33:55:04"]})",
         lower + upper + v6short + v6long, dLower + dUpper + dV6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        root.Remove("/etc/rc.network.calls");
        writeFile(kLog, lower + upper + v6short + v6long + typed);
        writeFile(kDnsmasq, dLower + dUpper + dV6 + dTyped);
        EXPECT_EQ(DeleteDevices(c.params), ParseJson(kSuccessNull));
        EXPECT_EQ(readFile(kLog), c.log);
        EXPECT_EQ(readFile(kDnsmasq), c.dnsmasq);
        // An empty list edits nothing, so dnsmasq is only restarted.
        EXPECT_EQ(root.RcCalls(), c.params == R"({"ipv4":[]})"
                                      ? std::vector<std::string>{"nat-restart-dhcp"}
                                      : kStopAndRestart);
        EXPECT_TRUE(logLines().empty());
    }
}

TEST_F(ClientListTest, DeleteDevicesWithoutLogFailsWithoutRestart) {
    EXPECT_EQ(DeleteDevices(R"({"ipv4":["aa:bb:cc:dd:ee:01"],"ipv6":["0a"]})"),
              ParseJson(kNullError4300));
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"dhcp_lease:N Can not open DHCP lease file",
                                        "dhcp_lease:N Generating temporary lease file failed"}));
    EXPECT_TRUE(root.RcCalls().empty());
}

// A restart that fails after a removal keeps the removal (it is what was asked) and is
// refused, with the state the service is in now in the handler's log line: a dnsmasq of
// this root is known by its pid file and its --conf-file argument, as the script's stop
// knows it.
TEST_F(ClientListTest, DeleteDevicesWhoseRestartFailsKeepsTheRemovalAndSaysTheServiceState) {
    const std::string t = In(86400);
    const std::string keep = t + " aa:bb:cc:dd:ee:02 192.168.1.2 b eth0\n";
    const std::string dKeep = t + " aa:bb:cc:dd:ee:02 192.168.1.2 b *\n";
    const std::string active = "--conf-file=" + path("/var/lib/varo-dhcp/dnsmasq.conf");
    struct Case {
        const char* name;
        std::string params;
        int status;
        std::string processArg;  // a process of this argument runs, named by the pid file
        std::string line;
    };
    const Case cases[] = {
        {"script refuses, nothing runs", R"({"ipv4":["aa:bb:cc:dd:ee:01"]})", 1, "",
         "dhcp_base:N Removed the devices; /etc/rc.network nat-restart-dhcp exited with status "
         "1: the DHCP service is not running"},
        {"script fails otherwise, dnsmasq still runs", R"({"ipv4":["aa:bb:cc:dd:ee:01"]})", 2,
         active,
         "dhcp_base:N Removed the devices; /etc/rc.network nat-restart-dhcp exited with status "
         "2: the DHCP service is running"},
        {"a pid file naming another root's dnsmasq", R"({"ipv4":["aa:bb:cc:dd:ee:01"]})", 2,
         "--conf-file=/elsewhere/var/lib/varo-dhcp/dnsmasq.conf",
         "dhcp_base:N Removed the devices; /etc/rc.network nat-restart-dhcp exited with status "
         "2: the DHCP service is not running"},
        {"empty lists only restart", R"({"ipv4":[]})", 1, "",
         "dhcp_base:N Removed no device; /etc/rc.network nat-restart-dhcp exited with status 1: "
         "the DHCP service is not running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        root.Remove("/etc/rc.network.calls");
        root.Remove("/var/run/varo-dhcp/dnsmasq.pid");
        const std::string log = t + " aa:bb:cc:dd:ee:01 192.168.1.1 a eth0\n" + keep;
        const std::string dnsmasq = t + " aa:bb:cc:dd:ee:01 192.168.1.1 a *\n" + dKeep;
        writeFile(kLog, log);
        writeFile(kDnsmasq, dnsmasq);
        root.SetRcStatus(c.status);
        std::optional<StartedProgram> process;
        if (!c.processArg.empty()) {
            // sh stays the process (a list is not exec'd), with the argument in its cmdline.
            process.emplace(DnsmasqStandIn(c.processArg));
            writeFile("/var/run/varo-dhcp/dnsmasq.pid", std::to_string(process->pid()) + "\n");
        }
        EXPECT_EQ(DeleteDevices(c.params), ParseJson(kNullError4300));
        const bool removes = c.params != R"({"ipv4":[]})";
        EXPECT_EQ(readFile(kLog), removes ? keep : log);
        EXPECT_EQ(readFile(kDnsmasq), removes ? dKeep : dnsmasq);
        // With this root's dnsmasq running, the removal first asks it to release the
        // lease; the script refuses that too, so the removal stops and restarts it.
        std::vector<std::string> calls =
            removes ? kStopAndRestart : std::vector<std::string>{"nat-restart-dhcp"};
        if (removes && c.processArg == active) calls.insert(calls.begin(), "nat-release-dhcp");
        EXPECT_EQ(root.RcCalls(), calls);
        std::vector<std::string> lines;
        if (c.status == 1) lines.push_back("varodhcp:N Failed to restart DHCP SERVER");
        lines.push_back(c.line);
        EXPECT_EQ(logLines(), lines);
    }
}

// While this root's dnsmasq runs, a removal asks it to release the devices' leases
// (nat-release-dhcp, here answered by the stub): the requests name each lease's interface
// from the log and the server DUID from dnsmasq's file, the log loses the records, and
// dnsmasq's file is left to dnsmasq; the restart follows as always. A device with no
// lease in dnsmasq's file is taken out of the log without a release, and a release the
// script refuses falls back to the stop, the edit of both files and the start; so does one
// the script answered while dnsmasq's file still holds the leases (a restart for another
// change cleared the requests, and the new dnsmasq read them back), and so does one while
// dnsmasq never sits still in its poll for a read of its file (it rewrites the file in
// place, and a read cut short would leave leases out of the requests).
TEST_F(ClientListTest, DeleteDevicesWhileDnsmasqRunsHasItReleaseTheLeases) {
    constexpr char kRequests[] = "/var/run/varo-dhcp/releasing";
    const std::string t = In(86400);
    const std::string log = t + " aa:bb:cc:dd:ee:01 192.168.1.1 a eth0\n" + t +
                            " 00:01:00:01:aa 2001:db8::5 p eth1\n" + t +
                            " aa:bb:cc:dd:ee:03 192.168.1.3 c eth0\n" + t +
                            " aa:bb:cc:dd:ee:02 192.168.1.2 b eth0\n";
    const std::string dnsmasq = t + " aa:bb:cc:dd:ee:01 192.168.1.1 a 01:aa:bb:cc:dd:ee:01\n" + t +
                                " aa:bb:cc:dd:ee:02 192.168.1.2 b *\nduid 00:01:00:01:ff\n" + t +
                                " 77 2001:db8::5 p 00:01:00:01:aa\n";
    const std::string params =
        R"({"ipv4":["aa:bb:cc:dd:ee:01","aa:bb:cc:dd:ee:03"],"ipv6":["00:01:00:01:aa"]})";
    const std::string edited = t + " aa:bb:cc:dd:ee:02 192.168.1.2 b *\nduid 00:01:00:01:ff\n";
    struct Case {
        const char* name;
        int status;
        bool dnsmasqReleases;  // the script's release leaves dnsmasq's file without them
        // dnsmasq sits in its poll now and then, so its file can be read whole; one that
        // never does may be rewriting it at any read.
        bool polling;
        std::vector<std::string> calls;
        std::string dnsmasqAfter;
    } cases[] = {
        {"released", 0, true, true, {"nat-release-dhcp", "nat-restart-dhcp"}, edited},
        {"answered, still held: stop, edit, start",
         0,
         false,
         true,
         {"nat-release-dhcp", "nat-stop-dhcp", "nat-restart-dhcp"},
         edited},
        {"not released: stop, edit, start",
         3,
         false,
         true,
         {"nat-release-dhcp", "nat-stop-dhcp", "nat-restart-dhcp"},
         edited},
        {"never still for a read of its file: stop, edit, start", 0, true, false, kStopAndRestart,
         edited},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.Remove("/etc/rc.network.calls");
        root.Remove(kRequests);
        writeFile(kLog, log);
        writeFile(kDnsmasq, dnsmasq);
        root.SetRcStatus(c.status);
        // The script as the stub is, and on "nat-release-dhcp" dnsmasq's part when it releases.
        writeFile("/etc/dhcpd/released", c.dnsmasqReleases ? edited : dnsmasq);
        root.WriteFile(
            "/etc/rc.network",
            "#!/bin/sh\nhere=$(dirname \"$0\")\necho \"$*\" >> \"$here/rc.network.calls\"\n"
            "[ \"$1\" = nat-release-dhcp ] && cp \"$here/dhcpd/released\" "
            "\"$here/dhcpd/dhcpd.conf.leases\"\n"
            "exit \"$(cat \"$here/rc.network.status\" 2>/dev/null || echo 0)\"\n",
            0755);
        const std::string conf = "--conf-file=" + path("/var/lib/varo-dhcp/dnsmasq.conf");
        StartedProgram process(
            c.polling ? DnsmasqStandIn(conf)
                      : std::vector<std::string>{"sh", "-c", "sleep 30; :", "dnsmasq", conf});
        writeFile("/var/run/varo-dhcp/dnsmasq.pid", std::to_string(process.pid()) + "\n");
        const Json::Value answer = DeleteDevices(params);
        EXPECT_EQ(answer,
                  ParseJson(c.status == 0 ? R"({"success":true,"data":null})" : kNullError4300));
        EXPECT_EQ(root.RcCalls(), c.calls);
        EXPECT_EQ(readFile(kLog), t + " aa:bb:cc:dd:ee:02 192.168.1.2 b eth0\n");
        EXPECT_EQ(readFile(kDnsmasq), c.dnsmasqAfter);
        // Each request names the removal that wrote it: this process.
        const std::string owner = varo::dhcp::OwnRequestOwner();
        if (c.polling)
            EXPECT_EQ(readFile(kRequests),
                      "4 eth0 192.168.1.1 aa:bb:cc:dd:ee:01 01:aa:bb:cc:dd:ee:01 " + owner +
                          "\n6 eth1 2001:db8::5 00:01:00:01:aa 77 00:01:00:01:ff " + owner + "\n");
        else
            EXPECT_FALSE(exists(kRequests));
    }
}

// A removal killed after it took the devices out of the log and before their release was
// sent leaves dnsmasq holding the leases: the next call that takes the lease-log lock puts
// each device whose lease dnsmasq still holds back into the log and drops its request,
// unless the removal (the request's owner) still runs or the service script does (an
// orphaned release may be on its way). A lease dnsmasq no longer holds was released, and
// its request waits for the recorder's "del". The same goes for the records of the log's
// second name, left by a removal killed between its log write and its end; that name and
// the exported passes' copy go.
TEST_F(ClientListTest, TheNextCallUndoesARemovalThatWasKilledHalfWay) {
    constexpr char kRequests[] = "/var/run/varo-dhcp/releasing";
    constexpr char kPrevious[] = "/etc/dhcpd/.dhcpd-leases.log.previous";
    const std::string t = In(86400);
    const std::string other = t + " aa:bb:cc:dd:ee:02 192.168.1.2 b eth0\n";
    const std::string removed = t + " aa:bb:cc:dd:ee:01 192.168.1.1 a eth3\n";
    const std::string released = "4 eth0 192.168.1.9 aa:bb:cc:dd:ee:09 *";
    // The same pid with another start time: the process that wrote it is gone.
    const std::string gone = " owner=" + std::to_string(getpid()) + ".1";
    const std::string live = " " + varo::dhcp::OwnRequestOwner();
    const std::string request = "4 eth3 192.168.1.1 aa:bb:cc:dd:ee:01 01:aa:bb:cc:dd:ee:01";
    struct Case {
        const char* name;
        std::string requests;
        std::string previous;  // "" for none
        bool scriptRuns;
        bool undone;
        std::string requestsAfter;
    } cases[] = {
        {"owner gone", request + gone + "\n" + released + gone + "\n", "", false, true,
         released + gone + "\n"},
        {"no owner (an older writer's)", request + "\n", "", false, true, "<missing>"},
        {"owner still at work", request + live + "\n", "", false, false, request + live + "\n"},
        {"owner gone, its service script still runs", request + gone + "\n", "", true, false,
         request + gone + "\n"},
        {"killed before its requests, after its log write", "", other + removed, false, true,
         "<missing>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        root.MkDir("/var/run/varo-dhcp");
        writeFile(kLog, other);
        writeFile(kDnsmasq, t + " aa:bb:cc:dd:ee:01 192.168.1.1 a 01:aa:bb:cc:dd:ee:01\n" + t +
                                " aa:bb:cc:dd:ee:02 192.168.1.2 b *\n");
        root.Remove(kRequests);
        if (!c.requests.empty()) writeFile(kRequests, c.requests);
        root.Remove(kPrevious);
        // The log's second name also holds a device whose lease dnsmasq no longer has.
        if (!c.previous.empty())
            writeFile(kPrevious, c.previous + t + " aa:bb:cc:dd:ee:09 192.168.1.9  eth0\n");
        writeFile("/etc/dhcpd/dhcpd-leases.log.tmp", other);
        // A temporary of the log's atomic replace that a killed writer left 20 s ago.
        writeFile("/etc/dhcpd/.dhcpd-leases.log.Ab3xY9", other);
        const timespec old[2] = {{time(nullptr) - 20, 0}, {time(nullptr) - 20, 0}};
        ASSERT_EQ(
            ::utimensat(AT_FDCWD, path("/etc/dhcpd/.dhcpd-leases.log.Ab3xY9").c_str(), old, 0), 0);
        ServerOn();
        int scriptLock = -1;
        if (c.scriptRuns) {
            ASSERT_EQ(VLIBCFileLockByFile("/var/run/varo-dhcp/rc.lock", 1, &scriptLock), 1);
        }
        const Json::Value answer = ListV2(R"({"ifname": "all"})");
        if (scriptLock >= 0) VLIBCFileUnlockByFile(scriptLock);
        std::vector<std::string> listed;
        for (const Json::Value& entry : answer["data"]["clientList"]["ipv4"])
            listed.push_back(entry["clid"].asString() + " " + entry["hostname"].asString() + " " +
                             entry["ifname"].asString());
        std::vector<std::string> expected{"aa:bb:cc:dd:ee:02 b eth0"};
        if (c.undone) expected.insert(expected.begin(), "aa:bb:cc:dd:ee:01 a eth3");
        EXPECT_EQ(listed, expected) << answer;
        EXPECT_EQ(readFile(kRequests), c.requestsAfter);
        EXPECT_FALSE(exists(kPrevious));
        EXPECT_FALSE(exists("/etc/dhcpd/dhcpd-leases.log.tmp"));
        EXPECT_FALSE(exists("/etc/dhcpd/.dhcpd-leases.log.Ab3xY9"));
        if (c.undone) {
            EXPECT_THAT(logLines(), ::testing::ElementsAre(::testing::StartsWith(
                                        "dhcp_base:N Undid a device removal that did not finish")));
        } else {
            EXPECT_TRUE(logLines().empty());
        }
    }
}

// Runs in a child: a removal whose write of dnsmasq's lease file exceeds the file-size
// limit (as on a full disk) fails, and the lease log it had already written is put back.
int DeleteDevicesUnderFileSizeLimit(rlim_t bytes) {
    FileSizeLimit limit(bytes);
    ClearLog();
    const bool answered =
        DeleteDevices(R"({"ipv4":["aa:bb:cc:dd:ee:01"]})") == ParseJson(kNullError4300);
    const std::vector<std::string> expected = {
        "dhcp_lease:N Failed to remove a particular interface leases from "
        "/etc/dhcpd/dhcpd.conf.leases"};
    return answered && LogLines() == expected ? 0 : 1;
}

TEST_F(ClientListTest, DeleteDevicesThatCannotWriteDnsmasqsLeaseFileLeavesBothFiles) {
    const std::string t = In(86400);
    const std::string log = t + " aa:bb:cc:dd:ee:01 192.168.1.1 a eth0\n" + t +
                            " aa:bb:cc:dd:ee:02 192.168.1.2 b eth0\n";
    // dnsmasq's file holds more leases than the log, so its rewrite alone passes the limit.
    std::string dnsmasq = t + " aa:bb:cc:dd:ee:01 192.168.1.1 a *\n";
    for (int i = 0; i < 40; ++i)
        dnsmasq += t + " aa:bb:cc:dd:ff:" + (i < 10 ? "0" : "") + std::to_string(i) +
                   " 192.168.2." + std::to_string(i + 1) + " other *\n";
    ASSERT_GT(dnsmasq.size(), 1024u);
    writeFile(kLog, log);
    writeFile(kDnsmasq, dnsmasq);
    EXPECT_EXIT(_exit(DeleteDevicesUnderFileSizeLimit(1024)), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(kLog), log);
    EXPECT_EQ(readFile(kDnsmasq), dnsmasq);
    EXPECT_EQ(root.RcCalls(), kStopAndRestart);  // dnsmasq serves again
    const std::vector<std::string> left = DirEntries(path("/etc/dhcpd"));
    EXPECT_EQ(left, (std::vector<std::string>{"dhcpd-leases.log", "dhcpd.conf.leases"}));
}

// Forks a child that holds the lease-log lock until killed; returns its pid.
pid_t HoldLeaseLockInChild() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        int fd = -1;
        const char ok = VLIBCFileLockByFile(kLock, 1, &fd) == 1 ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char ok = '0';
    if (read(ready[0], &ok, 1) != 1) ok = '0';
    close(ready[0]);
    close(ready[1]);
    return ok == '1' ? pid : -1;
}

// Both methods give up after ten one-second tries when another process holds the lock.
TEST_F(ClientListTest, LockHeldElsewhereFailsListAndDeleteAfterTenTries) {
    ServerOn();
    writeFile(kDnsmasq, "");
    const std::string log = In(86400) + " aa:bb:cc:dd:ee:01 192.168.1.1 h eth0\n";
    writeFile(kLog, log);
    const pid_t holder = HoldLeaseLockInChild();
    ASSERT_GT(holder, 0);

    const pid_t remover = fork();
    if (remover == 0) {
        const bool failed =
            DeleteDevices(R"({"ipv4":["aa:bb:cc:dd:ee:01"]})") == ParseJson(kNullError4300);
        _exit(failed && LogLines() == std::vector<std::string>{"dhcp_base:N get filelock failed"}
                  ? 0
                  : 1);
    }
    const auto start = std::chrono::steady_clock::now();
    const Json::Value answer = ListV1(R"({"ifname":"all"})");
    const auto waited = std::chrono::steady_clock::now() - start;
    int status = -1;
    waitpid(remover, &status, 0);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_EQ(
        answer,
        ParseJson(
            R"({"success":false,"error":{"code":4300,"data":{"desc":"get filelock failed"}}})"));
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_EQ(logLines(), std::vector<std::string>{"dhcp_base:N get filelock failed"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "delete_devices in the child";
    EXPECT_EQ(readFile(kLog), log);
    EXPECT_TRUE(root.RcCalls().empty());
}

bool WellFormedLog(const std::string& content) {
    if (content.empty() || content.back() != '\n') return false;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        int blanks = 0;
        for (char ch : line) blanks += ch == ' ';
        if (blanks != 4) return false;
    }
    return true;
}

// A list and device removals from two processes at once: every removal sticks, no other
// record is lost, and the log stays whole.
TEST_F(ClientListTest, ListAndDeleteDevicesRaceFromTwoProcesses) {
    ServerOn();
    const std::string t = In(86400);
    std::string log, dnsmasq;
    std::vector<std::string> victims;
    for (int i = 0; i < 3000; ++i) {
        char mac[18];
        snprintf(mac, sizeof(mac), "02:00:00:00:%02x:%02x", i / 256, i % 256);
        const std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        log += t + " " + mac + " " + ip + " host" + std::to_string(i) + " eth0\n";
        dnsmasq += t + " " + mac + " " + ip + " host" + std::to_string(i) + " *\n";
        if (i % 300 == 7) victims.push_back(mac);
    }
    writeFile(kLog, log);
    writeFile(kDnsmasq, dnsmasq);

    const pid_t remover = fork();
    if (remover == 0) {
        bool ok = true;
        for (const std::string& mac : victims) {
            ok = ok && DeleteDevices(R"({"ipv4":[")" + mac + R"("]})") == ParseJson(kSuccessNull);
            usleep(50000);  // a client between two requests
        }
        _exit(ok ? 0 : 1);
    }
    int lists = 0, listFailures = 0, status = -1;
    while (waitpid(remover, &status, WNOHANG) == 0) {
        const auto start = std::chrono::steady_clock::now();
        const Json::Value answer = ListV1(R"({"ifname":"all"})");
        ++lists;
        if (!answer["success"].asBool()) ++listFailures;
        // Both sides try the lock every 10 ms, up to 1,000 times: leave it free at least as
        // long again as the list held it, as two clients do, however slow the machine runs it.
        const auto held = std::chrono::steady_clock::now() - start;
        std::this_thread::sleep_for(
            std::max<std::chrono::steady_clock::duration>(2 * held, std::chrono::milliseconds(20)));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "every delete_devices answered success";
    EXPECT_GT(lists, 0);
    EXPECT_EQ(listFailures, 0);

    const Json::Value final = ListV1(R"({"ifname":"all"})");
    const std::string after = readFile(kLog);
    EXPECT_TRUE(WellFormedLog(after));
    std::set<std::string> listed;
    for (const Json::Value& e : final["data"]["clientList"]) listed.insert(e["mac"].asString());
    EXPECT_EQ(listed.size(), 3000 - victims.size());
    for (const std::string& mac : victims) {
        EXPECT_EQ(listed.count(mac), 0u) << mac;
        EXPECT_EQ(after.find(mac), std::string::npos) << mac;
        EXPECT_EQ(readFile(kDnsmasq).find(mac), std::string::npos) << mac;
    }
}

// Runs `varo-webapi call --root ROOT ARGS...`; returns its standard output and exit status.
std::pair<std::string, int> CallHost(const std::string& rootDir,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BuiltProgram("varo-webapi"), "call", "--root", rootDir};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun run = RunProgram(argv);
    return {run.out, run.status};
}

TEST_F(ClientListTest, ThroughHostProgram) {
    ServerOn();
    const std::string t = In(86400 + 30);
    writeFile(kStatic, "dhcp-host=02:00:00:aa:bb:02,nas,192.168.1.2,86400\n");
    writeFile(kLog, t + " 02:00:00:aa:bb:01 192.168.1.10 laptop eth0\n" + t +
                        " 02:00:00:aa:bb:02 192.168.1.2 nas eth0\n" + t +
                        " 00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:03 fd00::30 printer eth1\n");
    // dnsmasq's own format: IPv4 lines, the server's DUID, then IPv6 lines.
    const std::string dLaptop = t + " 02:00:00:aa:bb:01 192.168.1.10 laptop 01:02:00:00:aa:bb:01\n";
    const std::string dNas = t + " 02:00:00:aa:bb:02 192.168.1.2 nas *\n";
    const std::string dPrinter =
        t + " 3054 fd00::30 printer 00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:03\n";
    writeFile(kDnsmasq,
              dLaptop + dNas + "duid 00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:ff\n" + dPrinter);
    const std::string api = "VARO.Core.Network.DHCPServer.ClientList";

    auto [v1, v1Status] = CallHost(root.dir(), {api, "1", "list", R"({"ifname":"all"})"});
    EXPECT_EQ(v1Status, 0);
    EXPECT_EQ(ParseJson(v1), ParseJson(R"({"success":true,"data":{"clientList":[
        {"mac":"02:00:00:aa:bb:01","ip":"192.168.1.10","hostname":"laptop","ifname":"eth0","expire":"1,0,0"},
        {"mac":"02:00:00:aa:bb:02","ip":"192.168.1.2","hostname":"nas","ifname":"eth0","expire":"unlimited"}]}})"));

    auto [v2, v2Status] = CallHost(root.dir(), {api, "2", "list", R"({"ifname":"eth1"})"});
    EXPECT_EQ(v2Status, 0);
    EXPECT_EQ(ParseJson(v2), ParseJson(R"({"success":true,"data":{"clientList":{"ipv4":[],"ipv6":[
        {"clid":"00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:03","ip":"fd00::30","hostname":"printer","expire":"1,0,0"}]}}})"));

    auto [del, delStatus] = CallHost(
        root.dir(),
        {api, "1", "delete_devices",
         R"({"ipv4":["02:00:00:aa:bb:01"],"ipv6":["00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:03"]})"});
    EXPECT_EQ(delStatus, 0);
    EXPECT_EQ(ParseJson(del), ParseJson(kSuccessNull));
    EXPECT_EQ(readFile(kLog), t + " 02:00:00:aa:bb:02 192.168.1.2 nas eth0\n");
    EXPECT_EQ(readFile(kDnsmasq), dNas + "duid 00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:ff\n");
    EXPECT_EQ(root.RcCalls(), kStopAndRestart);
}

}  // namespace
}  // namespace varo::test
