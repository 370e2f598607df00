// The lease passes in memory: each reads the files it needs once, works on views over
// their bytes and leaves the writing to its caller, so one client-list request or one
// device removal reads and writes each file once. They are defined in the units whose log
// lines they write (varodhcp_update_lease for the refresh, dhcp_lease for the expiry pass
// and the removal); each leaves the files as the exported function of that step would.
// Nothing here locks: the callers hold the lease-log lock.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varo::dhcp {

class ReservedHosts;

// The lines of a log text, and which of them a pass deleted.
struct LeaseLines {
    std::string content;
    std::vector<std::string_view> lines;  // over `content`, without line feeds
    std::vector<bool> gone;
    bool changed = false;
    // Splits `content` afresh (call after filling it).
    void Split();
    // The lines not deleted, each with the line feed it had.
    std::string Remaining() const;
};

// The refresh of VARODHCPUpdateLease without its write: the log's new content, each
// record's end time taken from dnsmasq's lease file, and in `changed` whether it differs
// from the log as read, byte for byte (when not, nothing needs writing). False (logged as
// that function logs it) when a file cannot be read or the log cannot be created or loaded.
[[nodiscard]] bool RefreshedLeaseLog(std::string& content, bool& changed);
// Replaces the log with `content` atomically; a failure is logged as the refresh's.
[[nodiscard]] bool SaveRefreshedLeaseLog(const std::string& content);

// The expiry pass of VARODHCPRemoveExpiredLease on lines that hold a refreshed log
// (RefreshedLeaseLog's content: one record per address): marks the records whose lease
// ended an hour ago or earlier, unless reserved. Logs what it cannot judge as that
// function does; with the log already in memory it has no failure of its own.
void PruneExpiredLines(LeaseLines& log, const ReservedHosts& reserved);

// The client identifiers of one device removal: MAC addresses ("ipv4") and client
// identifiers ("ipv6").
struct RemovedDevices {
    std::set<std::string> v4;
    std::set<std::string> v6;
};
// Removes the devices' records from the log and their leases from dnsmasq's lease file:
// the records of each family as DHCPRemoveLeaseByMacs of that family removes them, the
// IPv4 ones first; then every dnsmasq lease of a device that the log held no record of,
// so a call repeated after one killed between the two writes finishes the job. Each file
// is read once and, when changed, replaced once, the log first: a failed log write leaves
// dnsmasq's file alone, and a failed write of dnsmasq's file puts the old log back (by
// rename, which a full disk does not stop), so both files keep every lease. 0 on success,
// -1 (logged) on failure.
// With kLogOnly, dnsmasq's file is neither read nor written: the removal inside a running
// dnsmasq, which drops the leases from its file itself.
enum class RemovalFiles { kBoth, kLogOnly };
[[nodiscard]] int RemoveDevices(const RemovedDevices& devices,
                                RemovalFiles files = RemovalFiles::kBoth);

}  // namespace varo::dhcp
