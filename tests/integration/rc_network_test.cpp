// The service script (system/rc.network) in check mode, installed into a test root with
// system/install-root.sh and run against the real `dnsmasq --test`: which fragments it
// assembles and how, the lease limit and port line it adds, and that a configuration that
// fails the check is refused while the last one that passed stays.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <varodhcp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"
#include "server_conf_builder.h"

namespace {

using varo::test::BuiltProgram;
using varo::test::InstallRoot;
using varo::test::MakeServerConf;
using varo::test::ProgramRun;
using varo::test::RootTest;
using varo::test::RunProgram;
using varo::test::ServerConfFields;

constexpr char kActive[] = "/var/lib/varo-dhcp/dnsmasq.conf";
// What a running dnsmasq re-reads on SIGHUP: the dhcp-host lines and the WPAD options.
constexpr char kHosts[] = "/var/lib/varo-dhcp/dnsmasq.hosts";
constexpr char kOpts[] = "/var/lib/varo-dhcp/dnsmasq.opts";

class RcNetworkTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        // A bin directory with the lease recorder and the release program only: no
        // dhcp-apply, so the fragments are exactly those a test writes.
        bin = root.dir() + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        for (const char* program : {"lease-recorder", "lease-release"})
            ASSERT_EQ(symlink(BuiltProgram(program).c_str(), (bin + "/" + program).c_str()), 0);
        Install({"--dns-port", "0"});
        writeFile("/etc/dhcpd/dhcpd.info", "enable=\"yes\"\n");
    }

    void Install(std::vector<std::string> options) {
        options.insert(options.begin(), {"--mode", "check"});
        const ProgramRun r = InstallRoot(root.dir(), bin, options);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Runs the installed script; its standard output must stay empty whatever happens,
    // since the module runs it inside programs whose standard output is their answer.
    ProgramRun Restart() const {
        ProgramRun r = RunProgram({root.dir() + "/etc/rc.network", "nat-restart-dhcp"});
        EXPECT_EQ(r.out, "");
        return r;
    }

    // A fragment and its flag file, as the per-interface writer makes them.
    void Fragment(const char* name, const std::string& content, const char* enable) {
        writeFile(std::string("/etc/dhcpd/") + name + ".conf", content);
        if (enable)
            writeFile(std::string("/etc/dhcpd/") + name + ".info",
                      std::string("enable=\"") + enable + "\"\n");
    }

    std::string header(int leaseMax, const char* port = "port=0\n") const {
        return "# Assembled by /etc/rc.network nat-restart-dhcp from the fragments switched "
               "on.\n# interfaces: 1\ndhcp-leasefile=" +
               root.dir() + "/etc/dhcpd/dhcpd.conf.leases\ndhcp-script=" + bin +
               "/lease-recorder\ndhcp-lease-max=" + std::to_string(leaseMax) + "\n" + port +
               "dhcp-hostsfile=" + root.dir() + kHosts + "\ndhcp-optsfile=" + root.dir() + kOpts +
               "\n";
    }

    // Whatever a serve-mode test started is stopped with the script's own stop.
    void TearDown() override {
        if (exists("/var/run/varo-dhcp/dnsmasq.pid"))
            RunProgram({root.dir() + "/etc/rc.network", "nat-stop-dhcp"});
    }

    // Lays out a serve-mode root whose dnsmasq is a stand-in that passes every check and,
    // when started, appends a line to the starts file and leaves a daemon with its command
    // line after the interpreter's (as a dnsmasq that is a script has) that sleeps in poll,
    // as dnsmasq between requests, and ends on SIGTERM, its pid in the pid file. On SIGHUP
    // it logs, as dnsmasq does, that it read its hosts and options files (to the file
    // --log-facility names, when one does).
    void InstallServeWithStandIn(std::vector<std::string> options = {}) {
        const std::string fake = root.dir() + "/stand-in-dnsmasq";
        {
            std::ofstream(fake) << R"(#!/bin/sh
case "$1" in --test) exit 0 ;; esac
daemon='
import os, select, signal, sys
def opt(key): return [a[len(key):] for a in sys.argv if a.startswith(key)]
def reread(*_):
    state = os.path.dirname(opt("--conf-file=")[0])
    for log in opt("--log-facility="):
        with open(log, "a") as f:
            for name in ("hosts", "opts"):
                f.write("dnsmasq-dhcp[%d]: read %s/dnsmasq.%s\n" % (os.getpid(), state, name))
signal.signal(signal.SIGHUP, reread)
while True: select.poll().poll(-1)
'
pidfile=
for a in "$@"; do case "$a" in --pid-file=*) pidfile=${a#--pid-file=} ;; esac; done
echo start >>)" << StartsFile() << R"(
/usr/bin/python3 -c "$daemon" "$0" "$@" </dev/null >/dev/null 2>&1 &
echo $! >"$pidfile"
)";
        }
        ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
        options.insert(options.end(), {"--mode", "serve", "--dns-port", "0", "--dnsmasq", fake});
        Install(options);
    }
    std::string StartsFile() const { return root.dir() + "/dnsmasq.starts"; }
    size_t Starts() const {
        return varo::test::TextLines(varo::test::ReadRealFile(StartsFile())).size();
    }
    // The pid in the pid file, when that process runs (a zombie's command line is empty).
    pid_t RunningDnsmasq() const {
        const std::string text = readFile("/var/run/varo-dhcp/dnsmasq.pid");
        const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
        if (pid <= 0) return 0;
        return varo::test::ReadRealFile("/proc/" + std::to_string(pid) + "/cmdline")
                           .find("--conf-file=") != std::string::npos
                   ? pid
                   : 0;
    }

    std::string bin;
};

DhcpServerConf MakeConf(const char* ifname, const char* tag, const char* start, const char* end,
                        const char* domain = "") {
    ServerConfFields f;
    f.ifname = ifname;
    f.tag = tag;
    f.startIp = start;
    f.endIp = end;
    f.dns1 = "192.168.1.1";
    f.domain = domain;
    return MakeServerConf(f);
}

