// DhcpServer changes applied for real: a root laid out by install-root.sh in check mode,
// whose service script runs dhcp-apply, assembles the fragments and holds them against
// `dnsmasq --test`. A Set that returns has therefore passed dnsmasq's own check.
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <varo/net.h>
#include <varodhcp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dhcp_base.h"
#include "dnsmasq_lines.h"
#include "fixture.h"
#include "net_conf_builder.h"
#include "server_conf_builder.h"

namespace {

using varo::test::BuildDir;
using varo::test::BuiltProgram;
using varo::test::InstallRoot;
using varo::test::MakeServerConf;
using varo::test::ProgramRun;
using varo::test::RunProgram;
using varo::test::ServerConfFields;

using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using varo::net::DhcpServer;

constexpr char kActive[] = "/var/lib/varo-dhcp/dnsmasq.conf";
constexpr char kHosts[] = "/var/lib/varo-dhcp/dnsmasq.hosts";
constexpr char kOpts[] = "/var/lib/varo-dhcp/dnsmasq.opts";
constexpr char kFrag4[] = "/etc/dhcpd/dhcpd-eth0-eth00.conf";
constexpr char kFlag4[] = "/etc/dhcpd/dhcpd-eth0-eth00.info";
constexpr char kFrag6[] = "/etc/dhcpd/dhcpd6-eth0.conf";
constexpr char kFlag6[] = "/etc/dhcpd/dhcpd6-eth0.info";
constexpr char kSwitch[] = "/etc/dhcpd/dhcpd.info";

DhcpServer::Conf4 Conf4() { return varo::test::SampleConf4(); }

// The gateway's scope is an interface every machine has.
DhcpServer::Conf6 Conf6(DhcpServer::Conf6::Type type) {
    DhcpServer::Conf6 c = varo::test::SampleConf6(type);
    c.gateway = make_address_v6("fe80::1%lo");
    return c;
}

class DhcpApplyTest : public varo::test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        ASSERT_FALSE(BuildDir().empty()) << "run through ctest (VARO_BUILD_DIR)";
        const ProgramRun install =
            InstallRoot(root.dir(), BuildDir() + "/bin", {"--mode", "check", "--dns-port", "0"});
        ASSERT_EQ(install.status, 0) << install.err;
    }

    // Runs dhcp-apply on this root; its standard error is kept in `err`.
    int DhcpApply(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {BuiltProgram("dhcp-apply")};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProgramRun run = RunProgram(argv, {"VARO_SYSROOT=" + root.dir()});
        err = run.err;
        return run.status;
    }

    // True when the configuration in force holds `line`: dnsmasq's configuration file, or
    // the hosts and options files it re-reads, as the dhcp-host and dhcp-option lines they
    // stand for.
    bool ActiveHas(const std::string& line) {
        std::string conf = "\n" + readFile(kActive);
        for (const auto& [file, key] : {std::pair{kHosts, "dhcp-host="}, {kOpts, "dhcp-option="}})
            for (const std::string& value : varo::test::TextLines(readFile(file)))
                conf += key + value + "\n";
        return conf.find("\n" + line + "\n") != std::string::npos;
    }

    std::string err;
};

