// The packages under a real systemd: a container booted by systemd-nspawn with systemd as
// PID 1, on an overlay of this machine's root (the machine's files below, the container's
// changes in a tmpfs), with a private network whose one link is a veth pair: eth1 in the
// container, where dnsmasq serves, and its peer moved into a network namespace of the test,
// where busybox's udhcpc asks for leases. The test installs the packages of this build with
// apt, enables the units and checks every step of a device's life through systemctl,
// journalctl, the API (curl inside the container, with the token) and a DHCP client: changes
// that restart dnsmasq (one at a time, and back to back as the page makes them), dnsmasq in a
// unit of its own (its user, its cgroup, systemd starting it again after a kill), a local
// account without the token, restarts, a reboot, an upgrade to a build of a higher version,
// remove and purge. Each step's time is printed.
//
// Label `package`. It needs root, systemd-nspawn (Debian systemd-container) and busybox;
// without them, or where nspawn cannot boot a container, it skips with the reason.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "fixture.h"
#include "package_build.h"

namespace {

namespace fs = std::filesystem;
using varo::test::HasLine;
using varo::test::ProgramRun;
using varo::test::ReadRealFile;
using varo::test::RunProgram;
using varo::test::StartedProgram;

constexpr char kRoot[] = "/var/lib/varo-dhcpserver";
constexpr char kServerApi[] = "VARO.Core.Network.DHCPServer";
constexpr char kClientMac[] = "02:00:00:b0:07:01";
constexpr char kReserved[] = "192.168.77.50";
constexpr char kWpadUrl[] = "http://wpad.boot.test/wpad.dat";
constexpr char kDebDir[] = "/var/tmp/varo-boot";  // in the container

// The times of the test's steps, each printed as it ends and all of them at the end.
class Steps {
public:
    void Begin(const std::string& name) {
        End();
        name_ = name;
        start_ = std::chrono::steady_clock::now();
    }
    void End() {
        if (name_.empty()) return;
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        char line[160];
        std::snprintf(line, sizeof line, "%6.1f s  %s", s, name_.c_str());
        lines_.push_back(line);
        std::printf("boot test step: %s\n", line);
        std::fflush(stdout);
        name_.clear();
    }
    ~Steps() {
        End();
        std::printf("boot test steps:\n");
        for (const std::string& line : lines_) std::printf("  %s\n", line.c_str());
    }

private:
    std::string name_;
    std::chrono::steady_clock::time_point start_;
    std::vector<std::string> lines_;
};

// Why this machine cannot run the test, or empty.
std::string CannotRun() {
    if (geteuid() != 0) return "needs root (systemd-nspawn, mounts, network namespaces)";
    if (!varo::test::OnPath("systemd-nspawn"))
        return "needs systemd-nspawn (Debian systemd-container; scripts/deps.sh installs it)";
    for (const char* program : {"busybox", "ip", "nsenter", "cpack", "apt-get"})
        if (!varo::test::OnPath(program)) return std::string("needs ") + program;
    if (!fs::exists("/lib/systemd/systemd")) return "needs systemd (/lib/systemd/systemd)";
    return "";
}

// `text` with every line that holds `needle` counted.
int CountLines(const std::string& text, const std::string& needle) {
    int count = 0;
    for (const std::string& line : varo::test::TextLines(text))
        if (line.find(needle) != std::string::npos) ++count;
    return count;
}

// `text` as JSON; what could not be read as {"unreadable": TEXT}.
Json::Value ReadJson(const std::string& text) {
    try {
        return varo::test::ParseJson(text);
    } catch (const std::exception&) {
        Json::Value out;
        out["unreadable"] = text;
        return out;
    }
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The container: an overlay of / (upper layer in a tmpfs of the test), systemd-nspawn with
// systemd as PID 1, and the client's namespace on the host end of its veth pair.
class Container {
public:
    explicit Container(const std::string& dir)
        : dir_(dir),
          layers_(dir + "/layers"),
          merged_(dir + "/merged"),
          name_("varo-boot-" + std::to_string(getpid())),
          hostIf_("vb" + std::to_string(getpid() % 100000)),
          clientNs_("varo-boot-" + std::to_string(getpid())) {}

    ~Container() {
        Poweroff();
        RunProgram({"ip", "netns", "del", clientNs_});
        if (overlay_) umount2(merged_.c_str(), MNT_DETACH);
        if (tmpfs_) umount2(layers_.c_str(), MNT_DETACH);
    }

    // Mounts the overlay; empty, or why it cannot be made.
    std::string Mount() {
        fs::create_directories(layers_);
        fs::create_directories(merged_);
        if (mount("tmpfs", layers_.c_str(), "tmpfs", 0, "mode=0755") != 0)
            return std::string("cannot mount a tmpfs: ") + strerror(errno);
        tmpfs_ = true;
        fs::create_directories(layers_ + "/upper");
        fs::create_directories(layers_ + "/work");
        const std::string options =
            "lowerdir=/,upperdir=" + layers_ + "/upper,workdir=" + layers_ + "/work";
        if (mount("overlay", merged_.c_str(), "overlay", 0, options.c_str()) != 0)
            return std::string("cannot mount an overlay of /: ") + strerror(errno);
        overlay_ = true;
        return "";
    }

    // Boots systemd in the container and waits until it has started its units, then sets up
    // the host end of the veth pair in the client's namespace. Empty, or why it did not boot.
    std::string Boot() {
        if (RunProgram({"ip", "netns", "add", clientNs_}).status != 0 && !ClientNsExists())
            return "cannot make the client's network namespace";
        // nspawn runs in the client's namespace (entered alone: the machine's /sys and its
        // cgroups stay in view), so the host end of the pair is made there: a link that
        // comes and goes in the machine's own namespace is a network change to every
        // Chromium running (the browser tests), which fails its page's requests.
        nspawn_ = std::make_unique<StartedProgram>(std::vector<std::string>{
            "nsenter", "--net=/run/netns/" + clientNs_, "--", "systemd-nspawn", "--quiet", "-D",
            merged_, "-M", name_, "--register=no", "--keep-unit", "--private-network",
            "--network-veth-extra=" + hostIf_ + ":eth1", "--console=passive", "--boot"});
        // A boot beside a full test run (browsers, builds, sanitizer tests) has been slow:
        // the deadline is for a boot that hangs, not for a slow one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        leader_ = -1;
        while (leader_ < 0 && nspawn_->Running() && std::chrono::steady_clock::now() < deadline) {
            leader_ = FindLeader();
            if (leader_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (leader_ < 0) return "systemd-nspawn did not start systemd: " + Log();
        std::string state;
        while (std::chrono::steady_clock::now() < deadline) {
            state = Trimmed(Run({"systemctl", "is-system-running"}).out);
            if (state == "running" || state == "degraded") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (state != "running" && state != "degraded")
            return "systemd in the container did not finish starting (" + state + "): " + Log();
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"ip", "-n", clientNs_, "link", "set", hostIf_, "address",
                                       kClientMac},
              {"ip", "-n", clientNs_, "link", "set", hostIf_, "up"},
              {"ip", "-n", clientNs_, "link", "set", "lo", "up"}}) {
            const ProgramRun run = RunProgram(step);
            if (run.status != 0) return "cannot set up the client's link: " + run.err;
        }
        return "";
    }

    // Runs argv in the container (all its namespaces) with a plain environment.
    ProgramRun Run(const std::vector<std::string>& argv,
                   const std::optional<std::string>& input = std::nullopt, int timeout = 60) {
        std::vector<std::string> full = {"nsenter",
                                         "-t",
                                         std::to_string(leader_),
                                         "-a",
                                         "--",
                                         "env",
                                         "-i",
                                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                         "LC_ALL=C.UTF-8"};
        full.insert(full.end(), argv.begin(), argv.end());
        return RunProgram(full, {}, input, timeout);
    }
    ProgramRun Sh(const std::string& script, const std::optional<std::string>& input = std::nullopt,
                  int timeout = 60) {
        return Run({"/bin/sh", "-c", script}, input, timeout);
    }

    // The host's path of a file of the container.
    std::string Path(const std::string& inContainer) const { return merged_ + inContainer; }

    // `systemctl reboot` in the container: nspawn ends with 133, as it does for a reboot,
    // and is started again on the same overlay. Empty, or what went wrong.
    std::string Reboot() {
        Run({"systemctl", "reboot"});
        const ProgramRun end = nspawn_->Wait(60);
        if (end.status != 133)
            return "systemd-nspawn ended with " + std::to_string(end.status) +
                   " on reboot: " + end.out + end.err;
        return Boot();
    }

    void Poweroff() {
        if (!nspawn_ || !nspawn_->Running()) return;
        Run({"systemctl", "poweroff", "--no-block"});
        if (nspawn_->Wait(30).timedOut) nspawn_->Stop(SIGKILL, 5);
    }

    // The client in its namespace: udhcpc's DHCP exchange from the start (no address asked
    // for); the address it was given and the WPAD URL it received, empty when none.
    std::pair<std::string, std::string> Lease() {
        const std::string events = dir_ + "/udhcpc.events", script = dir_ + "/udhcpc.script";
        std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = bound ] && echo \"${ip:-} ${wpad:-}\" >> "
                              << events << "\nexit 0\n";
        chmod(script.c_str(), 0755);
        unlink(events.c_str());
        RunProgram({"ip",
                    "netns",
                    "exec",
                    clientNs_,
                    "busybox",
                    "udhcpc",
                    "-f",
                    "-q",
                    "-n",
                    "-i",
                    hostIf_,
                    "-s",
                    script,
                    "-O",
                    "wpad",
                    "-x",
                    "hostname:boot-client",
                    "-t",
                    "10",
                    "-T",
                    "1",
                    "-A",
                    "1"},
                   {}, std::nullopt, 40);
        const std::vector<std::string> bound = varo::test::TextLines(ReadRealFile(events));
        if (bound.empty()) return {};
        const std::string& line = bound.back();
        const size_t space = line.find(' ');
        return {line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)};
    }