// The module's own writers make the fragments; only those switched on, and every WPAD
// fragment, are assembled, and dnsmasq accepts the result. The dhcp-host lines (the
// reservations, the blocked devices) and the WPAD options go to the files dnsmasq re-reads;
// of the static placeholder nothing else is kept.
TEST_F(RcNetworkTest, AssemblesTheFragmentsSwitchedOn) {
    const DhcpServerConf on =
        MakeConf("eth0", "eth00", "192.168.1.100", "192.168.1.199", "home.lan");
    ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&on, 1), 1);
    DhcpServerConf off = MakeConf("eth1", "eth10", "192.168.2.100", "192.168.2.199");
    ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&off, 1), 1);
    ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&off, 0), 1);    // fragment stays, flag says no
    Fragment("dhcpd-eth2-eth20", "interface=eth2\n", nullptr);  // no flag file at all
    ASSERT_TRUE(varo::dhcp::StaticFileManager::Save(
        {{"02:00:00:aa:bb:cc", "192.168.1.20", "laptop"},
         {"00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc", "fd00::20", "printer"}}));
    writeFile("/etc/dhcpd/wpad-eth0.conf", "dhcp-option=tag:eth00,252,http://wpad.lan/wpad.dat\n");
    writeFile("/etc/dhcpd/blocked-hosts.conf", "dhcp-host=02:00:00:00:00:66,ignore\n");

    const ProgramRun r = Restart();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(kActive),
              header(1000) +
                  "# from /etc/dhcpd/dhcpd-eth0-eth00.conf\n"
                  "interface=eth0\n"
                  "dhcp-range=set:eth00,192.168.1.100,192.168.1.199,255.255.255.0,86400\n"
                  "dhcp-option=tag:eth00,option:router,192.168.1.1\n"
                  "dhcp-option=tag:eth00,option:domain-search,home.lan\n"
                  "dhcp-option=tag:eth00,option:domain-name,home.lan\n"
                  "domain=home.lan\n"
                  "dhcp-option=tag:eth00,option:dns-server,192.168.1.1\n");
    EXPECT_EQ(readFile(kHosts),
              "02:00:00:aa:bb:cc,laptop,192.168.1.20,86400\n"
              "id:00:01:00:01:2a:3b:4c:5d:02:00:00:aa:bb:cc,printer,[fd00::20],86400\n"
              "02:00:00:00:00:66,ignore\n");
    EXPECT_EQ(readFile(kOpts), "tag:eth00,252,http://wpad.lan/wpad.dat\n");
}

