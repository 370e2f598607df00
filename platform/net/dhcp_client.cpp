// The device's own DHCP client settings (varo::net::internal::DhcpClient) and its factory.
//
// The four settings of an interface live in /etc/varonet/dhcpclient/<ifname>.conf as the
// key="value" lines hostname, clientID, classID and option; whatever starts the interface's
// DHCP client takes its options from there (this project starts none itself). A Set reads
// the file, changes one key and replaces the file atomically, under a lock so that two Sets
// of different keys keep each other's change. Renew, Release and IsEnabled act on the
// running client itself: busybox udhcpc started with the pid file /run/udhcpc.<ifname>.pid
// renews its lease on SIGUSR1 and releases it on SIGUSR2.
#include <errno.h>
#include <signal.h>
#include <sys/types.h>

#include "net_internal.h"
#include "varo/core.h"
#include "varo/net.h"

namespace varo::net {

namespace internal {

FileIO::~FileIO() = default;

bool FileIO::ReadFile(const std::string& systemPath, std::string& out) {
    return varo::core::ReadFile(systemPath, out);
}

bool FileIO::ReplaceFile(const std::string& systemPath, const std::string& content) {
    const size_t slash = systemPath.rfind('/');
    try {
        if (slash != std::string::npos && slash > 0)
            detail::MakeSystemDirs(systemPath.substr(0, slash));
    } catch (const Error&) {
        return false;
    }
    return varo::core::ReplaceFile(systemPath, content);
}

DhcpClient::~DhcpClient() = default;

}  // namespace internal

namespace {

constexpr char kStoreDir[] = "/etc/varonet/dhcpclient";
constexpr char kStoreLock[] = "/tmp/varonet-dhcpclient.lock";
constexpr char kPidDir[] = "/run";

std::string StorePath(const std::string& ifname) {
    return std::string(kStoreDir) + "/" + ifname + ".conf";
}

// /proc belongs to the running kernel, never to a system root: read it unmapped.
bool ReadProcCmdline(pid_t pid, std::string& out) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    varo::core::FilePtr f(::fopen(path.c_str(), "re"));
    if (!f) return false;
    out.clear();
    char buf[512];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
    return true;
}

std::string Basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when the process runs udhcpc (directly or as the busybox applet), so that a stale
// pid file never makes us signal an unrelated process.
bool IsUdhcpc(pid_t pid) {
    std::string cmdline;
    if (!ReadProcCmdline(pid, cmdline) || cmdline.empty()) return false;
    const size_t nul = cmdline.find('\0');
    const std::string argv0 = Basename(cmdline.substr(0, nul));
    if (argv0 == "udhcpc") return true;
    if (argv0 != "busybox" || nul == std::string::npos) return false;
    const std::string rest = cmdline.substr(nul + 1);
    return rest.substr(0, rest.find('\0')) == "udhcpc";
}

class FileDhcpClient final : public internal::DhcpClient {
public:
    explicit FileDhcpClient(std::shared_ptr<internal::FileIO> io) : io_(std::move(io)) {}

    void Renew(const std::string& ifname) override { Signal(ifname, SIGUSR1, "renew"); }
    void Release(const std::string& ifname) override { Signal(ifname, SIGUSR2, "release"); }
    bool IsEnabled(const std::string& ifname) override {
        detail::CheckIfname(ifname);
        return RunningClient(ifname) > 0;
    }

    std::string GetClassID(const std::string& ifname) override { return Get(ifname, "classID"); }
    std::string GetOption(const std::string& ifname) override { return Get(ifname, "option"); }
    std::string GetClientID(const std::string& ifname) override { return Get(ifname, "clientID"); }
    std::string GetHostname(const std::string& ifname) override { return Get(ifname, "hostname"); }
    void SetClassID(const std::string& ifname, const std::string& value) override {
        Set(ifname, "classID", value);
    }
    void SetOption(const std::string& ifname, const std::string& value) override {
        Set(ifname, "option", value);
    }
    void SetClientID(const std::string& ifname, const std::string& value) override {
        Set(ifname, "clientID", value);
    }
    void SetHostname(const std::string& ifname, const std::string& value) override {
        Set(ifname, "hostname", value);
    }

private:
    // The settings file's lines; empty when the interface has none yet.
    std::vector<detail::KeyValueLine> Load(const std::string& ifname) {
        const std::string path = StorePath(ifname);
        std::string text;
        if (!io_->ReadFile(path, text)) {
            if (errno == ENOENT) return {};
            throw Error("cannot read the DHCP client settings of " + ifname + " (" + path +
                        "): " + detail::ErrnoText(errno));
        }
        return detail::ParseKeyValueLines(text);
    }

    std::string Get(const std::string& ifname, const char* key) {
        detail::CheckIfname(ifname);
        const auto values = detail::ToMap(Load(ifname));
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }

    void Set(const std::string& ifname, const char* key, const std::string& value) {
        detail::CheckIfname(ifname);
        if (!detail::IsStorableValue(value))
            throw Error(std::string("DHCP client ") + key + " " + detail::Quoted(value) +
                        " holds a line break or a NUL");
        const varo::core::FileLock lock = detail::LockExclusive(kStoreLock);
        std::string content;
        bool replaced = false;
        for (const detail::KeyValueLine& line : Load(ifname)) {
            if (line.key != key) {
                content += line.text + "\n";
            } else if (!replaced) {
                content += detail::FormatKeyValueLine(key, value);
                replaced = true;
            }
        }
        if (!replaced) content += detail::FormatKeyValueLine(key, value);
        const std::string path = StorePath(ifname);
        if (!io_->ReplaceFile(path, content))
            throw Error("cannot store the DHCP client settings of " + ifname + " in " + path +
                        ": " + detail::ErrnoText(errno));
    }

    // The pid of the interface's running udhcpc, or 0 when none runs.
    pid_t RunningClient(const std::string& ifname) {
        const std::string path = std::string(kPidDir) + "/udhcpc." + ifname + ".pid";
        std::string text;
        if (!io_->ReadFile(path, text)) return 0;
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(text.c_str(), &end, 10);
        if (errno != 0 || end == text.c_str() || pid <= 0 || pid > INT32_MAX) return 0;
        if (*end != '\0' && *end != '\n') return 0;
        return IsUdhcpc(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
    }

    void Signal(const std::string& ifname, int sig, const char* act) {
        detail::CheckIfname(ifname);
        const pid_t pid = RunningClient(ifname);
        if (pid <= 0)
            throw Error(std::string("cannot ") + act + " the DHCP lease of " + ifname +
                        ": no DHCP client runs on it");
        if (::kill(pid, sig) != 0)
            throw Error(std::string("cannot ") + act + " the DHCP lease of " + ifname + ": " +
                        detail::ErrnoText(errno));
    }

    std::shared_ptr<internal::FileIO> io_;
};

}  // namespace

std::unique_ptr<internal::DhcpClient> DI<internal::DhcpClient>::Make(
    std::shared_ptr<internal::FileIO> io) {
    if (!io) io = std::make_shared<internal::FileIO>();
    return std::make_unique<FileDhcpClient>(std::move(io));
}

}  // namespace varo::net
