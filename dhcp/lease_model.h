// The lease model: what the module knows of its leases and pools, offered to the host
// (metrics, device facts) so that nothing outside dhcp/ reads a lease record or computes a
// pool figure of its own. A record is read by one rule (ParseLeaseRecord, the module's
// record split), a lease is active by one rule and a pool's "used" has one definition:
//
//   used = the addresses from "begin" to "end" of the range (one family) that an active
//          lease of the range's interface or an address reservation holds, each address
//          counted once.
//   active = the server switch is on, and the lease has not ended or is of a reserved
//          client (the reservation's identifier, in any case, and its address). While the
//          switch is off no lease is active, as the client list then lists none.
//
// `/metrics`, the history's pool samples and the facts' pool answer all take it from here.
// Nothing here logs and nothing keeps state between calls: every read is of the files as
// they are, so the module and the host may each link a copy (dhcp/CMakeLists.txt).
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varo::dhcp {

// ---- records -----------------------------------------------------------------------------

// One lease of the lease log ("<expiry> <identifier> <address> [<host name>] <interface>").
struct LeaseRecord {
    int64_t expiry = 0;  // Unix time; a field that does not start with a number reads as 0
    std::string identifier;
    std::string hostname;
    std::string ifname;
};
// Leases by address: the log holds one per address, the last record of an address wins.
using LeasesByAddress = std::map<std::string, LeaseRecord>;

// The module's rule for a line of the log: the text up to a NUL byte, split at single
// blanks, four or five fields (a four-field record has no host name) and an address; the
// fields cut as the client list cuts them (lease_records.h, ClientFieldsOf). False for any
// other line, which the client list's refresh drops too.
[[nodiscard]] bool ParseLeaseRecord(std::string_view line, std::string& address, LeaseRecord& out);

// One line of dnsmasq's lease file: "<expiry> <MAC or IAID> <address> <host> <client id or
// DUID>"; the identifier is the MAC of an IPv4 lease, the client DUID of an IPv6 one.
struct DnsmasqLease {
    int64_t expiry = 0;
    std::string_view address;
    std::string_view identifier;
};
// False for the "duid" line and for a line that is not five fields.
[[nodiscard]] bool ParseDnsmasqLease(std::string_view line, DnsmasqLease& out);

// The lease log read whole (its records by address), each lease with the end time of its
// address in dnsmasq's lease file when that file has one, as the client list's refresh
// would give it; `logLines` counts the log's lines. Reads only: nothing is written. False
// when a file exists but cannot be read (a missing file holds no lease).
struct LeaseFiles {
    LeasesByAddress leases;
    size_t logLines = 0;
};
[[nodiscard]] bool ReadLeaseFiles(LeaseFiles& out);

// ---- reservations, active leases, remaining time -----------------------------------------

// The address reservations the pool figures count, as the reservation "get" answers them.
class Reservations {
public:
    void Add(std::string_view identifier, std::string_view address);
    // True when a reservation of `identifier` (any case) names `address`.
    [[nodiscard]] bool Holds(std::string_view identifier, std::string_view address) const;
    [[nodiscard]] const std::vector<std::string>& Addresses() const { return addresses_; }

private:
    std::set<std::pair<std::string, std::string>> pairs_;  // (lower-case identifier, address)
    std::vector<std::string> addresses_;
};

// What the pool figures are computed from besides the leases.
struct LeaseContext {
    bool serviceOn = false;  // IsServerEnabled()
    Reservations reservations;
    int64_t now = 0;  // Unix time
};

// The rule above. `address` is the lease's own.
[[nodiscard]] bool IsActiveLease(const std::string& address, const LeaseRecord& lease,
                                 const LeaseContext& context);
// Seconds until the lease ends, 0 once it has ended; none for a reserved client's lease,
// which does not end (the client list's "unlimited").
[[nodiscard]] std::optional<int64_t> RemainingSeconds(const std::string& address,
                                                      const LeaseRecord& lease,
                                                      const LeaseContext& context);

// ---- pools -------------------------------------------------------------------------------

// One address range of an interface's server. An IPv6 text may carry a scope ("%eth0"),
// which is not part of the address.
struct PoolRange {
    std::string ifname;
    int family = 4;  // 4 or 6
    std::string begin;
    std::string end;
    bool enabled = true;  // the interface's server of the family is switched on
};

struct PoolUsage {
    // Addresses from begin to end; 2^64 - 1 for a wider IPv6 range.
    uint64_t size = 0;
    uint64_t used = 0;      // the definition above
    uint64_t leased = 0;    // of those, the addresses an active lease of the interface holds
    uint64_t reserved = 0;  // the reserved addresses inside the range
};

// The usage of `range` by `leases`; none when begin or end is no address of the range's
// family, or begin is after end.
[[nodiscard]] std::optional<PoolUsage> UsageOf(const PoolRange& range,
                                               const LeasesByAddress& leases,
                                               const LeaseContext& context);

// True when `text` is an address of `family` (an IPv6 scope allowed).
[[nodiscard]] bool IsAddressOf(std::string_view text, int family);

// 4 or 6: the family of an address as the log writes it.
[[nodiscard]] inline int FamilyOf(std::string_view address) {
    return address.find(':') == std::string_view::npos ? 4 : 6;
}

}  // namespace varo::dhcp
