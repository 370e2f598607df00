// lease-recorder: dnsmasq's dhcp-script. dnsmasq runs it as
//   lease-recorder add|old|del <MAC or client DUID> <address> [<host name>]
// with the lease's details in DNSMASQ_* variables, and with its own environment, from
// which VARO_SYSROOT names the system root (rc.network starts dnsmasq with it).
//
// On "add" and "old" it appends one record to the lease log /etc/dhcpd/dhcpd-leases.log:
//   "<expiry> <MAC or DUID> <address> <host name> <interface>\n"
// expiry = DNSMASQ_LEASE_EXPIRES, or now + DNSMASQ_LEASE_LENGTH when dnsmasq was built
// without an end-time clock. The line is written by one write() on an O_APPEND descriptor
// while the lease-log lock /tmp/dhcpd-leases-log.lock is held, so it never interleaves
// with another recorder nor with the client list's refresh, which rewrites the log under
// the same lock. A write that comes out short is cut back off, so the log never keeps a
// torn line. "del" ends a release (below); every other event ("tftp", "arp"...) writes
// nothing.
//
// Fields are blank-separated, so none may hold a blank or a control character:
//   * the identifier must be hexadecimal digits with ':' or '-' separators and the address
//     an IPv4 or IPv6 text, else the event is refused (no record can be written for it);
//   * a host name that is not plain printable text without blanks (at most 255 bytes) is
//     written empty: the lease still counts, only the name is dropped;
//   * the interface must be a plain name of 1 to 15 characters.
// "old" comes in two kinds. dnsmasq repeats every stored lease as an "old" event with
// DNSMASQ_DATA_MISSING=1 each time it starts (and on SIGHUP): one run per lease, which at a
// start with tens of thousands of leases is the whole of the restart's work. Such a repeat
// carries nothing the log lacks (the log recorded the lease when it was made, and the client
// list's refresh takes end times from dnsmasq's lease file), so it returns at once: no lock,
// no file. Any other "old" reports a change of a live lease (a new host name or MAC address)
// and is appended like "add"; the client list's refresh keeps the last record of an address.
// Only such a change without an interface (an older dnsmasq sends none for IPv4) looks up
// the log's last record of its address for the interface, and writes nothing when the log
// has no such record or when that record already says the same.
// A lease that a device removal has asked dnsmasq to release (a line of its address and
// identifier in /var/run/varo-dhcp/releasing) is not recorded: an "add" or "old" of it
// that dnsmasq queued before the release runs after the removal edited the log, and would
// bring the device back. dnsmasq's "del" of an address, which comes after every event it
// queued before the release, takes the address's lines out of that file (and the file
// away with its last line), so the address is recorded again from then on. Without that
// file (no removal pending) a "del" writes nothing and takes no lock. A request whose
// removal was killed before the release was sent (its owner is gone and the service script
// does not run, dhcp/release_requests.h) no longer keeps an event out when dnsmasq still
// holds the lease: the request is dropped and the event recorded, so a device that renews
// comes back into the list by itself.
// The lock is waited for 30 s at most (VARO_LEASE_LOCK_WAIT_MS): past that the event is not
// recorded, and standard error says so, rather than hold dnsmasq's script helper, and so
// every later event, for as long as another process keeps the lock.
// Messages go to standard error, which dnsmasq copies to its log. Exit status: 0 recorded
// or nothing to record, 1 refused or failed.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "paths.h"
#include "release_requests.h"
#include "varo/core.h"

namespace {

using varo::dhcp::paths::kLeaseLock;
using varo::dhcp::paths::kLeaseLog;
using varo::dhcp::paths::kReleaseRequests;

constexpr size_t kMaxRecord = 1023;  // line feed included, as the log's readers expect
constexpr size_t kMaxHostname = 255;
constexpr size_t kMaxIfname = 15;
// How long the recorder waits for the lease-log lock (VARO_LEASE_LOCK_WAIT_MS overrides
// it): a holder keeps it for milliseconds, a removal for seconds; one that keeps it longer
// (a hung process, another account holding a lock file it could open) must not stop
// dnsmasq's script helper, and with it every later event, for good.
constexpr unsigned long kLockWaitMs = 30000;
constexpr std::chrono::milliseconds kLockPause{50};
// How long a look at dnsmasq's lease file waits for dnsmasq to sit still in its poll.
constexpr std::chrono::seconds kQuietReadWait{3};

__attribute__((format(printf, 1, 2))) void Complain(const char* fmt, ...) {
    fprintf(stderr, "lease-recorder: ");
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
}

bool IsPlainText(std::string_view s) {
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f) return false;
    return true;
}