    std::string Log() const { return nspawn_ ? nspawn_->OutSoFar() + nspawn_->ErrSoFar() : ""; }

private:
    // The container's PID 1: the child of nspawn that runs systemd.
    pid_t FindLeader() const {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string stat = ReadRealFile(entry.path().string() + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos || stat.find("(systemd)") == std::string::npos) continue;
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 &&
                ppid == nspawn_->pid())
                return std::stoi(entry.path().filename().string());
        }
        return -1;
    }
    bool ClientNsExists() const { return fs::exists("/run/netns/" + clientNs_); }

    std::string dir_, layers_, merged_, name_, hostIf_, clientNs_;
    std::unique_ptr<StartedProgram> nspawn_;
    pid_t leader_ = -1;
    bool tmpfs_ = false, overlay_ = false;
};

class BootTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = CannotRun();
        if (!why.empty()) GTEST_SKIP() << why;
        char tmpl[] = "/tmp/varo-boot-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        container_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // One API call inside the container, over HTTP with the service's token.
    Json::Value Api(const std::string& api, int version, const std::string& method,
                    const std::string& params = "{}") {
        const ProgramRun run = container_->Sh(
            std::string("curl -sS --max-time 60 -H \"Authorization: Bearer $(cat ") + kRoot +
                "/webapi.token)\" --data-binary @- http://127.0.0.1:8080/webapi/" + api + "/" +
                std::to_string(version) + "/" + method,
            params, 90);
        return ReadJson(run.out + run.err);
    }
    // A GET of a host path inside the container with the service's token, as JSON.
    Json::Value AuthorizedGet(const std::string& path) {
        const ProgramRun run = container_->Sh(
            std::string("curl -sS --max-time 30 -H \"Authorization: Bearer $(cat ") + kRoot +
            "/webapi.token)\" http://127.0.0.1:8080" + path);
        return ReadJson(run.out + run.err);
    }
    // The HTTP status of a GET inside the container, and the body.
    std::pair<std::string, std::string> Get(const std::string& path) {
        const ProgramRun run =
            container_->Sh("curl -sS -w '\\n%{http_code}' http://127.0.0.1:8080" + path);
        const size_t nl = run.out.rfind('\n');
        if (nl == std::string::npos) return {run.out, ""};
        return {run.out.substr(nl + 1), run.out.substr(0, nl)};
    }
    // The pid in dnsmasq's pid file, when that process runs dnsmasq in the container. (The
    // root's pid file links to the unit's, in the container's /run.)
    std::string DnsmasqPid() {
        const std::string pid = Trimmed(
            container_->Run({"cat", std::string(kRoot) + "/var/run/varo-dhcp/dnsmasq.pid"}).out);
        if (pid.empty()) return "";
        return Trimmed(container_->Run({"cat", "/proc/" + pid + "/comm"}).out) == "dnsmasq" ? pid
                                                                                            : "";
    }
    // The first field of the line `key:` of /proc/PID/status in the container.
    std::string ProcStatus(const std::string& pid, const std::string& key) {
        std::smatch m;
        const std::string status = container_->Run({"cat", "/proc/" + pid + "/status"}).out;
        return std::regex_search(status, m, std::regex("\n" + key + ":\\s+(\\S+)")) ? m[1].str()
                                                                                 : "";
    }
    std::string Uid(const std::string& user) {
        return Trimmed(container_->Run({"id", "-u", user}).out);
    }
    // One change of a back-to-back series: the call, whether it restarts dnsmasq, and the
    // parts of a line the configuration in force must hold after it (or must not: `absent`).
    struct Change {
        std::string api;
        bool restarts;
        std::string params;
        std::vector<std::string> line;
        bool absent = false;
    };
    // The configuration in force: dnsmasq's configuration file, and the lines of the hosts
    // and options files it re-reads, as the dhcp-host and dhcp-option lines they stand for.
    std::string InForce() {
        const std::string state = container_->Path(std::string(kRoot) + "/var/lib/varo-dhcp/dnsmasq");
        std::string conf = ReadRealFile(state + ".conf");
        for (const auto& [file, key] : {std::pair{".hosts", "dhcp-host="}, {".opts", "dhcp-option="}})
            for (const std::string& line : varo::test::TextLines(ReadRealFile(state + file)))
                conf += key + line + "\n";
        return conf;
    }
    // Makes the changes one after the other, with no wait and no DHCP exchange between
    // them; the number that did not answer success or are not in force (in a new dnsmasq
    // after a server set, in the same one after a reservation or WPAD set).
    int BackToBack(const char* series, const std::vector<Change>& changes) {
        int failed = 0;
        std::string before = DnsmasqPid();
        for (size_t i = 0; i < changes.size(); ++i) {
            const Change& c = changes[i];
            SCOPED_TRACE(std::string(series) + " #" + std::to_string(i + 1));
            const Json::Value answer = Api(c.api, 1, "set", c.params);
            const bool holds = HasLine(InForce(), c.line) != c.absent;
            const std::string now = DnsmasqPid();
            if (!answer["success"].asBool() || !holds || now.empty() ||
                (now != before) != c.restarts) {
                ++failed;
                ADD_FAILURE() << c.params << " answered " << answer << "; line "
                              << (holds ? "" : "not ") << "in force; dnsmasq " << before
                              << " -> " << now;
            }
            before = now;
        }
        std::printf("boot test back-to-back %s: %d of %zu changes failed\n", series, failed,
                    changes.size());
        return failed;
    }
    std::string Systemctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"systemctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Trimmed(container_->Run(argv, std::nullopt, 120).out);
    }
    std::string ActiveStates() {
        return Systemctl({"is-active", "varo-dhcp.service", "varo-webapi.service"});
    }
    std::string MainPid() { return Systemctl({"show", "-p", "MainPID", "--value", "varo-webapi"}); }
    std::string Journal() {
        return container_->Run({"journalctl", "-b", "--no-pager", "-o", "cat"}).out;
    }
    // The journal once a line holds `needle` (journald takes a unit's lines in its own time,
    // after the program has gone on), or as it is after 30 s.
    std::string JournalWith(const std::string& needle) {
        return Eventually([&] { return Journal(); },
                          [&](const std::string& j) { return CountLines(j, needle) > 0; });
    }
    // What `read` gives once `done` holds for it, or what it gives after 30 s.
    template <class Read, class Done>
    static std::string Eventually(Read read, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string got = read();
        while (!done(got) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            got = read();
        }
        return got;
    }
    // Waits until the API answers (the unit is active as soon as serve runs, before it binds).
    bool ApiAnswers() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            if (Api(kServerApi, 1, "get")["success"].asBool()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    ProgramRun Apt(const std::string& args) {
        return container_->Sh(
            "DEBIAN_FRONTEND=noninteractive apt-get -y -q "
            "--no-install-recommends -o Dpkg::Options::=--force-confold " +
                args + " 2>&1",
            std::nullopt, 240);
    }
    void CopyDebs(const std::string& from, const std::string& version) {
        fs::create_directories(container_->Path(kDebDir));
        for (const char* package : {"varo-dhcpserver", "varo-dhcpserver-dev"})
            fs::copy_file(varo::test::DebFile(from, package, version),
                          varo::test::DebFile(container_->Path(kDebDir), package, version),
                          fs::copy_options::overwrite_existing);
    }
    std::string InstallDebs(const std::string& version) {
        std::string args = "install";
        for (const char* package : {"varo-dhcpserver", "varo-dhcpserver-dev"})
            args += " " + varo::test::DebFile(kDebDir, package, version);
        const ProgramRun run = Apt(args);
        return run.status == 0 ? "" : run.out;
    }
    std::string Version(const std::string& package) {
        return Trimmed(container_->Run({"dpkg-query", "-W", "-f=${Version}", package}).out);
    }

    std::string dir_;
    std::unique_ptr<Container> container_;
};

