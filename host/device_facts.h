// What `serve` knows of each DHCP client beyond the module's answers, and the JSON it answers
// for it under /webapi/facts/ (routes.cpp): whether the client is on the link now (the kernel's
// neighbour table), its manufacturer (the IEEE registries), when it was first and last seen and
// what it held (the history store), the pool usage over time, and the lease events as they
// happen. The leases come from the lease log, which the follower reads as it grows by the
// module's own record rule; the remaining times and the pool figures are the lease model's
// (dhcp/lease_model.h) on the module's server and reservation answers (pool_source.h); the
// rest comes from the kernel and from the registries.
#pragma once

#include <json/json.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "device_history.h"
#include "lease_events.h"
#include "lease_follower.h"
#include "neighbours.h"
#include "vendors.h"

namespace varo::host {

struct DeviceFactsOptions {
    std::string historyPath;  // the store's system path; empty: no history kept
    DeviceHistoryLimits limits;
    std::string ieeeDataDir = kIeeeDataDir;
    // The module's answers behind the pool figures (ReadPoolSource of its table): the usage
    // samples, the pool answer's figures now and the devices' remaining times. None: no
    // pools and no reservations.
    LeaseFollower::PoolsSource pools;
};

// Seconds since the epoch: the clock of the facts (sightings, samples, the pool's "since").
[[nodiscard]] int64_t UnixNow();

// Where serve keeps the history unless told otherwise (a system path, under the root).
inline constexpr char kDefaultHistoryPath[] = "/var/lib/varo-webapi/device-history.sqlite3";

class DeviceFacts {
public:
    // Loads the registries, opens the store (a store that cannot be opened leaves the facts
    // without history and says why in `warning`) and starts following the lease log.
    DeviceFacts(DeviceFactsOptions options, std::string& warning);
    ~DeviceFacts();
    DeviceFacts(const DeviceFacts&) = delete;
    DeviceFacts& operator=(const DeviceFacts&) = delete;

    // {"devices":[...],"history":...,"last_event":...} as compact JSON: every lease the log
    // holds now, with its facts and its "remaining" seconds (RemainingSeconds of the lease
    // model; null for a reserved client's, which does not end). Written as text: at 100,000
    // leases a tree of it would cost more than everything else the answer takes.
    std::string DevicesJson() const;
    // {"identifier", "first_seen", "last_seen", "vendor"..., "holdings":[...]}, or null.
    Json::Value Device(const std::string& identifier) const;
    // {"ifname", "family", "samples":[[at, used, size], ...], "used", "size", "leased",
    // "reserved"} from `since` on; with `step` over a minute, one sample per step: its
    // busiest minute. The four figures are the range's now (UsageOf of the lease model, the
    // definition the samples and `/metrics` use), null without a range of that interface
    // and family or when the module's answers or the lease files could not be read.
    Json::Value Pool(const std::string& ifname, int family, int64_t since, int64_t step) const;
    // Removes what the history knows of `identifier`. On failure, why: "no device history
    // is kept", or SQLite's reason ("database or disk is full", `full` set).
    struct ForgetFailure {
        std::string reason;
        bool full = false;
    };
    [[nodiscard]] std::optional<ForgetFailure> Forget(const std::string& identifier);
    // Whether the history store takes its writes (DeviceHistory::Up); none without a store.
    [[nodiscard]] std::optional<bool> HistoryUp() const;

    LeaseEventLog& events() { return events_; }
    LeaseFollower& follower() { return follower_; }

    // Reads the neighbour table and publishes a "presence" event for every lease whose
    // state changed since the last check. Run every kPresenceSeconds by the facts' thread.
    size_t CheckPresence();
    static constexpr int kPresenceSeconds = 5;

private:
    // A lease event's data: the lease with its facts (vendor, first and last seen, presence,
    // remaining time).
    std::string Describe(const std::string& address, const FollowedLease& lease) const;
    // The lease model's context now: the reservations (asked of the module at most once a
    // second, so a burst of events asks once) at the current time.
    dhcp::LeaseContext Context() const;
    void AddVendor(const std::string& identifier, Json::Value& entry) const;
    void AddPresence(const Neighbour& neighbour, Json::Value& entry) const;

    LeaseFollower::PoolsSource pools_;
    mutable std::mutex contextMutex_;
    mutable std::optional<dhcp::LeaseContext> context_;  // as last asked
    mutable int64_t contextAt_ = 0;
    VendorIndex vendors_;
    std::unique_ptr<DeviceHistory> history_;
    LeaseEventLog events_;
    LeaseFollower follower_;
    mutable std::mutex presenceMutex_;
    NeighbourTable neighbours_;                           // as the last check read it
    std::unordered_map<std::string, Presence> presence_;  // by address, at the last check
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::thread presenceThread_;
};

}  // namespace varo::host
