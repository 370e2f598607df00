// The release requests of a device removal inside the running dnsmasq
// (paths::kReleaseRequests), one lease a line:
//   4 <interface> <address> <MAC> <client id or *> owner=<pid>.<start>
//   6 <interface> <address> <client DUID> <IAID> <server DUID> owner=<pid>.<start>
// The owner is the process of the removal that wrote the line: its pid and its start time
// (clock ticks since boot, /proc/<pid>/stat), so a pid taken by another process later
// does not count as the owner. A request is carried out while its owner lives, or while
// the service script runs (it holds its lock through "nat-release-dhcp", which an owner
// killed meanwhile leaves running). Otherwise it is stale: nobody will send its release.
// The lease recorder and the module's repair then look at dnsmasq's lease file: a lease
// dnsmasq still holds was not released, so its request is dropped and the device comes back
// into the lease log; a lease dnsmasq no longer holds was released, and its request stays
// until dnsmasq's "del", as a live one would.
// Nothing here logs, and nothing depends on more than the core library, so the lease
// recorder (linked statically with the core alone) shares it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo::dhcp {

// The owner field of the requests this process writes: "owner=<pid>.<start>".
std::string OwnRequestOwner();

// One request line, split.
struct ReleaseRequest {
    std::string_view line;  // whole, without its line feed
    std::string_view address, identifier, ifname;
    std::string_view owner;  // "" for a line without one (an older writer's)
};
// The lines of a requests file; lines with fewer than four fields are left out.
std::vector<ReleaseRequest> ParseReleaseRequests(std::string_view content);

// Whether the process that `owner` names is still the one that wrote it.
[[nodiscard]] bool OwnerAlive(std::string_view owner);
// Whether the service script holds its lock (paths::kServiceScriptLock) now: a release it
// sends may be on its way. Tried without waiting.
[[nodiscard]] bool ServiceScriptBusy();

// A lease of dnsmasq's lease file, IPv4 ("<expiry> <MAC> <address> <host> <client id>") or
// IPv6 ("<expiry> <IAID> <address> <host> <client DUID>"), by the identifier the lease log
// keeps for it (the MAC or the client DUID).
struct DnsmasqLease {
    std::string_view expiry, identifier, address, hostname;  // hostname "" for dnsmasq's "*"
};
// The lease of `address` and `identifier` in dnsmasq's file `content`, if it holds one.
std::optional<DnsmasqLease> FindDnsmasqLease(std::string_view content, std::string_view address,
                                             std::string_view identifier);
// The lease log record of a lease served on `ifname`.
std::string LeaseLogRecordOf(const DnsmasqLease& lease, std::string_view ifname);

// dnsmasq's lease file, whole: while this root's dnsmasq runs, read only while dnsmasq sits
// in its poll (dnsmasq_quiet_read.h), within `wait`. False with errno set when it cannot be
// had (ENOENT: no file).
[[nodiscard]] bool ReadDnsmasqLeaseFile(std::string& content, std::chrono::milliseconds wait);

}  // namespace varo::dhcp