// The ranges alone: a reservation's address is one of a range's or outside every range,
// where dnsmasq serves it anyway, and counting them would change the base at every
// reservation change.
TEST_F(RcNetworkTest, LeaseLimitCoversTheRanges) {
    struct Case {
        const char* name;
        const char* fragment;
        int leaseMax;
    } cases[] = {
        {"small range: dnsmasq's default stays",
         "interface=eth0\ndhcp-range=set:eth00,192.168.1.100,192.168.1.199,255.255.255.0,600\n",
         1000},
        {"a /16 range and two reservations, which do not count",
         "interface=eth0\ndhcp-range=set:eth00,10.1.0.1,10.1.255.254,255.255.0.0,600\n"
         "dhcp-host=02:00:00:00:00:01,10.1.0.1\ndhcp-host=02:00:00:00:00:02,10.1.0.2\n",
         65534},
        {"IPv6 range within the last 32 bits",
         "interface=eth0\ndhcp-range=set:eth0v6,2001:db8::1:0,2001:db8::2:ffff,64,3600\n", 131072},
        {"IPv6 constructor range, RA-only range",
         "interface=eth0\ndhcp-range=set:eth0v6,::10,::ffff,constructor:eth0,64,3600\n"
         "dhcp-range=::,constructor:eth0,ra-only\n",
         65520},
        {"IPv6 range wider than 32 bits: the largest limit",
         "interface=eth0\ndhcp-range=set:eth0v6,2001:db8::1:0:0,2001:db8::2:0:0,64,3600\n",
         2147483647},
        {"two ranges add up",
         "interface=eth0\ndhcp-range=set:eth00,10.2.0.1,10.2.3.232,255.255.0.0,600\n"
         "dhcp-range=set:eth01,10.3.0.1,10.3.0.200,255.255.0.0,600\n",
         1000 + 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fragment("dhcpd-eth0-eth00", c.fragment, "yes");
        const ProgramRun r = Restart();
        ASSERT_EQ(r.status, 0) << r.err;
        std::string base;
        for (const std::string& line : varo::test::TextLines(c.fragment))
            if (line.rfind("dhcp-host=", 0) != 0) base += line + "\n";
        EXPECT_EQ(readFile(kActive),
                  header(c.leaseMax) + "# from /etc/dhcpd/dhcpd-eth0-eth00.conf\n" + base);
    }
}

// dnsmasq refuses a repeated port= line: the DNS placeholder's port=0 wins over the root's.
TEST_F(RcNetworkTest, AtMostOnePortLine) {
    struct Case {
        const char* name;
        std::vector<std::string> installOptions;
        bool dnsPlaceholder;
        const char* portLines;
    } cases[] = {
        {"root's DNS port", {"--dns-port", "0"}, false, "port=0\n"},
        {"dnsmasq's own DNS", {}, false, ""},
        {"placeholder's port only", {"--dns-port", "5353"}, true, "port=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install(c.installOptions);
        Fragment("dhcpd-eth0-eth00", "interface=eth0\n", "yes");
        if (c.dnsPlaceholder) Fragment("dhcpd-dns-dns", "port=0\ninterface=dns\n", "yes");
        const ProgramRun r = Restart();
        ASSERT_EQ(r.status, 0) << r.err;
        std::string ports;
        for (const std::string& line : varo::test::TextLines(readFile(kActive)))
            if (line.rfind("port=", 0) == 0) ports += line + "\n";
        EXPECT_EQ(ports, c.portLines);
    }
}

// DHCP_NO_PING=yes (install-root.sh --no-ping yes) adds no-ping, which dnsmasq's check
// accepts; unset or "no" keeps dnsmasq's ping; any other value is refused.
TEST_F(RcNetworkTest, NoPingSetting) {
    struct Case {
        const char* name;
        std::vector<std::string> installOptions;
        bool noPing;
    } cases[] = {
        {"default", {"--dns-port", "0"}, false},
        {"yes", {"--dns-port", "0", "--no-ping", "yes"}, true},
        {"no", {"--dns-port", "0", "--no-ping", "no"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install(c.installOptions);
        Fragment("dhcpd-eth0-eth00", "interface=eth0\n", "yes");
        const ProgramRun r = Restart();
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = varo::test::TextLines(readFile(kActive));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "no-ping"), c.noPing ? 1 : 0);
    }
    EXPECT_NE(InstallRoot(root.dir(), bin, {"--no-ping", "maybe"}).status, 0);
    writeFile("/etc/rc.network.conf", "VARO_BIN=" + bin + "\nDHCP_MODE=check\nDHCP_NO_PING=1\n");
    const ProgramRun r = Restart();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("DHCP_NO_PING must be yes or no, not '1'"), std::string::npos) << r.err;
}

// The script's lock is its owner's alone, also where an older script left it open to all: an
// account that could open it could hold up every change and removal.
TEST_F(RcNetworkTest, TheScriptsLockIsItsOwnersAlone) {
    Install({"--dns-port", "0"});
    Fragment("dhcpd-eth0-eth00", "interface=eth0\n", "yes");
    const std::string lock = root.dir() + "/var/run/varo-dhcp/rc.lock";
    for (const bool left : {false, true}) {
        SCOPED_TRACE(left ? "left open by an older script" : "made anew");
        unlink(lock.c_str());
        if (left) {
            writeFile("/var/run/varo-dhcp/rc.lock", "");
            ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
        }
        const ProgramRun r = Restart();
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// DHCP_STOP_WAIT_MS (install-root.sh --stop-wait-per-lease) is a number of milliseconds
// from 1 to 1000; anything else is refused before any work.
TEST_F(RcNetworkTest, StopWaitSettingIsChecked) {
    Fragment("dhcpd-eth0-eth00", "interface=eth0\n", "yes");
    for (const char* value : {"1", "1000"}) {
        SCOPED_TRACE(value);
        Install({"--dns-port", "0", "--stop-wait-per-lease", value});
        EXPECT_NE(readFile("/etc/rc.network.conf").find(std::string("DHCP_STOP_WAIT_MS=") + value),
                  std::string::npos);
        const ProgramRun r = Restart();
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_NE(InstallRoot(root.dir(), bin, {"--stop-wait-per-lease", "8ms"}).status, 0);
    for (const char* value : {"0", "1001", "08", "-1"}) {
        SCOPED_TRACE(value);
        writeFile("/etc/rc.network.conf",
                  "VARO_BIN=" + bin + "\nDHCP_MODE=check\nDHCP_STOP_WAIT_MS=" + value + "\n");
        const ProgramRun r = Restart();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("DHCP_STOP_WAIT_MS must be a number of milliseconds from 1 to 1000, "
                             "not '" +
                             std::string(value) + "'"),
                  std::string::npos)
            << r.err;
    }
}

// Lines that would point dnsmasq at other files or programs belong to the script alone.
TEST_F(RcNetworkTest, DropsLinesThatAreNotFragmentSettings) {
    Fragment("dhcpd-eth0-eth00",
             "interface=eth0\ndhcp-script=/bin/sh\nconf-file=/etc/shadow\n"
             "dhcp-leasefile=/tmp/x\n# a comment\n\ndhcp-range=set:eth00,10.0.0.1,10.0.0.9,600\n",
             "yes");
    const ProgramRun r = Restart();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "rc.network: dropped from /etc/dhcpd/dhcpd-eth0-eth00.conf: dhcp-script=/bin/sh\n"
              "rc.network: dropped from /etc/dhcpd/dhcpd-eth0-eth00.conf: conf-file=/etc/shadow\n"
              "rc.network: dropped from /etc/dhcpd/dhcpd-eth0-eth00.conf: dhcp-leasefile=/tmp/x\n");
    EXPECT_EQ(readFile(kActive), header(1000) +
                                     "# from /etc/dhcpd/dhcpd-eth0-eth00.conf\n"
                                     "interface=eth0\n"
                                     "dhcp-range=set:eth00,10.0.0.1,10.0.0.9,600\n");
}

// dnsmasq reads its configuration in pieces of 1024 bytes, so what lies past the first piece
// of a longer line would reach it as a directive of its own: such a line never passes,
// whatever kind it starts as. Without the drop, the padded dhcp-range here makes
// `dnsmasq --test` refuse the configuration, and the padded enable-tftp would be served.
TEST_F(RcNetworkTest, DropsLinesLongerThanDnsmasqReadsAsOne) {
    auto padded = [](const std::string& start, size_t to, const std::string& end) {
        return start + std::string(to - start.size(), ' ') + end;
    };
    const std::string longest = padded("log-dhcp", 1023, "");
    const std::string range = padded("domain=lan", 1024, "dhcp-range=bogus");
    const std::string tftp =
        padded("dhcp-option=tag:eth00,option:domain-name,lan", 1100, "enable-tftp");
    Fragment("dhcpd-eth0-eth00",
             "interface=eth0\n" + longest + "\n" + range + "\n" + tftp + "\n" + "log-dhcp\n",
             "yes");
    const ProgramRun r = Restart();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "rc.network: dropped from /etc/dhcpd/dhcpd-eth0-eth00.conf: a line of 1040 bytes "
              "(dnsmasq reads at most 1023 as one line)\n"
              "rc.network: dropped from /etc/dhcpd/dhcpd-eth0-eth00.conf: a line of 1111 bytes "
              "(dnsmasq reads at most 1023 as one line)\n");
    EXPECT_EQ(readFile(kActive), header(1000) +
                                     "# from /etc/dhcpd/dhcpd-eth0-eth00.conf\n"
                                     "interface=eth0\n" +
                                     longest + "\nlog-dhcp\n");
}

// A fragment beyond the bound is refused by name before anything is checked or installed,
// and a write that fails part-way leaves no partial file holding the space.
TEST_F(RcNetworkTest, RefusesAFragmentBeyondTheBoundAndLeavesNoPartialFile) {
    Fragment("dhcpd-eth0-eth00", "interface=eth0\n", "yes");
    ASSERT_EQ(Restart().status, 0);
    const std::string passed = readFile(kActive);
    const std::string refusal =
        "rc.network: refused the new DHCP configuration: /etc/dhcpd/dhcpd-static-static.conf "
        "holds more than 100000 lines or 16777216 bytes; kept the last configuration that "
        "passed\n";
    const struct {
        const char* name;
        size_t lines;
        size_t lineBytes;
        bool refused;
    } cases[] = {
        {"100000 lines", 100000, 9, false},
        {"100001 lines", 100001, 9, true},
        {"more than 16 MiB", 16385, 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string big;
        big.reserve(c.lines * c.lineBytes);
        const std::string line = std::string("log-dhcp") + std::string(c.lineBytes - 9, ' ') + "\n";
        for (size_t i = 0; i < c.lines; ++i) big += line;
        Fragment("dhcpd-static-static", big, "yes");
        const std::string before = readFile(kActive);
        const ProgramRun r = Restart();
        EXPECT_EQ(r.status, c.refused ? 1 : 0) << r.err;
        EXPECT_EQ(r.err, c.refused ? refusal : "");
        if (c.refused) {
            EXPECT_TRUE(readFile(kActive) == before);
        }
        EXPECT_FALSE(exists("/var/lib/varo-dhcp/dnsmasq.conf.new"));
    }
    root.Remove("/etc/dhcpd/dhcpd-static-static.conf");
    ASSERT_EQ(Restart().status, 0);
    ASSERT_EQ(readFile(kActive), passed);

    // Files of at most one 512-byte block: the assembled file cannot be written whole.
    Fragment("dhcpd-eth1-eth10",
             "interface=eth1\nlog-dhcp" + std::string(600, ' ') + "\n" +
                 "dhcp-range=set:eth10,10.1.0.1,10.1.0.9,600\n",
             "yes");
    const ProgramRun r = RunProgram({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" $1",
                                     root.dir() + "/etc/rc.network", "nat-restart-dhcp"});
    EXPECT_EQ(r.status, 1);
    // awk says why first, in words of its own.
    EXPECT_THAT(r.err, testing::EndsWith("\nrc.network: cannot write " + root.dir() +
                                         "/var/lib/varo-dhcp/dnsmasq.conf.new\n"));
    EXPECT_EQ(readFile(kActive), passed);
    EXPECT_FALSE(exists("/var/lib/varo-dhcp/dnsmasq.conf.new"));
}

TEST_F(RcNetworkTest, RefusesAConfigurationThatFailsTheCheckAndKeepsTheLastOne) {
    Fragment("dhcpd-eth0-eth00", "interface=eth0\ndhcp-range=set:eth00,10.0.0.1,10.0.0.9,600\n",
             "yes");
    ASSERT_EQ(Restart().status, 0);
    const std::string passed = readFile(kActive);

    // A negative lease time, as a 32-bit overflow would write it.
    Fragment("dhcpd-eth1-eth10", "interface=eth1\ndhcp-range=set:eth10,10.1.0.1,10.1.0.9,-1\n",
             "yes");
    const ProgramRun r = Restart();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "rc.network: refused the new DHCP configuration: dnsmasq: bad dhcp-range at line "
              "12 of the assembled configuration [from /etc/dhcpd/dhcpd-eth1-eth10.conf "
              "(dhcp-range=set:eth10,10.1.0.1,10.1.0.9,-1)]; kept the last configuration that "
              "passed\n");
    EXPECT_EQ(readFile(kActive), passed);

    // Switching the faulty fragment off makes the next restart pass again.
    writeFile("/etc/dhcpd/dhcpd-eth1-eth10.info", "enable=\"no\"\n");
    EXPECT_EQ(Restart().status, 0);
    EXPECT_EQ(readFile(kActive), passed);

    // A faulty line of a file dnsmasq re-reads, which its check would pass unread (it opens
    // no dhcp-hostsfile or dhcp-optsfile): checked in the whole configuration, refused, and
    // neither file replaced.
    Fragment("dhcpd-static-static", "dhcp-host=02:00:00:00:00:01,10.0.0.5\n", "yes");
    writeFile("/etc/dhcpd/wpad-eth0.conf", "dhcp-option=tag:eth00,252,http://wpad.lan/a.dat\n");
    ASSERT_EQ(Restart().status, 0);
    const std::string base = readFile(kActive), hosts = readFile(kHosts), opts = readFile(kOpts);
    const struct {
        const char* name;
        const char* fragment;
        const char* content;
        const char* reason;
    } watched[] = {
        {"a reservation", "/etc/dhcpd/dhcpd-static-static.conf",
         "dhcp-host=02:00:00:00:00:01,bad_name!\n", "bad DHCP host name at line 11"},
        {"a WPAD option", "/etc/dhcpd/wpad-eth0.conf", "dhcp-option=tag:eth00,252x,http://a\n",
         "bad dhcp-option at line 13"},
    };
    for (const auto& c : watched) {
        SCOPED_TRACE(c.name);
        const std::string good = readFile(c.fragment);
        writeFile(c.fragment, c.content);
        const ProgramRun refused = Restart();
        EXPECT_EQ(refused.status, 1);
        EXPECT_THAT(refused.err, testing::HasSubstr(std::string(c.reason) +
                                                    " of the assembled configuration [from " +
                                                    c.fragment))
            << refused.err;
        EXPECT_EQ(readFile(kActive), base);
        EXPECT_EQ(readFile(kHosts), hosts);
        EXPECT_EQ(readFile(kOpts), opts);
        for (const char* left : {kHosts, kOpts})
            EXPECT_FALSE(exists(std::string(left) + ".new"));
        writeFile(c.fragment, good);
    }
}

TEST_F(RcNetworkTest, ServerSwitchedOffAssemblesNothing) {
    writeFile("/etc/dhcpd/dhcpd.info", "enable=\"no\"\n");
    Fragment("dhcpd-eth0-eth00", "interface=eth0\n", "yes");
    const ProgramRun r = Restart();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "rc.network: the DHCP server is switched off (/etc/dhcpd/dhcpd.info); nothing to "
              "serve\n");
    EXPECT_FALSE(exists(kActive));
}

