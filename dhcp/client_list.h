// The pass behind the client list: refresh the lease log from dnsmasq's lease file, prune
// the expired records, write the log, and hand each client on, with its remaining time
// ("unlimited" for a reserved one). The caller holds the lease-log lock
// (/tmp/dhcpd-leases-log.lock) for the whole pass. The refresh and the pruning log their
// own failures under their units; this unit does not log: its result names the step that
// failed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

}  // namespace varo::dhcp
