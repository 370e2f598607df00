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
#include <optional>
#include <string>
#include <thread>

#include "device_history.h"
#include "lease_events.h"
#include "lease_follower.h"
#include "vendors.h"

namespace varo::host {

struct DeviceFactsOptions {
    std::string historyPath;  // the store's system path; empty: no history kept
    DeviceHistoryLimits limits;
    std::string ieeeDataDir = kIeeeDataDir;
    LeaseFollower::RangesSource ranges;  // the configured pools, for the usage samples
};

class DeviceFacts {
public:
    // Loads the registries, opens the store (a store that cannot be opened leaves the facts
    // without history and says why in `warning`) and starts following the lease log.
    DeviceFacts(DeviceFactsOptions options, std::string& warning);
    ~DeviceFacts();
    DeviceFacts(const DeviceFacts&) = delete;
    DeviceFacts& operator=(const DeviceFacts&) = delete;

    // {"devices":[...]}: every lease the log holds now, with its facts.
    Json::Value Devices() const;
    // {"identifier", "first_seen", "last_seen", "vendor"..., "holdings":[...]}, or null.
    Json::Value Device(const std::string& identifier) const;
    // {"ifname", "family", "samples":[[at, used, size], ...]} from `since` on.
    Json::Value Pool(const std::string& ifname, int family, int64_t since) const;
    // Removes what the history knows of `identifier`; false when the store failed.
    [[nodiscard]] bool Forget(const std::string& identifier);

    LeaseEventLog& events() { return events_; }
    LeaseFollower& follower() { return follower_; }

    // The vendor members of one client, added to `entry`.
    void AddVendor(const std::string& identifier, Json::Value& entry) const;

private:
    VendorIndex vendors_;
    std::unique_ptr<DeviceHistory> history_;
    LeaseEventLog events_;
    LeaseFollower follower_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace varo::host