// dhcp-apply turns the stored server configuration into fragments before they are read.
TEST_F(RcNetworkTest, RunsDhcpApplyFirstAndStopsWhenItFails) {
    struct Case {
        const char* name;
        int exitStatus;
        int status;
        const char* err;
    } cases[] = {
        {"applied", 0, 0, ""},
        {"apply failed", 3, 1,
         "rc.network: refused the new DHCP configuration: dhcp-apply failed; kept the last "
         "configuration that passed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.Remove(kActive);
        root.WriteFile(
            "/bin/dhcp-apply",
            "#!/bin/sh\n"
            "printf 'interface=eth5\\n' > \"$VARO_SYSROOT/etc/dhcpd/dhcpd-eth5-eth50.conf\"\n"
            "printf 'enable=\"yes\"\\n' > \"$VARO_SYSROOT/etc/dhcpd/dhcpd-eth5-eth50.info\"\n"
            "exit " +
                std::to_string(c.exitStatus) + "\n",
            0755);
        const ProgramRun r = Restart();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(exists(kActive), c.status == 0);
        if (c.status == 0) {
            EXPECT_NE(readFile(kActive).find("# from /etc/dhcpd/dhcpd-eth5-eth50.conf\n"
                                             "interface=eth5\n"),
                      std::string::npos);
        }
    }
}

// The assembly program on its own (system/rc.network-assemble.awk, run as the script runs
// it): fragments in, assembled text and notes out, with bounds small enough to reach.
class AssemblyTest : public varo::test::RootTest {
protected:
    struct Settings {
        const char* dnsport = "";
        const char* noping = "";
        int maxlines = 100;
        int maxbytes = 4096;
        int maxline = 80;
    };
    // `fragments`: system path and content of each, assembled in this order.
    ProgramRun Assemble(const std::vector<std::pair<std::string, std::string>>& fragments,
                        const Settings& settings) const {
        std::vector<std::string> args = {
            "awk",
            "-f",
            varo::test::SourceDir() + "/system/rc.network-assemble.awk",
            "-v",
            "root=" + root.dir(),
            "-v",
            "leasefile=/L",
            "-v",
            "script=/S",
            "-v",
            std::string("dnsport=") + settings.dnsport,
            "-v",
            std::string("noping=") + settings.noping,
            "-v",
            "maxlines=" + std::to_string(settings.maxlines),
            "-v",
            "maxbytes=" + std::to_string(settings.maxbytes),
            "-v",
            "maxline=" + std::to_string(settings.maxline),
            "-v",
            "hostsfile=/H",
            "-v",
            "optsfile=/O",
            "-v",
            "baseout=" + path("/base"),
            "-v",
            "hostsout=" + path("/hosts"),
            "-v",
            "optsout=" + path("/opts")};
        for (const auto& [name, content] : fragments) {
            writeFile(name, content);
            args.push_back(path(name));
        }
        args.push_back("/dev/null");
        return RunProgram(args, {"LC_ALL=C"});
    }
};

std::string AssembledHeader(int interfaces, int leaseMax, const std::string& extra = "") {
    return "# Assembled by /etc/rc.network nat-restart-dhcp from the fragments switched on.\n"
           "# interfaces: " +
           std::to_string(interfaces) +
           "\ndhcp-leasefile=/L\ndhcp-script=/S\ndhcp-lease-max=" + std::to_string(leaseMax) +
           "\n" + extra;
}

TEST_F(AssemblyTest, FragmentsInAssembledTextOut) {
    const std::string eth0 = "/etc/dhcpd/dhcpd-eth0-eth00.conf";
    const std::string eth1 = "/etc/dhcpd/dhcpd-eth1-eth10.conf";
    const std::string placeholder = "/etc/dhcpd/dhcpd-static-static.conf";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fragments;
        Settings settings;
        std::string out;
        std::string err;
    } cases[] = {
        {"nothing switched on", {}, {}, AssembledHeader(0, 1000), ""},
        {"the root's port and no-ping",
         {{eth0, "interface=eth0\n"}},
         {"0", "yes"},
         AssembledHeader(1, 1000, "port=0\nno-ping\n") + "# from " + eth0 + "\ninterface=eth0\n",
         ""},
        {"a fragment's port wins over the root's, the first fragment's over the next",
         {{eth0, "port=53\ninterface=eth0\n"}, {eth1, "port=5353\ninterface=eth1\n"}},
         {"0"},
         AssembledHeader(2, 1000) + "# from " + eth0 + "\nport=53\ninterface=eth0\n# from " + eth1 +
             "\ninterface=eth1\n",
         ""},
        {"an interface named twice counts once; of the static placeholder only its hosts stay",
         {{eth0, "interface=eth0\ninterface=eth0\n"},
          {placeholder,
           "interface=static\ndhcp-range=set:static,127.0.0.1,127.0.0.1,255.255.255.0,60\n"
           "dhcp-option=tag:static,option:router,127.0.0.1\n"
           "dhcp-host=02:00:00:00:00:01,10.0.0.5\n"}},
         {},
         AssembledHeader(1, 1000) + "# from " + eth0 + "\ninterface=eth0\n# from " + placeholder +
             "\ndhcp-host=02:00:00:00:00:01,10.0.0.5\n",
         ""},
        {"ranges add up past dnsmasq's default; hosts do not count",
         {{eth0,
           "interface=eth0\ndhcp-range=set:eth00,10.0.0.1,10.0.3.255,600\n"
           "dhcp-host=02:00:00:00:00:01,10.9.0.5\n"}},
         {},
         AssembledHeader(1, 1023) + "# from " + eth0 +
             "\ninterface=eth0\ndhcp-range=set:eth00,10.0.0.1,10.0.3.255,600\n"
             "dhcp-host=02:00:00:00:00:01,10.9.0.5\n",
         ""},
        {"comments, blank lines and carriage returns go; blanks around a key are allowed",
         {{eth0, "# note\n\n  \t\ninterface=eth0\r\n  log-dhcp  \n"}},
         {},
         AssembledHeader(1, 1000) + "# from " + eth0 + "\ninterface=eth0\n  log-dhcp  \n",
         ""},
        {"a line that is no fragment setting, and one past the longest line, dropped with a "
         "note",
         {{eth0, "interface=eth0\ndhcp-script=/bin/sh\nlog-dhcp" + std::string(80, ' ') + "\n"}},
         {},
         AssembledHeader(1, 1000) + "# from " + eth0 + "\ninterface=eth0\n",
         "rc.network: dropped from " + eth0 + ": dhcp-script=/bin/sh\nrc.network: dropped from " +
             eth0 + ": a line of 88 bytes (dnsmasq reads at most 80 as one line)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun r = Assemble(c.fragments, c.settings);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// What dnsmasq runs on: the base names the files it re-reads, which hold every dhcp-host
// line's value and the WPAD fragments' options (other fragments' options stay in the base);
// a reservation added, edited or removed leaves the base's bytes as they were.
TEST_F(AssemblyTest, SplitsOffWhatDnsmasqRereads) {
    const std::string eth0 = "/etc/dhcpd/dhcpd-eth0-eth00.conf";
    const std::string placeholder = "/etc/dhcpd/dhcpd-static-static.conf";
    const std::string wpad = "/etc/dhcpd/wpad-eth0.conf";
    const std::string blocked = "/etc/dhcpd/blocked-hosts.conf";
    const std::string staticLines =
        "interface=static\ndhcp-range=set:static,127.0.0.1,127.0.0.1,255.255.255.0,60\n";
    const std::string eth0Lines =
        "interface=eth0\ndhcp-range=set:eth00,10.0.0.1,10.0.0.9,600\n"
        "dhcp-option=tag:eth00,option:router,10.0.0.1\ndhcp-host=02:00:00:00:00:09,10.0.0.9\n";
    const std::string base = AssembledHeader(1, 1000) + "dhcp-hostsfile=/H\ndhcp-optsfile=/O\n" +
                             "# from " + eth0 + "\ninterface=eth0\n" +
                             "dhcp-range=set:eth00,10.0.0.1,10.0.0.9,600\n" +
                             "dhcp-option=tag:eth00,option:router,10.0.0.1\n";
    struct Case {
        const char* name;
        const char* reservations;
        const char* url;
        std::string hosts;
    } cases[] = {
        {"none", "", "", "02:00:00:00:00:09,10.0.0.9\n02:00:00:00:00:66,ignore\n"},
        {"added", "dhcp-host=02:00:00:00:00:01,10.0.0.5\n", ",http://a/wpad.dat",
         "02:00:00:00:00:09,10.0.0.9\n02:00:00:00:00:01,10.0.0.5\n02:00:00:00:00:66,ignore\n"},
        {"edited", "dhcp-host=02:00:00:00:00:01,laptop,10.0.0.6\n", ",http://b/wpad.dat",
         "02:00:00:00:00:09,10.0.0.9\n02:00:00:00:00:01,laptop,10.0.0.6\n"
         "02:00:00:00:00:66,ignore\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun r = Assemble({{eth0, eth0Lines},
                                       {placeholder, staticLines + c.reservations},
                                       {wpad, std::string("dhcp-option=tag:eth00,252") + c.url +
                                                  "\n"},
                                       {blocked, "dhcp-host=02:00:00:00:00:66,ignore\n"}},
                                      {});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile("/base"), base);
        EXPECT_EQ(readFile("/hosts"), c.hosts);
        EXPECT_EQ(readFile("/opts"), std::string("tag:eth00,252") + c.url + "\n");
        // The whole configuration, which the check reads, holds every line in place.
        EXPECT_THAT(r.out, testing::HasSubstr("# from " + placeholder + "\n" + c.reservations +
                                              "# from " + wpad + "\ndhcp-option=tag:eth00,252" +
                                              c.url + "\n"));
    }
}

// Past the bound of lines or bytes of one fragment: status 3, the fragment named, and the
// lines already read do not count for the next fragment.
TEST_F(AssemblyTest, RefusesAFragmentPastItsBound) {
    const std::string eth0 = "/etc/dhcpd/dhcpd-eth0-eth00.conf";
    const std::string big = "/etc/dhcpd/dhcpd-static-static.conf";
    struct Case {
        const char* name;
        std::string content;
        int status;
    } cases[] = {
        {"at the line bound", "log-dhcp\nlog-dhcp\nlog-dhcp\n", 0},
        {"one line past it", "log-dhcp\nlog-dhcp\nlog-dhcp\nlog-dhcp\n", 3},
        {"at the byte bound", std::string(29, '#') + "\n", 0},
        {"one byte past it", std::string(30, '#') + "\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings bounds;
        bounds.maxlines = 3;
        bounds.maxbytes = 30;
        const ProgramRun r =
            Assemble({{eth0, "interface=eth0\nlog-dhcp\n"}, {big, c.content}}, bounds);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.status == 0 ? ""
                                       : "rc.network: refused the new DHCP configuration: " + big +
                                             " holds more than 3 lines or 30 bytes; kept the last "
                                             "configuration that passed\n");
    }
}

// A change that leaves the assembled configuration as it is (the same WPAD URL saved twice)
// keeps the running dnsmasq, and its leases, and says so; a changed WPAD URL that cannot be
// seen re-read (dnsmasq logs to syslog), a dnsmasq that is gone and a changed command line
// each start a new one.
TEST_F(RcNetworkTest, UnchangedConfigurationKeepsDnsmasqRunning) {
    InstallServeWithStandIn();
    Fragment("dhcpd-eth0-eth00", "interface=eth0\ndhcp-range=set:eth00,10.0.0.1,10.0.0.9,600\n",
             "yes");
    const auto wpad = [&](const char* url) {
        writeFile("/etc/dhcpd/wpad-eth0.conf",
                  std::string("dhcp-option=tag:eth00,252,") + url + "\n");
    };
    wpad("http://wpad.lan/a.dat");
    ASSERT_EQ(Restart().status, 0);
    const pid_t first = RunningDnsmasq();
    ASSERT_GT(first, 0);
    ASSERT_EQ(Starts(), 1u);

    wpad("http://wpad.lan/a.dat");
    ProgramRun r = Restart();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "rc.network: the DHCP configuration is unchanged: dnsmasq (pid " +
                         std::to_string(first) + ") keeps running on it, not restarted\n");
    EXPECT_EQ(Starts(), 1u);
    EXPECT_EQ(RunningDnsmasq(), first);
    EXPECT_FALSE(exists("/var/lib/varo-dhcp/dnsmasq.conf.new"));

    wpad("http://wpad.lan/b.dat");
    r = Restart();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "rc.network: dnsmasq logs to syslog, where this script cannot see it re-read its "
              "reservations and options\nrc.network: restarting dnsmasq instead\n");
    EXPECT_EQ(Starts(), 2u);
    const pid_t second = RunningDnsmasq();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(readFile(kOpts), "tag:eth00,252,http://wpad.lan/b.dat\n");

    const struct {
        const char* name;
        std::function<void()> change;
    } restartAnyway[] = {
        {"dnsmasq is gone",
         [&] {
             // Gone once /proc says so: SIGKILL is sent at once but takes effect later.
             ASSERT_EQ(kill(RunningDnsmasq(), SIGKILL), 0);
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             while (RunningDnsmasq() > 0 && std::chrono::steady_clock::now() < deadline)
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
             ASSERT_EQ(RunningDnsmasq(), 0);
         }},
        {"its command line changed",
         [&] {
             InstallServeWithStandIn({"--dnsmasq-log", root.dir() + "/dnsmasq.log"});
         }},
    };
    for (const auto& c : restartAnyway) {
        SCOPED_TRACE(c.name);
        const pid_t before = RunningDnsmasq();
        const size_t starts = Starts();
        c.change();
        r = Restart();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Starts(), starts + 1);
        EXPECT_GT(RunningDnsmasq(), 0);
        EXPECT_NE(RunningDnsmasq(), before);
    }
}

