// What the host remembers of every DHCP client beyond the lease files: when it was first and
// last seen, the addresses and host names it held with their times, and the pool usage of each
// interface and family sampled once a minute. The lease log forgets a device an hour after its
// lease ends and "delete_devices" removes it at once; this store keeps it until its age or
// the size bound removes it, or until it is forgotten on purpose.
//
// SQLite in WAL mode with synchronous=NORMAL: a kill at any moment loses at most the last
// transaction and never corrupts the file; readers (the API) do not wait for the writer (the
// lease follower). Each batch of events is one transaction. Bounds (DeviceHistoryLimits) are
// applied by Prune, which the follower runs once a minute.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "varo/core.h"

namespace varo::host {

struct DeviceHistoryLimits {
    size_t maxDevices = 100000;            // the least recently seen go first
    int64_t maxAgeSeconds = 90 * 86400;    // a device unseen this long is dropped
    int64_t sampleAgeSeconds = 7 * 86400;  // pool samples older than this are dropped
    size_t maxHoldingsPerDevice = 64;      // address and host-name pairs kept per device
};

// One lease as the lease log states it, seen at `seen` (Unix time).
struct LeaseSighting {
    std::string identifier;
    std::string address;
    std::string hostname;
    std::string ifname;
    int64_t seen = 0;
};

struct PoolSample {
    std::string ifname;
    int family = 4;  // 4 or 6
    int64_t at = 0;
    uint64_t used = 0;
    uint64_t size = 0;
};

struct DeviceRecord {
    std::string identifier;
    int64_t firstSeen = 0;
    int64_t lastSeen = 0;
};

struct HoldingRecord {
    std::string address;
    std::string hostname;
    std::string ifname;
    int64_t firstSeen = 0;
    int64_t lastSeen = 0;
};

struct DeviceSightings {
    int64_t firstSeen = 0;
    int64_t lastSeen = 0;
    std::vector<std::pair<std::string, int64_t>> addressSince;  // address, first held
};

class DeviceHistory {
public:
    // Opens (creating) the store at `realPath` (already mapped under the system root). Null
    // with `error` set when the file cannot be opened or is not a store of this kind.
    static std::unique_ptr<DeviceHistory> Open(const std::string& realPath,
                                               DeviceHistoryLimits limits, std::string& error);
    ~DeviceHistory();

    // Records sightings and samples, all in one transaction. False when it failed.
    [[nodiscard]] bool Record(const std::vector<LeaseSighting>& sightings,
                              const std::vector<PoolSample>& samples);
    // Applies the bounds at time `now`.
    [[nodiscard]] bool Prune(int64_t now);
    // Removes everything known of `identifier`.
    [[nodiscard]] bool Forget(const std::string& identifier);

    // Every device, in identifier order.
    [[nodiscard]] std::vector<DeviceRecord> Devices() const;
    [[nodiscard]] std::optional<DeviceRecord> Device(const std::string& identifier) const;
    // The device's addresses and host names, most recent first.
    [[nodiscard]] std::vector<HoldingRecord> Holdings(const std::string& identifier) const;
    // Every device's first and last sighting and when it first held each of its addresses,
    // by identifier: one read of the store for a list of all leases.
    [[nodiscard]] std::unordered_map<std::string, DeviceSightings> Sightings() const;
    // Samples of one interface and family from `since` on, oldest first.
    [[nodiscard]] std::vector<PoolSample> Samples(const std::string& ifname, int family,
                                                  int64_t since) const;

    // A small key-value table for the follower's position in the lease log.
    [[nodiscard]] std::optional<std::string> Setting(const std::string& key) const;
    [[nodiscard]] bool SetSetting(const std::string& key, const std::string& value);

    // Every write above (Record, Prune, Forget, SetSetting) says how it went here: the store
    // is up until a write fails, and again once a write that adds (Record, SetSetting)
    // succeeds; a removal (Prune, Forget) that succeeds says nothing of room to add. The
    // first failure while up is logged (source "device_history", with SQLite's reason),
    // later ones are not, so a full disk gives one line and not one a minute.
    [[nodiscard]] bool Up() const { return up_.load(); }
    // SQLite's words for the last failed write ("database or disk is full"), and whether it
    // failed for want of room.
    struct Failure {
        std::string reason;
        bool full = false;
    };
    [[nodiscard]] Failure LastFailure() const;

private:
    using Db = std::unique_ptr<sqlite3, core::Closer<&sqlite3_close>>;
    DeviceHistory(Db db, DeviceHistoryLimits limits) : db_(std::move(db)), limits_(limits) {}
    bool Exec(const char* sql);
    // Notes the outcome of write `what`, which `adds` data or only removes (the caller holds
    // mutex_); returns `ok`.
    bool Wrote(bool ok, const char* what, bool adds = true);
    // Commits the open transaction when `ok`, else (or when the commit fails) keeps SQLite's
    // reason in failure_ and rolls back. The caller holds mutex_.
    bool Finish(bool ok);

    // One connection, shared by the follower's writes and the API's reads: a read must not
    // land inside the follower's open transaction.
    mutable std::mutex mutex_;
    Db db_;
    DeviceHistoryLimits limits_;
    std::atomic<bool> up_{true};
    Failure failure_;  // guarded by mutex_
};

}  // namespace varo::host