TEST_F(DhcpApplyTest, IPv4RecordBecomesTheFirstRangeFragment) {
    DhcpServer().Set("eth0", Conf4());
    const std::string fragment =
        "interface=eth0\n"
        "dhcp-range=set:eth00,192.168.1.100,192.168.1.200,255.255.255.0,86400\n"
        "dhcp-option=tag:eth00,option:router,192.168.1.1\n"
        "dhcp-option=tag:eth00,option:domain-search,home.example\n"
        "dhcp-option=tag:eth00,option:domain-name,home.example\n"
        "domain=home.example\n"
        "dhcp-option=tag:eth00,option:dns-server,8.8.8.8\n";
    EXPECT_EQ(readFile(kFrag4), fragment);
    EXPECT_EQ(readFile(kFlag4), "enable=\"yes\"\n");
    EXPECT_EQ(readFile(kSwitch), "enable=\"yes\"\n");
    EXPECT_TRUE(ActiveHas("dhcp-range=set:eth00,192.168.1.100,192.168.1.200,255.255.255.0,86400"))
        << readFile(kActive);

    // DNS variants: the device itself, and two servers.
    struct Case {
        const char* name;
        bool useHostDns;
        const char* dns2;
        const char* line;
    };
    const Case cases[] = {
        {"host DNS", true, "0.0.0.0", "dhcp-option=tag:eth00,option:dns-server,0.0.0.0"},
        {"two servers", false, "9.9.9.9",
         "dhcp-option=tag:eth00,option:dns-server,8.8.8.8,9.9.9.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhcpServer::Conf4 conf = Conf4();
        conf.use_host_dns = c.useHostDns;
        conf.dns2 = make_address_v4(c.dns2);
        conf.domain = "";
        DhcpServer().Set("eth0", conf);
        EXPECT_TRUE(ActiveHas(c.line)) << readFile(kActive);
    }

    // A disabled record switches the fragment off and, with nothing else on, the server.
    DhcpServer::Conf4 off = Conf4();
    off.enable = false;
    DhcpServer().Set("eth0", off);
    EXPECT_EQ(readFile(kFlag4), "enable=\"no\"\n");
    EXPECT_EQ(readFile(kSwitch), "enable=\"no\"\n");
}

TEST_F(DhcpApplyTest, EachIPv6TypeIsAcceptedByDnsmasq) {
    struct Case {
        const char* name;
        DhcpServer::Conf6::Type type;
        bool useHostDns;
        const char* range;
        const char* dns;
    };
    const Case cases[] = {
        {"ra-only", DhcpServer::Conf6::RA_ONLY, false,
         "dhcp-range=set:eth0@v6,fd00:1:2:3::,ra-only,64,7200",
         "dhcp-option=tag:eth0@v6,option6:dns-server,[2001:db8::53]"},
        {"ra-stateless", DhcpServer::Conf6::RA_STATELESS, true,
         "dhcp-range=set:eth0@v6,fd00:1:2:3::,ra-stateless,64,7200",
         "dhcp-option=tag:eth0@v6,option6:dns-server,[::]"},
        {"stateful", DhcpServer::Conf6::STATEFUL, false,
         "dhcp-range=set:eth0@v6,fd00:1:2:3::100,fd00:1:2:3::1ff,64,7200",
         "dhcp-option=tag:eth0@v6,option6:dns-server,[2001:db8::53]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhcpServer::Conf6 conf = Conf6(c.type);
        conf.use_host_dns = c.useHostDns;
        DhcpServer().Set("eth0", conf);
        EXPECT_EQ(readFile(kFrag6),
                  std::string("interface=eth0\nenable-ra\n") + c.range + "\n" + c.dns + "\n");
        EXPECT_EQ(readFile(kFlag6), "enable=\"yes\"\n");
        EXPECT_TRUE(ActiveHas(c.range)) << readFile(kActive);
    }
    EXPECT_EQ(readFile(kSwitch), "enable=\"yes\"\n");

    // No DNS server at all: the option is not sent.
    DhcpServer::Conf6 none = Conf6(DhcpServer::Conf6::STATEFUL);
    none.dns1 = make_address_v6("::");
    DhcpServer().Set("eth0", none);
    EXPECT_TRUE(ActiveHas("dhcp-option=tag:eth0@v6,option6:dns-server")) << readFile(kActive);
}

TEST_F(DhcpApplyTest, DeleteSwitchesOffOnlyWhatWasApplied) {
    // Another range written straight through the fragment writer, not through the store.
    ServerConfFields fields;
    fields.ifname = "eth1";
    fields.tag = "eth10";
    fields.startIp = "10.1.0.10";
    fields.endIp = "10.1.0.20";
    fields.router = "10.1.0.1";
    fields.dns1 = "10.1.0.1";
    fields.leaseTime = 3600;
    const DhcpServerConf other = MakeServerConf(fields);
    ASSERT_EQ(VARODHCPSetDhcpServerConfigFiles(&other, 1), 1);

    DhcpServer().Set("eth0", Conf4());
    DhcpServer().Set("eth0", Conf6(DhcpServer::Conf6::STATEFUL));
    DhcpServer().Delete("eth0");
    EXPECT_EQ(readFile(kFlag4), "enable=\"no\"\n");
    EXPECT_EQ(readFile(kFlag6), "enable=\"no\"\n");
    EXPECT_EQ(readFile("/etc/dhcpd/dhcpd-eth1-eth10.info"), "enable=\"yes\"\n");
    EXPECT_EQ(readFile(kSwitch), "enable=\"yes\"\n");  // eth1 still serves
    EXPECT_FALSE(ActiveHas("interface=eth0")) << readFile(kActive);
    EXPECT_TRUE(ActiveHas("interface=eth1")) << readFile(kActive);
    EXPECT_EQ(readFile("/var/lib/varonet/dhcp-applied"), "");

    // Applying again with an empty store touches nothing more.
    ASSERT_EQ(DhcpApply(), 0) << err;
    EXPECT_EQ(readFile("/etc/dhcpd/dhcpd-eth1-eth10.info"), "enable=\"yes\"\n");
}

TEST_F(DhcpApplyTest, NamedInterfacesOnlyAndDamagedStoreFails) {
    DhcpServer().Set("eth0", Conf4());
    DhcpServer::Conf4 eth1 = Conf4();
    eth1.begin = make_address_v4("192.168.1.10");
    DhcpServer().Set("eth1", eth1);
    root.Remove("/etc/dhcpd/dhcpd-eth0-eth00.conf");
    root.Remove("/etc/dhcpd/dhcpd-eth1-eth10.conf");
    ASSERT_EQ(DhcpApply({"eth1"}), 0) << err;
    EXPECT_FALSE(exists(kFrag4));
    EXPECT_TRUE(exists("/etc/dhcpd/dhcpd-eth1-eth10.conf"));
    EXPECT_EQ(DhcpApply({"-x"}), 2);

    writeFile("/etc/varonet/dhcpserver/eth2.ipv4", "enable=\"yes\"\n");
    EXPECT_EQ(DhcpApply(), 1);
    EXPECT_NE(err.find("dhcp-apply: cannot read the server configuration: stored IPv4 "
                       "configuration of eth2 (/etc/varonet/dhcpserver/eth2.ipv4) is damaged: "
                       "\"begin\" is missing or malformed"),
              std::string::npos)
        << err;
    // The service script refuses to go on, so the change is put back.
    EXPECT_THROW(DhcpServer().Set("eth0", eth1), varo::net::Error);
    root.Remove("/etc/varonet/dhcpserver/eth2.ipv4");
    EXPECT_EQ(DhcpServer().List4().at("eth0").begin, Conf4().begin);
}

// ---- a nearly full disk ---------------------------------------------------------------

// The root moved onto a small tmpfs of its own, in a mount namespace of this (forked)
// process alone, so that its free space can be set to any number of pages.
class SmallDisk {
public:
    // False with the reason in `why` when the namespace or the tmpfs cannot be had.
    bool Mount(const std::string& rootDir, std::string& why) {
        root_ = rootDir;
        if (::unshare(CLONE_NEWNS) != 0) return Fail(why, "unshare(CLONE_NEWNS)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return Fail(why, "making / private");
        char side[] = "/tmp/varo-disk-XXXXXX";
        if (!::mkdtemp(side)) return Fail(why, "mkdtemp");
        if (::mount("tmpfs", side, "tmpfs", 0, "size=4m") != 0) return Fail(why, "tmpfs");
        std::error_code ec;
        std::filesystem::copy(rootDir, side, std::filesystem::copy_options::recursive, ec);
        if (ec) return Fail(why, "copying the root: " + ec.message());
        if (::mount(side, rootDir.c_str(), nullptr, MS_MOVE, nullptr) != 0)
            return Fail(why, "moving the tmpfs onto the root");
        ::rmdir(side);
        return true;
    }

    // Fills the disk up to `pages` free pages (0: full).
    void LeaveFree(unsigned long pages) {
        Release();
        struct statvfs st;
        if (::statvfs(root_.c_str(), &st) != 0 || st.f_bavail <= pages) return;
        std::ofstream filler(root_ + "/filler", std::ios::binary);
        const std::string page(st.f_bsize, '\0');
        for (unsigned long i = 0; i < st.f_bavail - pages; ++i) filler << page;
    }
    void Release() { ::unlink((root_ + "/filler").c_str()); }

private:
    bool Fail(std::string& why, const std::string& what) {
        why = what + ": " + std::strerror(errno);
        return false;
    }
    std::string root_;
};

// Each file of a directory (dot files included) with its content, sorted by name.
std::map<std::string, std::string> DirFiles(const std::string& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        files[e.path().filename().string()] = text.str();
    }
    return files;
}

// The reservation lines of a fragment.
std::vector<std::string> HostLines(const std::string& text) {
    std::vector<std::string> hosts;
    for (const std::string& line : varo::test::TextLines(text))
        if (line.rfind("dhcp-host=", 0) == 0) hosts.push_back(line);
    return hosts;
}

// Runs `scenario` in a forked child whose root lies on a SmallDisk; the child reports each
// failed check as a line. Skips when no private tmpfs can be had.
class FullDiskTest : public DhcpApplyTest {
protected:
    using Check = std::function<void(bool, const std::string&)>;

    void OnSmallDisk(const std::function<void(SmallDisk&, const Check&)>& scenario) {
        OnSmallDisks(1, [&](SmallDisk& disk, const Check& check, int) { scenario(disk, check); });
    }

    // `scenario` in `workers` forked children at once, each with the root on a small disk
    // of its own (its own mount namespace, the same root path) and its number; the
    // children's failed checks are reported together.
    void OnSmallDisks(int workers,
                      const std::function<void(SmallDisk&, const Check&, int)>& scenario) {
        struct Worker {
            pid_t pid;
            int report;
        };
        std::vector<Worker> started;
        for (int w = 0; w < workers; ++w) {
            int report[2];
            ASSERT_EQ(::pipe(report), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(report[0]);
                std::string out;
                SmallDisk disk;
                int status = 0;
                if (!disk.Mount(root.dir(), out)) {
                    status = 2;
                } else {
                    scenario(
                        disk,
                        [&](bool ok, const std::string& what) {
                            if (!ok && out.size() < 16384) out += what + "\n";
                        },
                        w);
                    status = out.empty() ? 0 : 1;
                }
                if (::write(report[1], out.data(), out.size()) < 0) status = 3;
                ::_exit(status);
            }
            ::close(report[1]);
            started.push_back({child, report[0]});
        }
        std::string failures;
        std::string skipped;
        for (const Worker& worker : started) {
            std::string out;
            char buf[4096];
            for (ssize_t n; (n = ::read(worker.report, buf, sizeof buf)) > 0;) out.append(buf, n);
            ::close(worker.report);
            int status = 0;
            ASSERT_EQ(::waitpid(worker.pid, &status, 0), worker.pid);
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 2) skipped = out;
            if (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2)
                failures += out.empty() ? "a worker failed to report\n" : out;
        }
        if (!skipped.empty()) GTEST_SKIP() << "no private tmpfs: " << skipped;
        EXPECT_EQ(failures, "");
    }

    // The next restart, with space again, passes and serves `line` (or does not).
    bool NextRestartServes(const std::string& line) {
        const ProgramRun r = RunProgram({path("/etc/rc.network"), "nat-restart-dhcp"});
        return r.status == 0 && ActiveHas(line);
    }

    // No temporary, kept second name or partial assembled file is left holding space.
    void CheckNoLeftovers(const Check& check, const std::string& at) {
        for (const char* dir : {"/etc/dhcpd", "/etc/varonet/dhcpserver", "/var/lib/varo-dhcp"})
            for (const auto& [name, content] : DirFiles(path(dir)))
                check(name[0] != '.' && name != "dnsmasq.conf.new" && name != "dnsmasq.base.new" &&
                          name != "dnsmasq.hosts.new" && name != "dnsmasq.opts.new",
                      std::string(dir) + "/" + name + at);
    }

    static constexpr unsigned long kMostFreePages = 12;
};

// A server "set" on a disk with 0, 1, 2, ... free pages, so that each of its writes (the
// store record, the applied list, flag and fragment, the assembled file, the put-back) is
// in turn the one that fails. Whatever the answer, the store ("get"), the fragments and
// what the next restart serves agree with it: an answered change is in all three, a
// refused one in none, for an interface that had a record and for a new one.
TEST_F(FullDiskTest, ServerSetLeavesStoreFragmentsAndServiceAgreeing) {
    DhcpServer().Set("eth0", Conf4());
    OnSmallDisk([&](SmallDisk& disk, const Check& check) {
        auto rangeOf = [](const DhcpServer::Conf4& c) {
            return c.begin.to_string() + "," + c.end.to_string();
        };
        DhcpServer::Conf4 other = Conf4();
        other.begin = make_address_v4("192.168.1.110");
        DhcpServer::Conf4 added = Conf4();
        added.begin = make_address_v4("192.168.1.120");
        for (unsigned long pages = 0; pages <= kMostFreePages; ++pages) {
            const std::string at = " with " + std::to_string(pages) + " free pages";
            // An interface with a record: alternately another range and back.
            const DhcpServer::Conf4 was = DhcpServer().List4().at("eth0");
            const DhcpServer::Conf4 want = rangeOf(was) == rangeOf(other) ? Conf4() : other;
            const auto fragmentsBefore = DirFiles(path("/etc/dhcpd"));
            const std::string active = readFile(kActive);
            disk.LeaveFree(pages);
            bool set = true;
            try {
                DhcpServer().Set("eth0", want);
            } catch (const varo::net::Error&) {
                set = false;
            }
            const DhcpServer::Conf4 stored = DhcpServer().List4().at("eth0");
            check(rangeOf(stored) == rangeOf(set ? want : was), "store" + at);
            if (set)
                check(readFile(kFrag4).find(rangeOf(want)) != std::string::npos,
                      "fragment of a set" + at);
            else
                check(DirFiles(path("/etc/dhcpd")) == fragmentsBefore,
                      "fragments of a refusal" + at);
            check(set || readFile(kActive) == active, "configuration in force" + at);
            CheckNoLeftovers(check, at);
            disk.Release();
            check(NextRestartServes("dhcp-range=set:eth00," + rangeOf(stored) +
                                    ",255.255.255.0,86400"),
                  "next restart" + at);

            // A new interface.
            disk.LeaveFree(pages);
            set = true;
            try {
                DhcpServer().Set("eth1", added);
            } catch (const varo::net::Error&) {
                set = false;
            }
            check(DhcpServer().List4().count("eth1") == (set ? 1u : 0u), "new: store" + at);
            check(varo::dhcp::IsFlagOn("/etc/dhcpd/dhcpd-eth1-eth10.info") == set,
                  "new: flag" + at);
            CheckNoLeftovers(check, "new:" + at);
            disk.Release();
            check(NextRestartServes("interface=eth1") == set, "new: next restart" + at);
            if (set) DhcpServer().Delete("eth1");
        }
    });
}

// Reservation "set" and WPAD "set" on the same small disk. A reservation answered success
// is in the static-host file and the placeholder, and the next restart serves it; a failed
// one is in neither. A WPAD change answered success is in both WPAD files and served; a
// failed one leaves both files as they were.
TEST_F(FullDiskTest, ReservationAndWpadSetsLeaveFilesAndServiceAgreeing) {
    DhcpServer().Set("eth0", Conf4());
    OnSmallDisk([&](SmallDisk& disk, const Check& check) {
        for (unsigned long pages = 0; pages <= kMostFreePages; ++pages) {
            const std::string at = " with " + std::to_string(pages) + " free pages";
            const std::string ip = "192.168.1." + std::to_string(20 + pages);
            const std::string hosts = readFile("/etc/dhcpd/dhcpdStatic.ori");
            const std::string placeholder = readFile("/etc/dhcpd/dhcpd-static-static.conf");
            disk.LeaveFree(pages);
            const Json::Value answer = varo::test::CallHandler(
                &DHCPSetAddressReservation,
                R"({"reservationData":[{"mac":"02:00:00:aa:bb:cc","ip":")" + ip + R"("}]})");
            const bool set = answer["success"].asBool();
            const std::string line = "dhcp-host=02:00:00:aa:bb:cc,," + ip + ",86400";
            check(set ? readFile("/etc/dhcpd/dhcpdStatic.ori") == line + "\n"
                      : readFile("/etc/dhcpd/dhcpdStatic.ori") == hosts,
                  "reservation: static-host file" + at);
            // A failed rebuild may leave the placeholder files made but empty, which serve
            // nothing, as before.
            check(set ? readFile("/etc/dhcpd/dhcpd-static-static.conf").find(line) !=
                            std::string::npos
                      : HostLines(readFile("/etc/dhcpd/dhcpd-static-static.conf")) ==
                            HostLines(placeholder),
                  "reservation: placeholder" + at);
            CheckNoLeftovers(check, "reservation:" + at);
            disk.Release();
            check(NextRestartServes(line) == set, "reservation: next restart" + at);

            const std::string url = "http://wpad" + std::to_string(pages) + ".lan/wpad.dat";
            const std::string settings = readFile("/etc/dhcpd/wpad-eth0.info");
            const std::string fragment = readFile("/etc/dhcpd/wpad-eth0.conf");
            disk.LeaveFree(pages);
            const Json::Value wpad = varo::test::CallHandler(
                &DHCPWpadSet, R"({"ifname":"eth0","enable":true,"url":")" + url + R"("})");
            const bool wpadSet = wpad["success"].asBool();
            const std::string option = "dhcp-option=tag:eth00,252," + url;
            check(wpadSet ? readFile("/etc/dhcpd/wpad-eth0.conf") == option + "\n"
                          : readFile("/etc/dhcpd/wpad-eth0.conf") == fragment,
                  "wpad: fragment" + at);
            const bool settingsNew =
                readFile("/etc/dhcpd/wpad-eth0.info").find(url) != std::string::npos;
            check(wpadSet ? settingsNew : readFile("/etc/dhcpd/wpad-eth0.info") == settings,
                  "wpad: settings" + at);
            CheckNoLeftovers(check, "wpad:" + at);
            disk.Release();
            check(NextRestartServes(option) == wpadSet, "wpad: next restart" + at);
        }
    });
}

// Every file of the root that a change may touch, with its content, by system path: the
// store, the fragments, the WPAD and static-host files, the lease files (everything under
// /etc) and the service script's state with the configuration in force (under /var/lib).
// Left out: the script and its settings, and what every run of the script may write of
// its own: the record of a configuration it refused, of the leases dnsmasq started with, and
// the second names it gives the files in force before installing new ones (also when the
// run on files put back installs the same configuration again).
std::map<std::string, std::string> WatchedFiles(const std::string& rootDir) {
    std::map<std::string, std::string> files;
    for (const char* top : {"/etc", "/var/lib"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(rootDir + top, ec)) {
            if (!e.is_regular_file()) continue;
            const std::string sys = e.path().string().substr(rootDir.size());
            if (sys.rfind("/etc/rc.network", 0) == 0 ||
                sys == "/var/lib/varo-dhcp/dnsmasq.conf.refused" ||
                sys == "/var/lib/varo-dhcp/dnsmasq.conf.previous" ||
                sys == "/var/lib/varo-dhcp/dnsmasq.hosts.previous" ||
                sys == "/var/lib/varo-dhcp/dnsmasq.opts.previous" ||
                sys == "/var/lib/varo-dhcp/leases.at-start")
                continue;
            files[sys] = varo::test::ReadRealFile(e.path().string());
        }
    }
    return files;
}

// The system paths whose content differs between two WatchedFiles.
std::string Changed(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
    std::string changed;
    for (const auto& [sys, content] : before) {
        auto it = after.find(sys);
        if (it == after.end())
            changed += " " + sys + " (gone)";
        else if (it->second != content)
            changed += " " + sys;
    }
    for (const auto& [sys, content] : after)
        if (!before.count(sys)) changed += " " + sys + " (new)";
    return changed;
}

// The full-disk sweep: at every free-space level from 0 to 384 KiB in 4 KiB steps, server
// "set" (both families), reservation "set", WPAD "set", "delete_devices" and "list" each
// answer success with the change in force (in the configuration the service script
// assembled, or in the lease files), or an error with every file as it was. One removal
// error may keep the change: "delete_devices" whose restart fails keeps the removal, done
// in both lease files, and says so in its log line. Levels are shared out among workers,
// each on a small disk of its own.
TEST_F(FullDiskTest, EveryChangeIsInForceOrLeavesEveryFileAsItWas) {
    constexpr unsigned long kLevels = 96;  // pages of 4 KiB: 0 to 384 KiB free
    constexpr int kWorkers = 6;
    // Both families stored: server "set" changes the records of a configured interface. (A
    // family new to an interface that is refused leaves its fragment switched off, as
    // dhcp-apply documents and ServerSetLeavesStoreFragmentsAndServiceAgreeing checks.)
    DhcpServer().Set("eth0", Conf4());
    DhcpServer().Set("eth0", Conf6(DhcpServer::Conf6::STATEFUL));
    const std::string t = std::to_string(time(nullptr) + 86400);
    // dnsmasq's lease file holds many other leases, so that its rewrite takes pages of its own.
    std::string otherLeases;
    for (int i = 0; i < 400; ++i)
        otherLeases += t + " 02:00:00:00:" + std::to_string(10 + i / 100) + ":" +
                       std::to_string(10 + i % 90) + " 10.9." + std::to_string(i / 200) + "." +
                       std::to_string(i % 200 + 1) + " other-" + std::to_string(i) + " *\n";
    OnSmallDisks(kWorkers, [&](SmallDisk& disk, const Check& check, int worker) {
        const auto call = [](APIHandler handler, const std::string& params) {
            return varo::test::CallHandler(handler, params);
        };
        struct Op {
            const char* name;
            std::function<void(unsigned long)> prepare;  // with space
            std::function<Json::Value(unsigned long)> run;
            std::function<bool(unsigned long, const Json::Value&)> inForce;
        };
        const auto v4Begin = [](unsigned long pages) {
            return "192.168.1." + std::to_string(100 + pages % 2 * 10);
        };
        const auto v6Begin = [](unsigned long pages) {
            return "fd00:1:2:3::" + std::to_string(100 + pages % 2 * 10);
        };
        const auto reservedIp = [](unsigned long pages) {
            return "192.168.1." + std::to_string(2 + pages);
        };
        const auto url = [](unsigned long pages) {
            return "http://wpad" + std::to_string(pages) + ".lan/wpad.dat";
        };
        const std::string gone = t + " aa:bb:cc:dd:ee:01 192.168.1.31 gone eth0\n";
        const std::string kept = t + " aa:bb:cc:dd:ee:02 192.168.1.32 kept eth0\n";
        const std::string dGone = t + " aa:bb:cc:dd:ee:01 192.168.1.31 gone *\n";
        const std::string dKept = t + " aa:bb:cc:dd:ee:02 192.168.1.32 kept *\n";
        const std::string expired = "1000 aa:bb:cc:dd:ee:03 192.168.1.33 old eth0\n";
        const Op ops[] = {
            {"server set", [](unsigned long) {},
             [&](unsigned long pages) {
                 return call(&DHCPSet, R"({"ifname":"eth0","ipv4":{"enable":true,"begin":")" +
                                           v4Begin(pages) +
                                           R"(","end":"192.168.1.200","prefix":24,)"
                                           R"("gateway":"192.168.1.1","dns1":"8.8.8.8","dns2":"",)"
                                           R"("domain":"","lease":86400,"use_host_dns":false},)"
                                           R"("ipv6":{"enable":true,"type":"stateful",)"
                                           R"("prefix":"fd00:1:2:3::","begin":")" +
                                           v6Begin(pages) +
                                           R"(","end":"fd00:1:2:3::1ff","gateway":"fe80::1%lo",)"
                                           R"("dns1":"2001:db8::53","dns2":"",)"
                                           R"("prefer_life_time":3600,"valid_life_time":7200,)"
                                           R"("use_host_dns":false}})");
             },
             [&](unsigned long pages, const Json::Value&) {
                 return ActiveHas("dhcp-range=set:eth00," + v4Begin(pages) +
                                  ",192.168.1.200,255.255.255.0,86400") &&
                        ActiveHas("dhcp-range=set:eth0@v6," + v6Begin(pages) +
                                  ",fd00:1:2:3::1ff,64,7200");
             }},
            {"reservation set", [](unsigned long) {},
             [&](unsigned long pages) {
                 return call(&DHCPSetAddressReservation,
                             R"({"reservationData":[{"mac":"02:00:00:aa:bb:cc","ip":")" +
                                 reservedIp(pages) + R"("}]})");
             },
             [&](unsigned long pages, const Json::Value&) {
                 return ActiveHas("dhcp-host=02:00:00:aa:bb:cc,," + reservedIp(pages) + ",86400");
             }},
            {"WPAD set", [](unsigned long) {},
             [&](unsigned long pages) {
                 return call(&DHCPWpadSet,
                             R"({"ifname":"eth0","enable":true,"url":")" + url(pages) + R"("})");
             },
             [&](unsigned long pages, const Json::Value&) {
                 return ActiveHas("dhcp-option=tag:eth00,252," + url(pages)) &&
                        readFile("/etc/dhcpd/wpad-eth0.info").find(url(pages)) != std::string::npos;
             }},
            {"delete_devices",
             [&](unsigned long) {
                 writeFile("/etc/dhcpd/dhcpd-leases.log", gone + kept);
                 writeFile("/etc/dhcpd/dhcpd.conf.leases", dGone + dKept + otherLeases);
             },
             [&](unsigned long) {
                 return call(&DHCPClientListDeleteDevices, R"({"ipv4":["aa:bb:cc:dd:ee:01"]})");
             },
             [&](unsigned long, const Json::Value&) {
                 return readFile("/etc/dhcpd/dhcpd-leases.log") == kept &&
                        readFile("/etc/dhcpd/dhcpd.conf.leases") == dKept + otherLeases;
             }},
            {"list",
             [&](unsigned long) {
                 // The log's end time is refreshed from dnsmasq's file and the expired
                 // record pruned, so the list writes the log.
                 writeFile("/etc/dhcpd/dhcpd-leases.log",
                           "2000 aa:bb:cc:dd:ee:02 192.168.1.32 kept eth0\n" + expired);
                 writeFile("/etc/dhcpd/dhcpd.conf.leases", dKept + otherLeases);
             },
             [&](unsigned long) {
                 return call(&DHCPGetClientList<LeaseV4V6>, R"({"ifname":"eth0"})");
             },
             [&](unsigned long, const Json::Value& answer) {
                 const Json::Value& v4 = answer["data"]["clientList"]["ipv4"];
                 return readFile("/etc/dhcpd/dhcpd-leases.log") == kept && v4.size() == 1 &&
                        v4[0]["ip"].asString() == "192.168.1.32";
             }},
        };
        for (unsigned long pages = worker; pages <= kLevels; pages += kWorkers) {
            const std::string at = " with " + std::to_string(pages * 4) + " KiB free";
            for (const Op& op : ops) {
                op.prepare(pages);
                const auto before = WatchedFiles(root.dir());
                disk.LeaveFree(pages);
                varo::test::ClearLog();
                const Json::Value answer = op.run(pages);
                const auto after = WatchedFiles(root.dir());
                disk.Release();
                const std::string name = std::string(op.name) + at;
                if (answer["success"].asBool()) {
                    check(op.inForce(pages, answer), name + ": answered success, not in force");
                } else if (std::string(op.name) == "delete_devices" && op.inForce(pages, answer)) {
                    // The removal stands; the restart failed, and the line says so.
                    bool said = false;
                    for (const std::string& line : varo::test::LogLines())
                        said = said || line.rfind("dhcp_base:N Removed the devices; ", 0) == 0;
                    check(said, name + ": removal kept without saying so");
                } else {
                    const std::string changed = Changed(before, after);
                    check(changed.empty(), name + ": answered an error, changed" + changed);
                }
                CheckNoLeftovers(check, " (" + name + ")");
            }
        }
    });
}

}  // namespace