// A change of reservations, blocked devices or WPAD alone reaches the running dnsmasq by a
// re-read: the script sends SIGHUP and returns once dnsmasq logged that it read the files,
// and restarts nothing. A range change still restarts.
TEST_F(RcNetworkTest, ReservationsAndWpadAreRereadNotRestarted) {
    const std::string log = root.dir() + "/dnsmasq.log";
    InstallServeWithStandIn({"--dnsmasq-log", log});
    const std::string range = "interface=eth0\ndhcp-range=set:eth00,10.0.0.1,10.0.0.9,600\n";
    Fragment("dhcpd-eth0-eth00", range, "yes");
    ASSERT_EQ(Restart().status, 0);
    ASSERT_EQ(Starts(), 1u);
    const auto reservations = [&](const char* lines) {
        Fragment("dhcpd-static-static", std::string("interface=static\n") + lines, "yes");
    };
    const auto wpad = [&](const char* value) {
        writeFile("/etc/dhcpd/wpad-eth0.conf", std::string("dhcp-option=tag:eth00,252") + value +
                                                   "\n");
    };
    const struct {
        const char* name;
        std::function<void()> change;
        bool restarts;
    } steps[] = {
        {"reservation added", [&] { reservations("dhcp-host=02:00:00:00:00:01,10.0.0.5\n"); },
         false},
        {"reservation edited", [&] { reservations("dhcp-host=02:00:00:00:00:01,pc,10.0.0.6\n"); },
         false},
        {"reservation removed", [&] { reservations(""); }, false},
        {"WPAD enabled", [&] { wpad(",http://wpad.lan/a.dat"); }, false},
        {"WPAD changed", [&] { wpad(",http://wpad.lan/b.dat"); }, false},
        {"WPAD disabled", [&] { wpad(""); }, false},
        {"device blocked",
         [&] { writeFile("/etc/dhcpd/blocked-hosts.conf", "dhcp-host=02:00:00:00:00:66,ignore\n"); },
         false},
        {"range changed",
         [&] {
             Fragment("dhcpd-eth0-eth00",
                      "interface=eth0\ndhcp-range=set:eth00,10.0.0.1,10.0.0.8,600\n", "yes");
         },
         true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const pid_t before = RunningDnsmasq();
        const size_t starts = Starts();
        const size_t rereads = varo::test::TextLines(varo::test::ReadRealFile(log)).size();
        step.change();
        const ProgramRun r = Restart();
        EXPECT_EQ(r.status, 0) << r.err;
        if (step.restarts) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(Starts(), starts + 1);
            EXPECT_NE(RunningDnsmasq(), before);
        } else {
            EXPECT_EQ(r.err, "rc.network: only the reservations, blocked devices or WPAD options "
                             "changed: dnsmasq (pid " +
                                 std::to_string(before) + ") re-read them, not restarted\n");
            EXPECT_EQ(Starts(), starts);
            EXPECT_EQ(RunningDnsmasq(), before);
            // In force when answered: the stand-in logged its re-read before the script ended.
            EXPECT_EQ(varo::test::TextLines(varo::test::ReadRealFile(log)).size(), rereads + 2);
        }
        EXPECT_FALSE(exists("/var/lib/varo-dhcp/dnsmasq.conf.new"));
    }
    EXPECT_EQ(readFile(kHosts), "02:00:00:00:00:66,ignore\n");
    EXPECT_EQ(readFile(kOpts), "tag:eth00,252\n");
}

