// The pass behind the client list: refresh the lease log from dnsmasq's lease file, prune
// the expired records, write the log, and hand each client on, with its remaining time
// ("unlimited" for a reserved one). The caller holds the lease-log lock
// (/tmp/dhcpd-leases-log.lock) for the whole pass. The refresh and the pruning log their
// own failures under their units; this unit does not log: its result names the step that
// failed.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varo::dhcp {

// One client of the log: the texts of its record, each cut to the room of its reader
// buffer (lease_records). The views hold for the call of `visit` that receives them.
struct ClientEntry {
    std::string_view identifier;
    std::string_view ip;
    std::string_view hostname;
    std::string_view expire;  // remaining time
    std::string_view ifname;  // the record's interface for a pass over every interface, else ""
};

// Where VisitClients stopped.
enum class ClientPass { kDone, kRefreshFailed };

// Refreshes and prunes the log in memory and writes it once, unless that left it byte for
// byte as it was read, when nothing is written (a failed write is a failed refresh), then
// hands `visit` every readable record of `ifname` ("all": of every interface, with its
// interface name), in the order of the log. The reservation test reads the static-host
// file once for the pass.
[[nodiscard]] ClientPass VisitClients(const std::string& ifname,
                                      const std::function<void(const ClientEntry&)>& visit);

// True when the lease log can be opened for reading: device removal asks before it stops
// the service, so that a removal bound to fail leaves a running server alone.
[[nodiscard]] bool LeaseLogReadable();

// Stops dnsmasq (serve mode) through the service script, which returns once dnsmasq and its
// script helper have finished, so every lease event they queued is in the log. Device
// removal edits dnsmasq's lease file only while it is stopped, since a running dnsmasq
// rewrites the whole file from memory on its next lease event. The script's status is not
// the caller's concern: the restart that follows reports a server that cannot run.
void StopDhcpService();

// ---- removal inside the running dnsmasq ----------------------------------------------
// A running dnsmasq is asked to release the devices' leases, as each client giving up its
// lease would: it drops them from memory and from its file itself and runs its script's
// "del" for each, so it is never stopped and no client meets a server that is gone.

// The release requests of the devices' leases in dnsmasq's lease file (IPv4: its MAC, the
// second field, in `v4`; IPv6: its client DUID, the fifth, in `v6`), in the format of
// paths::kReleaseRequests; the interface of each is that of the lease log's last record of
// its address ("-" when the log has none: lease-release refuses such a request, so the
// removal falls back to a restart). While this root's dnsmasq runs, its file is read only
// while dnsmasq does not rewrite it (dnsmasq_quiet_read.h). False when dnsmasq's file
// cannot be read, or dnsmasq never sat still for the read (none is fine: no lease). The
// caller holds the lease-log lock.
[[nodiscard]] bool PlanReleases(const std::set<std::string>& v4, const std::set<std::string>& v6,
                                std::vector<std::string>& requests);
// Adds `requests` to paths::kReleaseRequests (replaced whole, atomically), each with this
// process as its owner (release_requests.h); the caller holds the lease-log lock, which the
// recorder takes to read and edit the file.
[[nodiscard]] bool AddReleaseRequests(const std::vector<std::string>& requests);
// What a removal killed half-way left, undone (release_requests.h): every stale request
// (its removal gone, no service script running) whose lease dnsmasq still holds is dropped,
// and the device's record goes back into the lease log (with the request's interface, or
// the one the log had); so does every record of the log's second name (a removal killed
// between its write of the log and its end) whose lease dnsmasq still holds and whose
// address the log lacks. A stale request whose lease dnsmasq no longer holds was released
// and stays for dnsmasq's "del". Then the second name and the copy of the log that a
// killed rewrite left are removed, and the atomic replace's stale temporaries of the log. The
// caller holds the lease-log lock. Nothing is changed when dnsmasq's file cannot be read or a write
// fails (tried again at the next call).
struct RemovalRepair {
    int restored = 0;      // records put back into the lease log
    int dropped = 0;       // stale requests dropped
    bool cleared = false;  // a leftover of a killed rewrite removed
};
[[nodiscard]] RemovalRepair RepairInterruptedRemovals();
// "/etc/rc.network nat-release-dhcp": sends the requests and waits until dnsmasq's file
// holds none of their leases. True when dnsmasq released every one; otherwise the script
// has said on standard error why, and that the removal falls back to stopping dnsmasq.
[[nodiscard]] bool ReleaseInDhcpService();

}  // namespace varo::dhcp