bool IsIdentifier(std::string_view s) {
    if (s.empty() || s.size() > 512) return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '-') return false;
    return true;
}

bool IsAddress(const std::string& s) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool IsIfname(std::string_view s) {
    return !s.empty() && s.size() <= kMaxIfname && IsPlainText(s) &&
           s.find('/') == std::string_view::npos;
}

// A decimal environment value, or false when absent or not a number.
bool EnvNumber(const char* name, unsigned long& out) {
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = strtoul(v, &end, 10);
    if (errno != 0 || *end != '\0' || *v == '-') return false;
    out = n;
    return true;
}

// SIGALRM ends a blocking flock() at the wait's end (no SA_RESTART: it returns EINTR).
void WakeUp(int) {}

// The lease-log lock, waited for (blocking, so the recorder runs the moment the holder
// lets go) within the wait's bound; a lock file that cannot be opened (EPERM: another
// account's, see OpenLockFile) is tried again kLockPause apart within the same bound.
// Unheld at the end, with the reason on standard error.
varo::core::FileLock WaitForLeaseLogLock() {
    unsigned long waitMs = kLockWaitMs;
    if (unsigned long ms = 0; EnvNumber("VARO_LEASE_LOCK_WAIT_MS", ms)) waitMs = ms;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    struct sigaction wake {};
    wake.sa_handler = WakeUp;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGALRM, &wake, nullptr);
    int openError = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        varo::core::UniqueFd fd = varo::core::OpenLockFile(kLeaseLock);
        if (!fd) {
            openError = errno;
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(left, kLockPause));
            continue;
        }
        openError = 0;
        itimerval timer{};
        timer.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000);
        timer.it_value.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        setitimer(ITIMER_REAL, &timer, nullptr);
        const int rc = ::flock(fd.get(), LOCK_EX);
        const int flockError = errno;
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        if (rc == 0) return varo::core::FileLock(fd.release());
        if (flockError != EINTR) {
            openError = flockError;
            std::this_thread::sleep_for(kLockPause);
        }
    }
    if (openError != 0)
        Complain("cannot take the lease-log lock %s within %lu ms: %s", kLeaseLock, waitMs,
                 strerror(openError));
    else
        Complain(
            "gave up on the lease-log lock %s after %lu ms: another process holds it; "
            "the event is not recorded",
            kLeaseLock, waitMs);
    return varo::core::FileLock();
}

// dnsmasq's repeat of a stored lease at its start or on SIGHUP, as opposed to a change.
bool IsStartupRepeat() {
    const char* missing = getenv("DNSMASQ_DATA_MISSING");
    return missing != nullptr && strcmp(missing, "1") == 0;
}

struct Record {
    std::string expiry, identifier, address, hostname, ifname;
};

// `line` split into a record (four-field records have no host name); false when it has
// neither four nor five fields.
bool SplitRecordLine(std::string_view line, Record& rec) {
    std::string_view field[6];
    size_t n = 0, pos = 0;
    while (n < 6) {
        const size_t blank = line.find(' ', pos);
        field[n++] = line.substr(pos, blank == std::string_view::npos ? blank : blank - pos);
        if (blank == std::string_view::npos) break;
        pos = blank + 1;
    }
    if (n != 4 && n != 5) return false;
    rec = Record{std::string(field[0]), std::string(field[1]), std::string(field[2]),
                 n == 5 ? std::string(field[3]) : "", std::string(field[n - 1])};
    return true;
}