// "delete_devices" has a running dnsmasq release the devices' leases; one that does not
// (the stand-in releases nothing, and its lease's interface does not exist here) falls
// back to stopping dnsmasq, editing both files and starting it, and the script says so.
TEST_F(RcNetworkTest, DeleteDevicesFallsBackToARestartWhenTheReleaseFails) {
    InstallServeWithStandIn();
    Fragment("dhcpd-eth0-eth00", "interface=eth0\ndhcp-range=set:eth00,10.0.0.1,10.0.0.9,600\n",
             "yes");
    const std::string expiry = std::to_string(time(nullptr) + 600);
    writeFile("/etc/dhcpd/dhcpd.conf.leases",
              expiry + " 02:00:00:00:00:01 10.0.0.2 * 01:02:00:00:00:00:01\n" + expiry +
                  " 02:00:00:00:00:02 10.0.0.3 * 01:02:00:00:00:00:02\n");
    // The lease's interface cannot exist, so nothing is sent from this test's network.
    writeFile("/etc/dhcpd/dhcpd-leases.log", expiry + " 02:00:00:00:00:01 10.0.0.2  nosuchif9\n" +
                                                 expiry +
                                                 " 02:00:00:00:00:02 10.0.0.3  nosuchif9\n");
    ASSERT_EQ(Restart().status, 0);
    const pid_t first = RunningDnsmasq();
    ASSERT_GT(first, 0);

    const ProgramRun r = RunProgram({BuiltProgram("varo-webapi"), "call", "--root", root.dir(),
                                     "VARO.Core.Network.DHCPServer.ClientList", "1",
                                     "delete_devices", R"({"ipv4": ["02:00:00:00:00:01"]})"});
    EXPECT_EQ(r.out, "{\"success\":true,\"data\":null}\n") << r.err;
    // The request names the call that wrote it (its pid and start time).
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("lease-release: not released: 4 nosuchif9 10\\.0\\.0\\.2 "
                          "02:00:00:00:00:01 01:02:00:00:00:00:01 owner=[0-9]+\\.[0-9]+: no IPv4 "
                          "address on nosuchif9\n")))
        << r.err;
    EXPECT_NE(r.err.find("rc.network: dnsmasq did not release every lease of the removal; the "
                         "removal stops dnsmasq, edits its lease file and starts it again\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists("/var/run/varo-dhcp/releasing"));
    EXPECT_EQ(Starts(), 2u);
    EXPECT_GT(RunningDnsmasq(), 0);
    EXPECT_NE(RunningDnsmasq(), first);
    EXPECT_EQ(readFile("/etc/dhcpd/dhcpd.conf.leases"),
              expiry + " 02:00:00:00:00:02 10.0.0.3 * 01:02:00:00:00:00:02\n");
    EXPECT_EQ(readFile("/etc/dhcpd/dhcpd-leases.log"),
              expiry + " 02:00:00:00:00:02 10.0.0.3  nosuchif9\n");
}

// nat-release-dhcp does nothing without requests; with some, it refuses (so the removal
// falls back to a restart) where no dnsmasq of this root runs, as in check mode; its wait
// setting is checked like the others.
TEST_F(RcNetworkTest, ReleaseWithoutARunningDnsmasqIsRefused) {
    const auto release = [&] {
        ProgramRun r = RunProgram({root.dir() + "/etc/rc.network", "nat-release-dhcp"});
        EXPECT_EQ(r.out, "");
        return r;
    };
    ProgramRun r = release();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    writeFile("/var/run/varo-dhcp/releasing", "4 eth0 10.0.0.2 02:00:00:00:00:01 *\n");
    r = release();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "rc.network: dnsmasq does not run to release the leases; the removal stops dnsmasq, "
              "edits its lease file and starts it again\n");
    writeFile("/etc/rc.network.conf",
              "VARO_BIN=" + bin + "\nDHCP_MODE=check\nDHCP_RELEASE_WAIT_MS=1001\n");
    r = release();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "rc.network: DHCP_RELEASE_WAIT_MS must be a number of milliseconds from 1 to 1000, "
              "not '1001'\n");
}

