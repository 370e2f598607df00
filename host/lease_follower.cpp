#include "lease_follower.h"

#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "paths.h"
#include "text_checks.h"
#include "varo/core.h"
#include "varo/webapi.h"

namespace varo::host {
namespace {

// The files' names in the folder, as inotify reports them.
std::string_view NameOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }
const std::string_view kLeaseLogName = NameOf(dhcp::paths::kLeaseLog);
// dnsmasq's own lease file changes with every lease; it is not configuration.
const std::string_view kDnsmasqLeasesName = NameOf(dhcp::paths::kDnsmasqLeases);
constexpr char kPositionKey[] = "lease_log_position";
constexpr size_t kTailBytes = 64;
constexpr int64_t kTickSeconds = 60;
// A round without any inotify report still rereads the log this often, in case the kernel's
// queue overflowed or the folder was made after the follower started.
constexpr std::chrono::seconds kRescan{5};

// The last bytes before the offset, kept to tell the log grown from another one.
std::string LastBytes(const std::string& text) {
    return text.substr(text.size() - std::min(text.size(), kTailBytes));
}

// True when the file holds `tail` right before `offset`.
bool EndsAt(int fd, off_t offset, const std::string& tail) {
    // An empty tail passes at any offset, as a read of zero bytes returns 0; the inode and size
    // alone then decide.
    if (static_cast<off_t>(tail.size()) > offset) return false;
    std::string here(tail.size(), '\0');
    return ::pread(fd, here.data(), here.size(), offset - static_cast<off_t>(here.size())) ==
               static_cast<ssize_t>(here.size()) &&
           here == tail;
}

// The tail holds blanks and newlines, at which %128s would stop reading, so it is saved as hex: a
// newline (10) becomes "0a".
std::string ToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

// The bytes of ToHex's text; empty (nothing known) for any other text.
std::string FromHex(const std::string& hex) {
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return {};
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

// `text` made valid UTF-8 in place, copied only when it is not.
void MakeValid(std::string& text) {
    if (!IsValidUtf8(text)) text = ToValidUtf8(text);
}

// A temporary of the atomic replace (".NAME.XXXXXX") or of the lease log's rewrite.
bool IsTemporary(std::string_view name) {
    // A report about the folder itself carries no name and is counted here, so it does not pass
    // for a configuration change.
    return name.empty() || name.front() == '.' ||
           (name.size() >= 4 && name.substr(name.size() - 4) == ".tmp");
}

}  // namespace

bool ReadFollowedLease(std::string_view line, std::string& address, FollowedLease& lease) {
    if (!dhcp::ParseLeaseRecord(line, address, lease)) return false;
    MakeValid(address);
    MakeValid(lease.identifier);
    MakeValid(lease.hostname);
    MakeValid(lease.ifname);
    return true;
}

std::vector<PoolSample> PoolSamples(const PoolSource& source, int64_t at) {
    std::vector<PoolSample> samples;
    dhcp::LeaseFiles files;
    if (!source.serversOk || !source.reservationsOk || !dhcp::ReadLeaseFiles(files)) return samples;
    for (const dhcp::PoolRange& range : source.ranges) {
        if (!range.enabled) continue;
        if (const auto usage = dhcp::UsageOf(range, files.leases, source.context))
            samples.push_back({range.ifname, range.family, at, usage->used, usage->size});
    }
    return samples;
}

Json::Value LeaseValue(const std::string& address, const FollowedLease& lease) {
    Json::Value v(Json::objectValue);
    v["address"] = address;
    v["family"] = FamilyOf(address);
    v["identifier"] = lease.identifier;
    v["hostname"] = lease.hostname;
    v["ifname"] = lease.ifname;
    v["expiry"] = static_cast<Json::Int64>(lease.expiry);
    return v;
}

LeaseFollower::LeaseFollower(LeaseEventLog& events, DeviceHistory* history, PoolsSource pools,
                             std::function<int64_t()> clock, Describe describe)
    : events_(events),
      history_(history),
      pools_(std::move(pools)),
      clock_(std::move(clock)),
      describe_(std::move(describe)) {
    if (!history_) return;
    // Where the previous run stopped: records past it were appended while the host was down.
    if (const auto saved = history_->Setting(kPositionKey)) {
        unsigned long long inode = 0;
        long long offset = 0;
        char tail[2 * kTailBytes + 1] = "";
        if (std::sscanf(saved->c_str(), "%llu %lld %128s", &inode, &offset, tail) >= 2) {
            inode_ = static_cast<ino_t>(inode);
            offset_ = static_cast<off_t>(offset);
            tail_ = FromHex(tail);
        }
    }
}

void LeaseFollower::ForEach(
    const std::function<void(const std::string&, const FollowedLease&)>& visit) const {
    // Held through the visits: a visit that calls Leases, ForEach or Poll would lock mutex_ again
    // on the same thread, which std::mutex does not allow.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [address, lease] : leases_) visit(address, lease);
}

std::map<std::string, FollowedLease> LeaseFollower::Leases() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return leases_;
}

