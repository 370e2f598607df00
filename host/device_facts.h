// What `serve` knows of each DHCP client beyond the module's answers, and the JSON it answers
// for it under /webapi/facts/ (routes.cpp): whether the client is on the link now (the kernel's
// neighbour table), its manufacturer (the IEEE registries), when it was first and last seen and
// what it held (the history store), the pool usage over time, and the lease events as they
// happen. The module and its answers are not involved: the facts come from the lease log,
// which the follower reads as it grows, from the kernel and from the registries.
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
    LeaseFollower::RangesSource ranges;  // the configured pools, for the usage samples
};

// Seconds since the epoch: the clock of the facts (sightings, samples, the pool's "since").
[[nodiscard]] int64_t UnixNow();

// The switched-on ranges of a server "get" answer's data ({"data":[{"ifname", "ipv4":{...},
// "ipv6":{...}}]}), scope ids dropped.
[[nodiscard]] std::vector<PoolRange> PoolRangesOf(const Json::Value& servers);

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
    // holds now, with its facts. Written as text: at 100,000 leases a tree of it would cost
    // more than everything else the answer takes.
    std::string DevicesJson() const;
    // {"identifier", "first_seen", "last_seen", "vendor"..., "holdings":[...]}, or null.
    Json::Value Device(const std::string& identifier) const;
    // {"ifname", "family", "samples":[[at, used, size], ...]} from `since` on; with `step`
    // over a minute, one sample per step: its busiest minute.
    Json::Value Pool(const std::string& ifname, int family, int64_t since, int64_t step) const;
    // Removes what the history knows of `identifier`; false when the store failed.
    [[nodiscard]] bool Forget(const std::string& identifier);

    LeaseEventLog& events() { return events_; }
    LeaseFollower& follower() { return follower_; }

    // Reads the neighbour table and publishes a "presence" event for every lease whose
    // state changed since the last check. Run every kPresenceSeconds by the facts' thread.
    size_t CheckPresence();
    static constexpr int kPresenceSeconds = 5;

private:
    // A lease event's data: the lease with its facts (vendor, first and last seen, presence).
    std::string Describe(const std::string& address, const FollowedLease& lease) const;
    void AddVendor(const std::string& identifier, Json::Value& entry) const;
    void AddPresence(const Neighbour& neighbour, Json::Value& entry) const;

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