// The release program refuses, each with its reason on stderr and without sending
// anything, a request it cannot turn into a release; one refused request makes the exit
// status 1 (the removal then falls back to a restart).
TEST_F(RcNetworkTest, LeaseReleaseRefusesWhatItCannotSend) {
    struct Case {
        const char* request;
        const char* why;
    } cases[] = {
        {"5 eth0 10.0.0.2 02:00:00:00:00:01 *", "not a release request"},
        {"4 eth0 10.0.0.2 02:00:00:00:00:01", "not a release request"},
        {"4 nosuchif9 10.0.0.x 02:00:00:00:00:01 *", "not an IPv4 address"},
        {"4 nosuchif9 10.0.0.2 02:zz:00:00:00:01 *", "not a hardware address"},
        {"4 nosuchif9 10.0.0.2 02:00:00:00:00:01 01:02:0", "no IPv4 address on nosuchif9"},
        // TEST-NET-3 and a documentation prefix: on no interface of this host.
        {"4 - 203.0.113.77 02:00:00:00:00:01 *",
         "no interface known for it (none in the lease log, none in its subnet)"},
        {"6 nosuchif9 2001:db8:ffff::5 00:01:00:01:aa 7 00:01:00:01:bb", "no interface nosuchif9"},
        {"6 nosuchif9 2001:db8:ffff::5 00:01:00:01:aa T7x 00:01:00:01:bb", "not an IAID"},
        {"6 nosuchif9 2001:db8:ffff::5 00:01:00:01:aa 7 -", "not a server DUID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        writeFile("/requests", std::string(c.request) + "\n");
        const ProgramRun r =
            RunProgram({BuiltProgram("lease-release"), "--pid", std::to_string(getpid()),
                        "--wait-ms", "0", path("/requests"), path("/leases")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "lease-release: not released: " + std::string(c.request) + ": " + c.why + "\n");
    }
    const ProgramRun usage =
        RunProgram({BuiltProgram("lease-release"), path("/requests"), path("/leases")});
    EXPECT_EQ(usage.status, 2);
}

}  // namespace

// dnsmasq's script helper outlives dnsmasq: the stop waits for both within the bound of
// the lease count, then kills what is left and says so. The stand-in passes the check and,
// when started, leaves two forks of itself (same command line, as dnsmasq and its helper
// have): the one in the pid file ends on SIGTERM, the other ignores it.
TEST_F(RcNetworkTest, StopWaitsForTheScriptHelperThenKillsItAndSaysSo) {
    const std::string fake = root.dir() + "/stand-in-dnsmasq";
    const std::string helperPidFile = root.dir() + "/helper.pid";
    {
        std::ofstream(fake) << "#!/bin/sh\n"
                               "case \"$1\" in --test) exit 0 ;; esac\n"
                               "pidfile=\n"
                               "for a in \"$@\"; do case \"$a\" in --pid-file=*) "
                               "pidfile=${a#--pid-file=} ;; esac; done\n"
                               "( trap '' TERM; while :; do sleep 0.1; done ) </dev/null "
                               ">/dev/null 2>&1 &\n"
                               "echo $! >"
                            << helperPidFile
                            << "\n"
                               "( while :; do sleep 0.1; done ) </dev/null >/dev/null 2>&1 &\n"
                               "echo $! >\"$pidfile\"\n";
    }
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    Install({"--mode", "serve", "--dns-port", "0", "--dnsmasq", fake});
    Fragment("dhcpd-eth0-eth00", "interface=eth0\n", "yes");
    writeFile("/etc/dhcpd/dhcpd.conf.leases", "");
    ASSERT_EQ(Restart().status, 0);
    const pid_t main = static_cast<pid_t>(std::stol(readFile("/var/run/varo-dhcp/dnsmasq.pid")));
    const pid_t helper = static_cast<pid_t>(std::stol(varo::test::ReadRealFile(helperPidFile)));
    const auto running = [](pid_t pid) {
        // A zombie's command line is empty; a live stand-in's names its configuration.
        return varo::test::ReadRealFile("/proc/" + std::to_string(pid) + "/cmdline")
                   .find("--conf-file=") != std::string::npos;
    };
    ASSERT_TRUE(running(main));
    ASSERT_TRUE(running(helper));

    const auto start = std::chrono::steady_clock::now();
    const ProgramRun r = RunProgram({root.dir() + "/etc/rc.network", "nat-stop-dhcp"});
    const auto waited = std::chrono::steady_clock::now() - start;
    for (pid_t pid : {main, helper})  // never left behind by a failed check
        if (running(pid)) kill(pid, SIGKILL);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("(" + std::to_string(helper) +
                         ") did not finish within 5 s (0 leases); killing them: their queued "
                         "lease events are lost"),
              std::string::npos)
        << r.err;
    EXPECT_GE(waited, std::chrono::seconds(5));
    EXPECT_FALSE(exists("/var/run/varo-dhcp/dnsmasq.pid"));
    EXPECT_FALSE(running(main));
    EXPECT_FALSE(running(helper));
}

