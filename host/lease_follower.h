// Follows the lease log as it grows and is rewritten, and turns what changed into lease events
// and history sightings. The lease recorder appends one record per lease event; the client
// list's refresh and the removal of devices replace the file by rename. So the follower keeps
// the file's identity and the offset it has read to: bytes past the offset in the same file
// are new records (only whole lines are taken); a new file (another inode) or a shorter one is
// read whole and compared with the leases it knew, which gives renewals (a later end time)
// and removals. Work is in proportion to what was appended, and to the file for a rewrite,
// which itself rewrote the whole file.
//
// Records are read by the module's own rule (dhcp/lease_model.h), so a line the client list
// would drop (a torn or zero-filled one after a crash) is no lease here either; their texts
// are made valid UTF-8 before they reach an answer or the history.
//
// Poll() does one round; Run() calls it whenever inotify reports a change in the folder
// (the log, or any of the service's configuration files, which become one "config" event),
// and once a minute of the monotonic clock samples the pool usage and prunes the history (a
// step of the wall clock moves the samples' stamps, never their rhythm).
#pragma once

#include <json/json.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device_history.h"
#include "lease_events.h"
#include "lease_model.h"
#include "pool_source.h"

namespace varo::host {

// A lease as the lease model reads it (its address is the key of the maps that hold it).
using FollowedLease = dhcp::LeaseRecord;
using dhcp::FamilyOf;

// The facts' reading of one log line: the module's rule, the texts made valid UTF-8.
[[nodiscard]] bool ReadFollowedLease(std::string_view line, std::string& address,
                                     FollowedLease& lease);

// A lease as the facts' JSON gives it: address, family, identifier, hostname, ifname, expiry.
[[nodiscard]] Json::Value LeaseValue(const std::string& address, const FollowedLease& lease);

// The pool samples of every switched-on range of `source`, stamped at `at`, with the lease
// model's "used" of the leases in the root's files now; none when an answer of the module
// or a lease file could not be read (no sample rather than a wrong one).
[[nodiscard]] std::vector<PoolSample> PoolSamples(const PoolSource& source, int64_t at);

class LeaseFollower {
public:
    // The module's answers behind the pool figures at a time (ReadPoolSource of the table).
    using PoolsSource = std::function<PoolSource(int64_t now)>;
    // A lease's event data as JSON text, with what else is known of it (run after the
    // history has recorded the round's sightings); without one, LeaseValue's.
    using Describe =
        std::function<std::string(const std::string& address, const FollowedLease& lease)>;

    // `history` may be null (no store): events only. Times come from `clock` (Unix seconds).
    LeaseFollower(LeaseEventLog& events, DeviceHistory* history, PoolsSource pools,
                  std::function<int64_t()> clock, Describe describe = nullptr);

    // One round: reads what changed in the lease log since the last round, publishes its
    // events and records its sightings. Returns the number of lease events.
    size_t Poll();
    // Reads dnsmasq's own lease file when it changed: a renewal moves a lease's end there
    // first (the lease log hears of it only at the next list), so a later end of a known
    // lease of the same client is a "renewed" event. Returns the number of events.
    size_t PollRenewals();
    // Samples the pool usage of every range now, prunes the history and saves the position.
    void Tick();
    // Follows until `stop` is set (checked at least once a second).
    void Run(const std::atomic<bool>& stop);
    // How often Run samples the pools (a minute; set before Run). The rounds are kept on the
    // monotonic clock, so a step of the wall clock neither stops nor hurries them.
    void SetSampleInterval(std::chrono::milliseconds interval) { sampleInterval_ = interval; }

    // The leases known now, by address (a copy: callers read it from other threads).
    std::map<std::string, FollowedLease> Leases() const;
    // Calls `visit(address, lease)` for each lease known now, under the follower's lock: for
    // short visits that need no copy.
    void ForEach(const std::function<void(const std::string&, const FollowedLease&)>& visit) const;

private:
    struct Pending {
        const char* type;
        std::string address;
        FollowedLease lease;
    };
    void Publish(const std::vector<Pending>& pending);
    void Take(const std::string& address, FollowedLease lease, bool wholeFile,
              std::vector<LeaseSighting>& sightings, std::vector<Pending>& pending);

    LeaseEventLog& events_;
    DeviceHistory* history_;
    PoolsSource pools_;
    std::function<int64_t()> clock_;
    Describe describe_;
    std::chrono::milliseconds sampleInterval_{std::chrono::minutes(1)};

    mutable std::mutex mutex_;  // guards leases_ against Leases() from other threads
    std::map<std::string, FollowedLease> leases_;
    ino_t inode_ = 0;
    off_t offset_ = 0;
    std::string tail_;            // the log's last bytes before offset_ (at most 64)
    struct stat dnsmasqSeen_ {};  // dnsmasq's lease file as last read
    bool known_ = false;          // leases_ reflects a read of the file
};

}  // namespace varo::host