// Compares one record with the known lease of its address and queues at most one event; the caller
// holds mutex_. An appended record for a lease that has ended starts a new one: with now 1000 and
// a known end of 900, the same client's new end of 4600 is "added", while in a rewritten file it
// is "renewed".
void LeaseFollower::Take(const std::string& address, FollowedLease lease, bool wholeFile,
                         std::vector<LeaseSighting>& sightings, std::vector<Pending>& pending) {
    const int64_t now = clock_();
    auto known = leases_.find(address);
    const char* type = nullptr;
    if (known == leases_.end() || (!wholeFile && known->second.expiry <= now)) {
        type = "added";
    } else if (known->second.identifier != lease.identifier ||
               known->second.hostname != lease.hostname || known->second.ifname != lease.ifname) {
        type = "changed";
    } else if (known->second.expiry != lease.expiry) {
        type = "renewed";
    }
    if (!type) return;
    sightings.push_back({lease.identifier, address, lease.hostname, lease.ifname, now});
    pending.push_back({type, address, lease});
    leases_[address] = std::move(lease);
}

size_t LeaseFollower::Poll() {
    const std::string path = core::SysPath(dhcp::paths::kLeaseLog);
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) != 0) fd = core::UniqueFd();
    // The same file grown, or another one: a rename may bring back an inode number the old
    // log had, so the bytes before the offset must be the ones read there.
    const bool grown =
        fd && st.st_ino == inode_ && st.st_size >= offset_ && EndsAt(fd.get(), offset_, tail_);
    const bool whole = !known_ || !grown;
    const off_t from = whole ? 0 : offset_;
    std::string text;
    if (fd && st.st_size > from) {
        text.resize(static_cast<size_t>(st.st_size - from));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, from + got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    // Only whole lines: a record being appended right now is taken in the next round.
    const size_t lastNewline = text.rfind('\n');
    const size_t taken = lastNewline == std::string::npos ? 0 : lastNewline + 1;

    std::vector<LeaseSighting> sightings;
    std::vector<Pending> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (whole) {
            std::map<std::string, FollowedLease> next;
            for (std::string_view line :
                 core::SplitLines(std::string_view(text).substr(0, taken))) {
                std::string address;
                FollowedLease lease;
                if (ReadFollowedLease(line, address, lease)) next[address] = std::move(lease);
            }
            if (!known_) {
                // The first read of this run: the page reads the list itself, so no events; the
                // history hears of every lease past the position the previous run saved.
                const size_t sightFrom = grown ? std::min(static_cast<size_t>(offset_), taken) : 0;
                const int64_t now = clock_();
                for (std::string_view line : core::SplitLines(
                         std::string_view(text).substr(sightFrom, taken - sightFrom))) {
                    std::string address;
                    FollowedLease lease;
                    if (ReadFollowedLease(line, address, lease))
                        sightings.push_back(
                            {lease.identifier, address, lease.hostname, lease.ifname, now});
                }
                leases_ = std::move(next);
            } else {
                for (auto& [address, lease] : next) Take(address, lease, true, sightings, pending);
                for (auto it = leases_.begin(); it != leases_.end();) {
                    if (next.count(it->first)) {
                        ++it;
                        continue;
                    }
                    pending.push_back({"removed", it->first, std::move(it->second)});
                    it = leases_.erase(it);
                }
            }
            known_ = true;
            inode_ = fd ? st.st_ino : 0;
            offset_ = static_cast<off_t>(taken);
            tail_ = LastBytes(text.substr(0, taken));
        } else {
            for (std::string_view line :
                 core::SplitLines(std::string_view(text).substr(0, taken))) {
                std::string address;
                FollowedLease lease;
                if (ReadFollowedLease(line, address, lease))
                    Take(address, std::move(lease), false, sightings, pending);
            }
            offset_ += static_cast<off_t>(taken);
            tail_ = LastBytes(tail_ + text.substr(0, taken));
        }
    }
    // A failed write is the store's to report (DeviceHistory::Up, logged once there); the
    // events go out all the same.
    if (history_ && !sightings.empty()) static_cast<void>(history_->Record(sightings, {}));
    Publish(pending);
    return pending.size();
}