// A restart's stop waits until the old dnsmasq has ended, not only until its command line
// changed: an exiting dnsmasq keeps its DHCP socket open for some milliseconds after its
// command line is gone, and a new one started meanwhile cannot bind. The stand-in holds a
// lock as dnsmasq holds its port (a start that cannot take it fails as dnsmasq does); on
// SIGTERM its daemon becomes `sleep` (another command line) that still holds the lock for
// 0.6 s. A daemon that ends as a zombie (its parent does not reap it) has closed its
// sockets: the stop does not wait for it until the bound.
TEST_F(RcNetworkTest, RestartWaitsUntilTheOldDnsmasqHasEnded) {
    struct Case {
        const char* name;
        const char* daemon;  // started in the background, its pid in $pid afterwards
    } cases[] = {
        {"a command line that changes while it ends",
         "( trap 'exec sleep 0.6' TERM; while :; do sleep 0.05; done ) </dev/null >/dev/null "
         "2>&1 &\npid=$!\n"},
        {"a zombie",
         "( sh -c 'trap \"exit 0\" TERM; while :; do sleep 0.05; done' sh \"$@\" </dev/null "
         ">/dev/null 2>&1 & echo $! >\"$pidfile.child\"; exec 8>&-; exec sleep 8 ) &\n"
         "while [ ! -s \"$pidfile.child\" ]; do sleep 0.01; done\n"
         "pid=$(cat \"$pidfile.child\")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fake = root.dir() + "/stand-in-dnsmasq";
        std::ofstream(fake) << "#!/bin/sh\n"
                               "case \"$1\" in --test) exit 0 ;; esac\n"
                               "pidfile=\n"
                               "for a in \"$@\"; do case \"$a\" in --pid-file=*) "
                               "pidfile=${a#--pid-file=} ;; esac; done\n"
                               "exec 8>>"
                            << root.dir()
                            << "/port.lock\n"
                               "flock -n 8 || { echo 'dnsmasq: failed to bind DHCP server "
                               "socket: Address already in use' >&2; exit 2; }\n"
                               "rm -f \"$pidfile.child\"\n"
                            << c.daemon << "echo $pid >\"$pidfile\"\n";
        ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
        Install({"--mode", "serve", "--dns-port", "0", "--dnsmasq", fake});
        Fragment("dhcpd-eth0-eth00", "interface=eth0\n", "yes");
        ASSERT_EQ(Restart().status, 0);
        const pid_t first = RunningDnsmasq();
        ASSERT_NE(first, 0);

        Fragment("dhcpd-eth0-eth00", "interface=eth0\ndhcp-range=10.0.0.10,10.0.0.20\n", "yes");
        const auto start = std::chrono::steady_clock::now();
        const ProgramRun r = Restart();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_LT(took, std::chrono::seconds(5)) << "waited for the bound";
        const pid_t second = RunningDnsmasq();
        EXPECT_NE(second, 0);
        EXPECT_NE(second, first);
        EXPECT_NE(readFile(kActive).find("dhcp-range=10.0.0.10"), std::string::npos);
        RunProgram({root.dir() + "/etc/rc.network", "nat-stop-dhcp"});
    }
}

// Under systemd the script runs dnsmasq through the DHCP service's helper: a restart, a stop
// and a release are each one request of dhcp-control, and the helper's answer is the script's
// (a stand-in client records the requests; it refuses to start a configuration with the range
// 10.9.9.x, with the reason dnsmasq gives). A refused start puts the previous configuration
// back, starts it again and answers with dnsmasq's own reason.
TEST_F(RcNetworkTest, UnderSystemdTheHelperStartsStopsAndReleases) {
    const std::string requests = root.dir() + "/requests";
    std::ofstream(bin + "/dhcp-control")
        << "#!/bin/sh\necho \"$*\" >>" << requests << "\n"
        << "[ \"$1\" = restart ] && grep -q 10.9.9. " << root.dir() << kActive
        << " && { echo 'dnsmasq: failed to bind DHCP server socket: Address already in use' >&2;"
           " exit 1; }\nexit 0\n";
    ASSERT_EQ(chmod((bin + "/dhcp-control").c_str(), 0755), 0);
    Install({"--mode", "serve", "--dns-port", "0", "--service-pid-file",
             root.dir() + "/run/dnsmasq.pid"});
    EXPECT_EQ(std::filesystem::read_symlink(path("/var/run/varo-dhcp/dnsmasq.pid")).string(),
              root.dir() + "/run/dnsmasq.pid");
    const auto requested = [&] {
        const std::string text = varo::test::ReadRealFile(requests);
        unlink(requests.c_str());
        return text;
    };

    Fragment("dhcpd-eth0-eth00", "interface=eth0\ndhcp-range=10.0.0.10,10.0.0.20\n", "yes");
    ProgramRun r = Restart();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(requested(), "restart\n");
    EXPECT_TRUE(exists("/etc/dhcpd/dhcpd.conf.leases")) << "made for dnsmasq's group";

    Fragment("dhcpd-eth0-eth00", "interface=eth0\ndhcp-range=10.9.9.10,10.9.9.20\n", "yes");
    r = Restart();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "rc.network: dnsmasq did not start: dnsmasq: failed to bind DHCP server socket: "
              "Address already in use\n"
              "rc.network: dnsmasq refused the new configuration at start; restarted with the "
              "previous one\n");
    EXPECT_EQ(requested(), "restart\nrestart\n");
    EXPECT_NE(readFile(kActive).find("10.0.0.10"), std::string::npos);
    EXPECT_NE(readFile("/var/lib/varo-dhcp/dnsmasq.conf.refused").find("10.9.9.10"),
              std::string::npos);

    r = RunProgram({root.dir() + "/etc/rc.network", "nat-stop-dhcp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(requested(), "stop\n");
}