std::string ServerSet(const std::string& first, const std::string& last) {
    return R"({"ifname": "eth1", "ipv4": {"enable": true, "begin": ")" + first + R"(", "end": ")" +
           last +
           R"(", "prefix": 24, "gateway": "192.168.77.1", "dns1": "192.168.77.1",
             "dns2": "", "domain": "boot", "lease": 3600, "use_host_dns": false}})";
}

// An address of 192.168.77.0/24 from `first` to `last` (last octets).
bool InRange(const std::string& address, int first, int last) {
    std::smatch m;
    static const std::regex inNet(R"(192\.168\.77\.([0-9]+))");
    if (!std::regex_match(address, m, inNet)) return false;
    const int host = std::stoi(m[1]);
    return host >= first && host <= last;
}

std::string ReservationsOf(const std::vector<std::pair<std::string, std::string>>& hosts) {
    std::string rows;
    for (const auto& [mac, ip] : hosts)
        rows += std::string(rows.empty() ? "" : ", ") + R"({"mac": ")" + mac + R"(", "ip": ")" +
                ip + R"(", "hostname": "boot-reserved"})";
    return R"({"reservationData": [)" + rows + "]}";
}

TEST_F(BootTest, InstalledServicesUnderSystemd) {
    Steps steps;
    steps.Begin("packages of this build (cpack)");
    const std::string debs = dir_ + "/debs";
    // The build of the higher version runs meanwhile; the upgrade waits for it.
    std::string upgradeDir, upgradeDebs;
    auto upgradeBuild = std::async(std::launch::async, [&upgradeDir, &upgradeDebs] {
        return varo::test::BuildUpgrade(upgradeDir, upgradeDebs);
    });
    ASSERT_EQ(varo::test::MakeDebs(varo::test::BuildDir(), debs), "");
    const std::string cache = ReadRealFile(varo::test::BuildDir() + "/CMakeCache.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(cache, m, std::regex("VARO_VERSION:STRING=(\\S+)")));
    const std::string baseVersion = m[1];

    steps.Begin("overlay of / and boot of systemd in nspawn");
    container_ = std::make_unique<Container>(dir_);
    const std::string unmounted = container_->Mount();
    if (!unmounted.empty()) GTEST_SKIP() << unmounted;
    // The container starts the base system only: the services this machine's administrator
    // enabled (another DHCP server, a database, ...) stay off. eth1 gets the server's
    // address at every boot, before the DHCP service starts.
    // Nor does it forbid maintainer scripts to start and stop services, as an image made
    // for containers without an init does (policy-rc.d answering 101).
    fs::remove(container_->Path("/usr/sbin/policy-rc.d"));
    const std::string units = container_->Path("/etc/systemd/system");
    for (const auto& entry : fs::directory_iterator(units))
        if (entry.path().extension() == ".wants" &&
            entry.path().filename() != "sysinit.target.wants")
            fs::remove_all(entry.path());
    std::ofstream(units + "/varo-boot-net.service")
        << "[Unit]\nDescription=Address of the boot test's link\nBefore=varo-dhcp.service\n"
           "[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/sbin/ip link set eth1 up\n"
           "ExecStart=/sbin/ip addr replace 192.168.77.1/24 dev eth1\n"
           "[Install]\nWantedBy=multi-user.target\n";
    fs::create_directories(units + "/multi-user.target.wants");
    fs::create_symlink("../varo-boot-net.service",
                       units + "/multi-user.target.wants/varo-boot-net.service");
    // The root of an earlier package, whose services ran as root: every file root's. The
    // units' user must be given all of it.
    {
        const std::string old = container_->Path(kRoot);
        for (const char* dir : {"", "/etc", "/etc/dhcpd", "/var", "/var/run", "/var/run/varo-dhcp"})
            fs::create_directories(old + dir);
        for (const char* dir : {"", "/etc", "/etc/dhcpd", "/var", "/var/run", "/var/run/varo-dhcp"})
            chmod((old + dir).c_str(), 0750);
        std::ofstream(old + "/etc/dhcpd/dhcpd.conf.leases") << "";
        std::ofstream(old + "/var/run/varo-dhcp/dnsmasq.pid") << "1\n";
        chmod((old + "/etc/dhcpd/dhcpd.conf.leases").c_str(), 0640);
    }
    const std::string unbooted = container_->Boot();
    if (!unbooted.empty()) GTEST_SKIP() << "systemd-nspawn cannot boot here: " << unbooted;

    steps.Begin("apt-get install of the packages " + baseVersion);
    CopyDebs(debs, baseVersion);
    ASSERT_EQ(InstallDebs(baseVersion), "");
    EXPECT_EQ(Version("varo-dhcpserver"), baseVersion);
    EXPECT_EQ(Version("varo-dhcpserver-dev"), baseVersion);
    EXPECT_EQ(Systemctl({"is-enabled", "varo-dhcp.service", "varo-webapi.service"}),
              "disabled\ndisabled");

    steps.Begin("systemctl enable --now; the page, API, metrics and document answer");
    EXPECT_EQ(Systemctl({"enable", "--now", "varo-dhcp.service", "varo-webapi.service"}), "");
    ASSERT_EQ(ActiveStates(), "active\nactive") << Journal();
    ASSERT_TRUE(ApiAnswers()) << Journal();
    const std::string apiUid = Uid("varo-webapi"), dnsmasqUid = Uid("dnsmasq");
    ASSERT_FALSE(apiUid.empty()) << "the package makes the API's user";
    ASSERT_FALSE(dnsmasqUid.empty());
    {
        // The API runs as its user without a capability; the root is that user's, all of it.
        EXPECT_EQ(ProcStatus(MainPid(), "Uid"), apiUid);
        EXPECT_EQ(ProcStatus(MainPid(), "CapEff"), "0000000000000000");
        EXPECT_EQ(Trimmed(container_->Run({"find", kRoot, "!", "-user", "varo-webapi"}).out), "");
        struct stat st;
        ASSERT_EQ(stat(container_->Path(std::string(kRoot) + "/webapi.token").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(stat(container_->Path(kRoot).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        const std::string token =
            Trimmed(ReadRealFile(container_->Path(std::string(kRoot) + "/webapi.token")));
        ASSERT_EQ(token.size(), 64u);
        const std::string journal =
            JournalWith(std::string("new token in ") + kRoot + "/webapi.token");
        EXPECT_EQ(journal.find(token), std::string::npos) << "the token is in the journal";
        EXPECT_EQ(CountLines(journal, std::string("new token in ") + kRoot + "/webapi.token"), 1)
            << journal;
        const auto page = Get("/");
        EXPECT_EQ(page.first, "200");
        EXPECT_NE(page.second.find("<html"), std::string::npos);
        const auto document = Get("/webapi/openapi.json");
        EXPECT_EQ(document.first, "200");
        EXPECT_TRUE(ReadJson(document.second)["openapi"].isString());
        const auto metrics = Get("/metrics");
        EXPECT_EQ(metrics.first, "200");
        EXPECT_NE(metrics.second.find("varo_dhcp_"), std::string::npos);
    }

    steps.Begin("a local account without the token changes nothing");
    {
        const std::string wpad =
            std::string(R"({"ifname": "eth1", "enable": true, "url": ")") + kWpadUrl + "\"}";
        const std::string asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
        const std::string post =
            "curl -s -o /dev/null -w '%{http_code}' --data-binary @- "
            "http://127.0.0.1:8080/webapi/VARO.Core.Network.DHCPServer.WPAD/"
            "1/set";
        EXPECT_EQ(container_->Sh(asNobody + post, wpad).out, "401");
        EXPECT_EQ(
            container_
                ->Sh(asNobody + post + " -H 'Authorization: Bearer " + std::string(64, 'a') + "'",
                     wpad)
                .out,
            "401");
        EXPECT_NE(container_->Sh(asNobody + "cat " + kRoot + "/webapi.token").status, 0);
        const ProgramRun call = container_->Sh(
            asNobody + "varo-webapi call VARO.Core.Network.DHCPServer.WPAD 1 set '" + wpad + "'");
        EXPECT_NE(call.out.rfind("{\"success\":true", 0), 0u) << call.out;
        const Json::Value got =
            Api("VARO.Core.Network.DHCPServer.WPAD", 1, "get", R"({"ifname": "eth1"})");
        EXPECT_TRUE(got["success"].asBool()) << got;
        EXPECT_EQ(varo::test::CompactJson(got).find(kWpadUrl), std::string::npos) << got;
    }

    steps.Begin("server set three times: a new dnsmasq serving each range");
    std::string pid = DnsmasqPid();
    const int ranges[][2] = {{100, 109}, {110, 119}, {120, 129}};
    for (const auto& range : ranges) {
        SCOPED_TRACE(range[0]);
        const std::string first = "192.168.77." + std::to_string(range[0]);
        const std::string last = "192.168.77." + std::to_string(range[1]);
        const Json::Value set = Api(kServerApi, 1, "set", ServerSet(first, last));
        ASSERT_TRUE(set["success"].asBool()) << set << Journal();
        const std::string now = DnsmasqPid();
        ASSERT_FALSE(now.empty()) << Journal();
        EXPECT_NE(now, pid);
        pid = now;
        const Json::Value got = Api(kServerApi, 1, "get");
        EXPECT_EQ(got["data"]["data"][0]["ipv4"]["begin"], first) << got;
        const auto lease = container_->Lease();
        EXPECT_TRUE(InRange(lease.first, range[0], range[1])) << lease.first << Journal();
    }

    steps.Begin("reservation set, WPAD set (re-read), delete_devices (released), all in the "
                "same dnsmasq: the client gets the reserved address");
    {
        const std::string changes[][3] = {
            {"VARO.Core.Network.DHCPServer.Reservation", "set",
             std::string(R"({"reservationData": [{"mac": ")") + kClientMac + R"(", "ip": ")" +
                 kReserved + R"(", "hostname": "boot-reserved"}]})"},
            {"VARO.Core.Network.DHCPServer.WPAD", "set",
             std::string(R"({"ifname": "eth1", "enable": true, "url": ")") + kWpadUrl + "\"}"},
            {"VARO.Core.Network.DHCPServer.ClientList", "delete_devices",
             std::string(R"({"ipv4": [")") + kClientMac + "\"]}"},
        };
        for (const auto& change : changes) {
            SCOPED_TRACE(change[0] + " " + change[1]);
            const Json::Value answer = Api(change[0], 1, change[1], change[2]);
            EXPECT_TRUE(answer["success"].asBool()) << answer << Journal();
            const std::string now = DnsmasqPid();
            ASSERT_FALSE(now.empty()) << Journal();
            // dnsmasq re-reads reservations and WPAD, and releases a removed client's lease.
            EXPECT_EQ(now, pid) << "the change restarted dnsmasq" << Journal();
            pid = now;
        }
        const auto lease = container_->Lease();
        EXPECT_EQ(lease, std::pair(std::string(kReserved), std::string(kWpadUrl))) << Journal();
    }
    steps.Begin("back to back: 10 server, 30 reservation, 10 WPAD sets, 10 reserve-then-remove");
    {
        const std::string reservationApi = "VARO.Core.Network.DHCPServer.Reservation";
        const std::string wpadApi = "VARO.Core.Network.DHCPServer.WPAD";
        int failed = 0;
        std::vector<Change> servers;
        for (int i = 0; i < 10; ++i) {
            const std::string first = i % 2 ? "192.168.77.120" : "192.168.77.100";
            const std::string last = i % 2 ? "192.168.77.129" : "192.168.77.109";
            servers.push_back({kServerApi, true, ServerSet(first, last), {"dhcp-range=", first + "," + last}});
        }
        failed += BackToBack("server sets", servers);
        std::vector<Change> reservations;
        // Down to the reserved address, which the client holds at the end.
        for (int i = 0; i < 30; ++i) {
            const std::string ip = "192.168.77." + std::to_string(79 - i);
            reservations.push_back({reservationApi, false, ReservationsOf({{kClientMac, ip}}),
                                    {"dhcp-host=", kClientMac, ip + ","}});
        }
        failed += BackToBack("reservation sets", reservations);
        EXPECT_EQ(container_->Lease().first, kReserved) << Journal();
        std::vector<Change> wpads;
        for (int i = 0; i < 10; ++i) {
            const std::string url = i == 9 ? kWpadUrl : "http://wpad" + std::to_string(i) + ".boot.test/x.dat";
            wpads.push_back({wpadApi, false, R"({"ifname": "eth1", "enable": true, "url": ")" + url + "\"}",
                             {"dhcp-option=", ",252,", url}});
        }
        failed += BackToBack("WPAD sets", wpads);
        EXPECT_EQ(container_->Lease(), std::pair(std::string(kReserved), std::string(kWpadUrl)));
        std::vector<Change> pairs;
        const std::vector<std::string> other = {"dhcp-host=", "02:00:00:b0:07:02", "192.168.77.60,"};
        for (int i = 0; i < 10; ++i) {
            pairs.push_back({reservationApi, false,
                             ReservationsOf({{kClientMac, kReserved}, {"02:00:00:b0:07:02", "192.168.77.60"}}),
                             other});
            pairs.push_back({reservationApi, false, ReservationsOf({{kClientMac, kReserved}}), other, true});
        }
        failed += BackToBack("reserve-then-remove pairs", pairs);
        EXPECT_EQ(container_->Lease(), std::pair(std::string(kReserved), std::string(kWpadUrl)));
        std::printf("boot test back-to-back: %d of 80 changes failed\n", failed);
        const std::string journal = Journal();
        EXPECT_EQ(CountLines(journal, "Address already in use"), 0) << journal;
        EXPECT_EQ(CountLines(journal, "left-over process"), 0) << journal;
    }

    steps.Begin("dnsmasq in its unit, as its user; nobody cannot signal it; kill -9 repaired");
    {
        pid = DnsmasqPid();
        ASSERT_FALSE(pid.empty());
        EXPECT_EQ(Systemctl({"show", "-p", "MainPID", "--value", "varo-dnsmasq.service"}), pid);
        EXPECT_NE(container_->Run({"cat", "/proc/" + pid + "/cgroup"}).out.find(
                      "/system.slice/varo-dnsmasq.service"),
                  std::string::npos);
        EXPECT_EQ(ProcStatus(pid, "Uid"), dnsmasqUid);
        EXPECT_NE(container_
                      ->Run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             "kill", "-TERM", pid})
                      .status,
                  0);
        EXPECT_EQ(DnsmasqPid(), pid);
        EXPECT_EQ(container_->Run({"kill", "-KILL", pid}).status, 0);
        const auto killed = std::chrono::steady_clock::now();
        std::string now;
        while (std::chrono::steady_clock::now() - killed < std::chrono::seconds(5)) {
            now = DnsmasqPid();
            if (!now.empty() && now != pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_FALSE(now.empty()) << "not repaired within 5 s" << Journal();
        EXPECT_NE(now, pid);
        pid = now;
        EXPECT_EQ(ActiveStates(), "active\nactive");
        // What the page shows of it, read by the API's unprivileged user: the new dnsmasq
        // running, and its unit's journal (through the service's door).
        const Json::Value service = AuthorizedGet("/webapi/device/service");
        EXPECT_TRUE(service["data"]["served"].asBool()) << service;
        EXPECT_EQ(std::to_string(service["data"]["pid"].asInt()), pid) << service;
        const Json::Value log = AuthorizedGet("/webapi/device/log?lines=200");
        EXPECT_EQ(log["data"]["source"].asString(), "journal") << log;
        bool dnsmasqLine = false;
        for (const Json::Value& line : log["data"]["lines"])
            dnsmasqLine = dnsmasqLine || line.asString().find("dnsmasq") != std::string::npos;
        EXPECT_TRUE(dnsmasqLine) << log;
        EXPECT_EQ(container_->Lease(), std::pair(std::string(kReserved), std::string(kWpadUrl)));
    }
    steps.Begin("a start dnsmasq refuses: its own reason, the previous configuration back");
    {
        // Another program holds the DHCP port: dnsmasq passes its check and cannot start.
        // (It takes the port while dnsmasq is stopped.)
        EXPECT_EQ(Systemctl({"stop", "varo-dnsmasq.service"}), "");
        const std::string holder = Trimmed(
            container_
                ->Sh("setsid python3 -c 'import socket, time; s = socket.socket(socket.AF_INET, "
                     "socket.SOCK_DGRAM); s.bind((\"0.0.0.0\", 67)); time.sleep(60)' "
                     ">/dev/null 2>&1 </dev/null & echo $!")
                .out);
        ASSERT_FALSE(holder.empty());
        const std::string active = container_->Path(std::string(kRoot) + "/var/lib/varo-dhcp/dnsmasq.conf");
        const std::string inForce = ReadRealFile(active);
        const std::string wpad = "VARO.Core.Network.DHCPServer.WPAD";
        const auto wpadSet = [&](const std::string& url) {
            return Api(wpad, 1, "set", R"({"ifname": "eth1", "enable": true, "url": ")" + url + "\"}");
        };
        Json::Value answer;
        for (int i = 0; i < 50 && container_->Sh("ss -Hlunp 'sport = :67' | grep -q python").status != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer = wpadSet("http://refused.boot.test/wpad.dat");
        EXPECT_FALSE(answer["success"].asBool()) << answer;
        const std::string journal = JournalWith("rc.network: dnsmasq did not start: dnsmasq: ");
        EXPECT_NE(journal.find("rc.network: dnsmasq did not start: dnsmasq: failed to bind DHCP "
                               "server socket: Address already in use"),
                  std::string::npos)
            << journal;
        EXPECT_EQ(ReadRealFile(active), inForce) << "the previous configuration is in force";
        container_->Run({"kill", holder});
        answer = wpadSet(kWpadUrl);
        EXPECT_TRUE(answer["success"].asBool()) << answer << Journal();
        pid = DnsmasqPid();
        EXPECT_FALSE(pid.empty()) << Journal();
    }

    const Json::Value settings = Api(kServerApi, 1, "get");
    const Json::Value reservations = Api("VARO.Core.Network.DHCPServer.Reservation", 1, "get");
    const std::string leaseLog =
        container_->Path(std::string(kRoot) + "/etc/dhcpd/dhcpd-leases.log");
    // The lease helper records the lease after dnsmasq has answered the client.
    const std::string recorded =
        Eventually([&] { return ReadRealFile(leaseLog); },
                   [](const std::string& log) { return log.find(kReserved) != std::string::npos; });
    ASSERT_NE(recorded.find(kReserved), std::string::npos) << recorded;

    steps.Begin("call without --root reads the service's root");
    {
        const ProgramRun call = container_->Run({"varo-webapi", "call", kServerApi, "1", "get"});
        EXPECT_EQ(call.status, 0) << call.err;
        EXPECT_EQ(ReadJson(call.out), settings);
    }

    steps.Begin("the journal: each module line once, no chown error of the pid file");
    {
        const Json::Value refused = Api("VARO.Core.Network.DHCPServer.ClientList", 1,
                                        "delete_devices", R"({"ipv4": ["zz"]})");
        EXPECT_FALSE(refused["success"].asBool()) << refused;
        const std::string journal = JournalWith(" Wrong ipv4 mac list");
        // The line's number changes with the handlers' source; its text does not.
        EXPECT_EQ(CountLines(journal, " Wrong ipv4 mac list"), 1) << journal;
        EXPECT_EQ(CountLines(journal, "chown of PID file"), 0) << journal;
    }

    steps.Begin("systemctl restart varo-dhcp, then varo-webapi");
    {
        EXPECT_EQ(Systemctl({"restart", "varo-dhcp.service"}), "");
        EXPECT_EQ(ActiveStates(), "active\nactive");
        ASSERT_TRUE(ApiAnswers()) << Journal();
        const std::string now = DnsmasqPid();
        EXPECT_FALSE(now.empty()) << Journal();
        EXPECT_NE(now, pid);
        pid = now;
        const std::string webapi = MainPid();
        EXPECT_EQ(Systemctl({"restart", "varo-webapi.service"}), "");
        EXPECT_EQ(ActiveStates(), "active\nactive");
        ASSERT_TRUE(ApiAnswers()) << Journal();
        EXPECT_NE(MainPid(), webapi);
        EXPECT_EQ(DnsmasqPid(), pid) << "the API's restart leaves dnsmasq serving";
        EXPECT_EQ(Api(kServerApi, 1, "get"), settings);
        EXPECT_EQ(container_->Lease().first, kReserved);
    }

    steps.Begin("a reboot of the container: everything comes back");
    {
        const std::string rebooted = container_->Reboot();
        ASSERT_EQ(rebooted, "");
        // The shutdown stopped the switch, and dnsmasq with it, without a failure.
        const std::string before =
            container_->Run({"journalctl", "-b", "-1", "--no-pager", "-o", "cat"}).out;
        EXPECT_EQ(CountLines(before, "varo-dhcp.service: Failed with result"), 0) << before;
        EXPECT_EQ(ActiveStates(), "active\nactive") << Journal();
        ASSERT_TRUE(ApiAnswers()) << Journal();
        EXPECT_FALSE(DnsmasqPid().empty()) << Journal();
        EXPECT_EQ(Api(kServerApi, 1, "get"), settings);
        EXPECT_EQ(Api("VARO.Core.Network.DHCPServer.Reservation", 1, "get"), reservations);
        EXPECT_NE(ReadRealFile(leaseLog).find(kReserved), std::string::npos);
        EXPECT_EQ(container_->Lease(), std::pair(std::string(kReserved), std::string(kWpadUrl)));
        EXPECT_EQ(CountLines(Journal(), "chown of PID file"), 0);
    }

    steps.Begin("a setting in /etc/default/varo-dhcpserver, taken at the next start");
    const std::string defaults = container_->Path("/etc/default/varo-dhcpserver");
    const std::string active =
        container_->Path(std::string(kRoot) + "/var/lib/varo-dhcp/dnsmasq.conf");
    {
        std::string text = ReadRealFile(defaults);
        const size_t at = text.find("\nDHCP_NO_PING=\n");
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, 15, "\nDHCP_NO_PING=yes\n");
        std::ofstream(defaults) << text;
        EXPECT_EQ(Systemctl({"restart", "varo-dhcp.service"}), "");
        ASSERT_TRUE(ApiAnswers());
        EXPECT_NE(ReadRealFile(active).find("\nno-ping\n"), std::string::npos);
        pid = DnsmasqPid();
    }

    steps.Begin("waiting for the build of version " + std::string(varo::test::kUpgradeVersion));
    ASSERT_EQ(upgradeBuild.get(), "");

    steps.Begin("upgrade to " + std::string(varo::test::kUpgradeVersion));
    {
        const std::string webapi = MainPid();
        CopyDebs(upgradeDebs, varo::test::kUpgradeVersion);
        ASSERT_EQ(InstallDebs(varo::test::kUpgradeVersion), "");
        EXPECT_EQ(Version("varo-dhcpserver"), varo::test::kUpgradeVersion);
        EXPECT_EQ(Version("varo-dhcpserver-dev"), varo::test::kUpgradeVersion);
        EXPECT_EQ(Trimmed(container_->Run({"varo-webapi", "--version"}).out),
                  std::string("varo-webapi ") + varo::test::kUpgradeVersion);
        EXPECT_EQ(ActiveStates(), "active\nactive");
        ASSERT_TRUE(ApiAnswers()) << Journal();
        EXPECT_NE(MainPid(), webapi) << "the API runs the new program";
        const std::string now = DnsmasqPid();
        EXPECT_FALSE(now.empty());
        EXPECT_NE(now, pid) << "dnsmasq was restarted";
        EXPECT_EQ(Api(kServerApi, 1, "get"), settings);
        EXPECT_EQ(Api("VARO.Core.Network.DHCPServer.Reservation", 1, "get"), reservations);
        EXPECT_NE(ReadRealFile(defaults).find("\nDHCP_NO_PING=yes\n"), std::string::npos);
        EXPECT_NE(ReadRealFile(active).find("\nno-ping\n"), std::string::npos);
        EXPECT_EQ(container_->Lease().first, kReserved);
        EXPECT_EQ(CountLines(Journal(), "chown of PID file"), 0);
    }

    steps.Begin("apt-get remove: services stopped, dnsmasq gone, state kept");
    {
        const ProgramRun removed = Apt("remove varo-dhcpserver-dev varo-dhcpserver");
        ASSERT_EQ(removed.status, 0) << removed.out;
        EXPECT_EQ(Systemctl({"is-active", "varo-dhcp.service", "varo-webapi.service",
                             "varo-dnsmasq.service", "varo-dhcp-control.socket"}),
                  "inactive\ninactive\ninactive\ninactive")
            << Journal();
        EXPECT_NE(container_->Run({"pidof", "dnsmasq"}).status, 0) << "dnsmasq still runs";
        EXPECT_TRUE(fs::exists(leaseLog));
        EXPECT_TRUE(fs::exists(defaults));
    }

    steps.Begin("apt-get purge: state, settings and enable links removed");
    {
        // Not while a dnsmasq of the root runs (one started by hand): the state is kept, and
        // the reason said. A process of another program whose command line names the
        // root's configuration (any account can start one) is no dnsmasq.
        const std::string conf = std::string(kRoot) + "/var/lib/varo-dhcp/dnsmasq.conf";
        const std::string fakePid = Trimmed(
            container_
                ->Sh("setsid sh -c 'sleep 60; :' --conf-file=" + conf +
                     " >/dev/null 2>&1 < /dev/null & echo $!")
                .out);
        const std::string handPid = Trimmed(
            container_
                ->Sh("setsid dnsmasq --keep-in-foreground --port=0 --dhcp-leasefile=/tmp/l "
                     "--conf-file=" + conf + " >/dev/null 2>&1 < /dev/null & echo $!")
                .out);
        ASSERT_FALSE(fakePid.empty());
        ASSERT_FALSE(handPid.empty());
        const ProgramRun kept = Apt("purge varo-dhcpserver");
        EXPECT_EQ(kept.status, 0) << kept.out;
        // (dnsmasq's script helper, a fork of it, follows its pid.)
        EXPECT_NE(kept.out.find("dnsmasq still runs on /var/lib/varo-dhcpserver (pid " + handPid),
                  std::string::npos)
            << kept.out;
        EXPECT_EQ(kept.out.find(" " + fakePid), std::string::npos) << kept.out;
        EXPECT_TRUE(fs::exists(leaseLog));
        container_->Run({"kill", "--", "-" + fakePid});
        container_->Run({"kill", handPid});
        EXPECT_FALSE(fs::exists(defaults));
        for (const char* unit : {"varo-dhcp.service", "varo-webapi.service"})
            EXPECT_FALSE(fs::is_symlink(units + "/multi-user.target.wants/" + unit)) << unit;
        EXPECT_EQ(Systemctl({"list-unit-files", "--no-legend", "varo-dhcp.service",
                             "varo-webapi.service"}),
                  "");

        // Installed again on the kept state, removed and purged: now the state goes.
        ASSERT_EQ(InstallDebs(varo::test::kUpgradeVersion), "");
        const ProgramRun purged = Apt("purge varo-dhcpserver-dev varo-dhcpserver");
        EXPECT_EQ(purged.status, 0) << purged.out;
        EXPECT_FALSE(fs::exists(container_->Path(kRoot)))
            << purged.out << container_->Run({"ps", "-ef"}).out;
    }
}

}  // namespace