// Both callers have released mutex_, so describe_ may itself call Leases(), and the event log's
// subscribers are not called under it.
void LeaseFollower::Publish(const std::vector<Pending>& pending) {
    for (const Pending& p : pending) {
        events_.Publish(p.type, describe_ ? describe_(p.address, p.lease)
                                          : VARO::ToCompactJson(LeaseValue(p.address, p.lease)));
    }
}

size_t LeaseFollower::PollRenewals() {
    const std::string path = core::SysPath(dhcp::paths::kDnsmasqLeases);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (st.st_ino == dnsmasqSeen_.st_ino && st.st_size == dnsmasqSeen_.st_size &&
        st.st_mtim.tv_sec == dnsmasqSeen_.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == dnsmasqSeen_.st_mtim.tv_nsec)
        return 0;
    dnsmasqSeen_ = st;
    std::string text;
    if (!core::ReadFile(dhcp::paths::kDnsmasqLeases, text)) return 0;
    std::vector<Pending> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::string_view line : core::SplitLines(text)) {
            dhcp::DnsmasqLease record;
            if (!dhcp::ParseDnsmasqLease(line, record)) continue;
            const auto known = leases_.find(std::string(record.address));
            if (known == leases_.end() || record.identifier != known->second.identifier ||
                record.expiry <= known->second.expiry)
                continue;
            known->second.expiry = record.expiry;
            pending.push_back({"renewed", known->first, known->second});
        }
    }
    Publish(pending);
    return pending.size();
}

void LeaseFollower::Tick() {
    if (!history_) return;
    const int64_t now = clock_();
    // Failed writes are the store's to report (DeviceHistory::Up, logged once there); the
    // next minute tries again.
    if (pools_) {
        const std::vector<PoolSample> samples = PoolSamples(pools_(now), now - now % kTickSeconds);
        static_cast<void>(history_->Record({}, samples));
    }
    static_cast<void>(history_->Prune(now));
    static_cast<void>(history_->SetSetting(
        kPositionKey, std::to_string(static_cast<unsigned long long>(inode_)) + " " +
                          std::to_string(static_cast<long long>(offset_)) + " " + ToHex(tail_)));
}

void LeaseFollower::Run(const std::atomic<bool>& stop) {
    using Clock = std::chrono::steady_clock;
    core::UniqueFd notify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    bool watching = false;
    // Scheduled on the monotonic clock: a step of the wall clock neither stops nor hurries
    // the rounds (the wall clock only stamps what they record).
    const Clock::time_point start = Clock::now();
    Clock::time_point lastTick = start - sampleInterval_, lastScan = start - kRescan,
                      lastRenewals = start - kRescan;
    bool renewalsDue = false;  // dnsmasq changed its file since the last read
    while (!stop.load()) {
        if (notify && !watching)
            watching =
                inotify_add_watch(notify.get(), core::SysPath(dhcp::paths::kDhcpdDir).c_str(),
                                  IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                      IN_MOVED_FROM) >= 0;
        pollfd waiting{notify ? notify.get() : -1, POLLIN, 0};
        ::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(1000, sampleInterval_.count())));
        bool leaseLog = false, config = false;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; notify && (n = ::read(notify.get(), buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const std::string_view name = event->len ? event->name : "";
                if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) {
                    leaseLog = true;
                    if (event->mask & IN_IGNORED) watching = false;
                } else if (name == kLeaseLogName) {
                    leaseLog = true;
                } else if (name == kDnsmasqLeasesName) {
                    renewalsDue = true;
                } else if (!IsTemporary(name) && name.find("leases") == std::string_view::npos) {
                    config = true;
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        const Clock::time_point now = Clock::now();
        if (leaseLog || now - lastScan >= kRescan) {
            Poll();
            lastScan = now;
        }
        // dnsmasq rewrites its whole file at every lease change: read at most once a second.
        if ((renewalsDue && now - lastRenewals >= std::chrono::seconds(1)) ||
            now - lastRenewals >= kRescan) {
            PollRenewals();
            lastRenewals = now;
            renewalsDue = false;
        }
        if (config) events_.Publish("config", "{}");
        if (now - lastTick >= sampleInterval_) {
            Tick();
            lastTick = now;
        }
    }
    if (history_) Tick();
}

}  // namespace varo::host