// The log's last record of `address`. False when the log has none. The log is read in one
// go and searched for " <address> " with memmem; only the lines holding it are split, so
// the cost is a byte search, not a parse of every line.
bool FindLastRecord(const std::string& address, Record& found) {
    std::string content;
    if (!varo::core::ReadFile(kLeaseLog, content)) return false;
    const std::string needle = ' ' + address + ' ';
    const std::string_view log(content);
    bool any = false;
    for (size_t from = 0; from < log.size();) {
        const void* at = memmem(log.data() + from, log.size() - from, needle.data(), needle.size());
        if (at == nullptr) break;
        const size_t hit = static_cast<size_t>(static_cast<const char*>(at) - log.data());
        const size_t before = log.rfind('\n', hit);
        const size_t start = before == std::string_view::npos ? 0 : before + 1;
        const size_t end = log.find('\n', hit);
        Record rec;
        if (SplitRecordLine(log.substr(start, end == std::string_view::npos ? end : end - start),
                            rec) &&
            rec.address == address) {
            found = std::move(rec);
            any = true;
        }
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    return any;
}

// Appends the record as one whole line: a short write is cut back off, and a log whose
// last line lacks its line feed (cut by a full disk elsewhere) gets one first.
bool AppendWhole(const std::string& line) {
    varo::core::UniqueFd fd(::open(varo::core::SysPath(kLeaseLog).c_str(),
                                   O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        Complain("cannot open %s: %s", kLeaseLog, strerror(errno));
        return false;
    }
    const varo::core::AppendResult appended =
        varo::core::AppendLine(fd.get(), line, varo::core::AppendMode::Record);
    if (appended) return true;
    if (appended.failed == varo::core::AppendStep::Stat) {
        Complain("cannot stat %s: %s", kLeaseLog, strerror(appended.error));
        return false;
    }
    if (appended.cutBackError != 0)
        Complain("cannot cut back a partial record: %s", strerror(appended.cutBackError));
    Complain("cannot append to %s: %s", kLeaseLog, strerror(appended.error));
    return false;
}

// The release requests, read while the lease-log lock is held (the removal writes them
// under it); "" when there are none.
std::string ReleaseRequests() {
    std::string content;
    if (!varo::core::ReadFile(kReleaseRequests, content)) content.clear();
    return content;
}

// Replaces a file of the run-time state (under /var/run, lost at a reboot anyway) by a
// temporary file renamed over it: readers see the old or the new content, and no fsync is
// paid, which a removal of many devices would pay once per "del".
bool ReplaceVolatile(const char* systemPath, const std::string& content) {
    const std::string path = varo::core::SysPath(systemPath);
    const std::string temporary = path + ".new";
    varo::core::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return false;
    const bool written =
        ::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The requests file without the lines `drop` picks: the file goes with its last line.
bool RewriteRequests(const std::string& requests,
                     const std::function<bool(const varo::dhcp::ReleaseRequest&)>& drop) {
    std::string left;
    for (const varo::dhcp::ReleaseRequest& r : varo::dhcp::ParseReleaseRequests(requests))
        if (!drop(r)) left.append(r.line).push_back('\n');
    const bool done = left.empty() ? ::unlink(varo::core::SysPath(kReleaseRequests).c_str()) == 0
                                   : ReplaceVolatile(kReleaseRequests, left);
    if (!done) Complain("cannot update %s: %s", kReleaseRequests, strerror(errno));
    return done;
}

// "del": the end of a release that a removal asked for (see the header).
int ReleaseDone(int argc, char** argv) {
    if (argc < 4 || ::access(varo::core::SysPath(kReleaseRequests).c_str(), F_OK) != 0) return 0;
    const std::string address = argv[3];
    const varo::core::FileLock lock = WaitForLeaseLogLock();
    if (!lock.held()) return 1;
    const std::string requests = ReleaseRequests();
    const auto ofAddress = [&](const varo::dhcp::ReleaseRequest& r) {
        return r.address == address;
    };
    const std::vector<varo::dhcp::ReleaseRequest> parsed =
        varo::dhcp::ParseReleaseRequests(requests);
    if (std::none_of(parsed.begin(), parsed.end(), ofAddress)) return 0;
    return RewriteRequests(requests, ofAddress) ? 0 : 1;
}

// Whether a release of the lease is pending, so that its event must not be recorded: a
// request of its address and identifier that its removal can still carry out, or whose
// lease dnsmasq no longer holds (it was released, and its "del" is on its way). A request
// that nobody will carry out (its removal was killed) for a lease dnsmasq still holds is
// dropped here, and the event recorded: the device has its lease, so it is listed.
bool ReleasePending(const Record& rec) {
    const std::string requests = ReleaseRequests();
    const auto ofLease = [&](const varo::dhcp::ReleaseRequest& r) {
        return r.address == rec.address && r.identifier == rec.identifier;
    };
    bool requested = false;
    for (const varo::dhcp::ReleaseRequest& r : varo::dhcp::ParseReleaseRequests(requests)) {
        if (!ofLease(r)) continue;
        if (varo::dhcp::OwnerAlive(r.owner)) return true;
        requested = true;
    }
    if (!requested) return false;
    if (varo::dhcp::ServiceScriptBusy()) return true;
    std::string dnsmasq;
    if (!varo::dhcp::ReadDnsmasqLeaseFile(dnsmasq, kQuietReadWait)) {
        if (errno != ENOENT) return true;
        dnsmasq.clear();
    }
    if (!varo::dhcp::FindDnsmasqLease(dnsmasq, rec.address, rec.identifier)) return true;
    Complain(
        "the release of %s that a removal asked for was never sent: dnsmasq still holds "
        "the lease, so it is recorded again",
        rec.address.c_str());
    static_cast<void>(RewriteRequests(requests, ofLease));
    return false;
}

int RecordLease(int argc, char** argv) {
    const std::string action = argv[1];
    if (action == "del") return ReleaseDone(argc, argv);
    if (action != "add" && action != "old") return 0;
    if (action == "old" && IsStartupRepeat()) return 0;
    if (argc < 4) {
        Complain("%s: too few arguments", action.c_str());
        return 1;
    }
    Record rec;
    rec.identifier = argv[2];
    rec.address = argv[3];
    if (!IsIdentifier(rec.identifier)) {
        Complain("refusing identifier '%s'", rec.identifier.c_str());
        return 1;
    }
    if (!IsAddress(rec.address)) {
        Complain("refusing address '%s'", rec.address.c_str());
        return 1;
    }
    if (argc > 4) {
        rec.hostname = argv[4];
        if (rec.hostname.size() > kMaxHostname || !IsPlainText(rec.hostname)) {
            Complain("host name of %s dropped: not a plain name", rec.address.c_str());
            rec.hostname.clear();
        }
    }
    unsigned long expiry = 0, length = 0;
    if (!EnvNumber("DNSMASQ_LEASE_EXPIRES", expiry)) {
        if (!EnvNumber("DNSMASQ_LEASE_LENGTH", length)) {
            Complain("no end time for %s", rec.address.c_str());
            return 1;
        }
        expiry = static_cast<unsigned long>(time(nullptr)) + length;
    }
    rec.expiry = std::to_string(expiry);
    const char* ifname = getenv("DNSMASQ_INTERFACE");
    if (ifname != nullptr && *ifname != '\0') {
        rec.ifname = ifname;
        if (!IsIfname(rec.ifname)) {
            Complain("refusing interface '%s'", rec.ifname.c_str());
            return 1;
        }
    }

    const varo::core::FileLock lock = WaitForLeaseLogLock();
    if (!lock.held()) return 1;

    if (ReleasePending(rec)) return 0;

    // A change without its interface: the interface of the address's last record, and
    // nothing when that record already says the same.
    if (action == "old" && rec.ifname.empty()) {
        Record last;
        if (!FindLastRecord(rec.address, last) || !IsIfname(last.ifname)) return 0;
        if (last.identifier == rec.identifier && last.hostname == rec.hostname) return 0;
        rec.ifname = last.ifname;
    } else if (rec.ifname.empty()) {
        Complain("no interface for %s", rec.address.c_str());
        return 1;
    }
    std::string line = rec.expiry + ' ' + rec.identifier + ' ' + rec.address + ' ' + rec.hostname +
                       ' ' + rec.ifname + '\n';
    if (line.size() > kMaxRecord && !rec.hostname.empty()) {
        line = rec.expiry + ' ' + rec.identifier + ' ' + rec.address + "  " + rec.ifname + '\n';
    }
    if (line.size() > kMaxRecord) {
        Complain("record of %s too long", rec.address.c_str());
        return 1;
    }
    return AppendWhole(line) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s add|old|del MAC|DUID ADDRESS [HOSTNAME]\n", argv[0]);
        return 2;
    }
    return RecordLease(argc, argv);
}
