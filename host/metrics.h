// The metrics page of `serve` (GET /metrics) in the Prometheus text format, version 0.0.4.
// The figures come from the loaded module's reading answers (server "get", reservation "get"
// v2, called through its API table as a request would call them) and from files of the
// system root read as they are: the lease log and dnsmasq's lease file (the client list's
// own pass would refresh, prune and rewrite the log, so the page reads both files itself and
// writes nothing), the server switch, the service script's state and dnsmasq's pid file.
// Relies on module.h's CallRow and on the core library's system-root mapping.
#pragma once

#include <varo/webapi.h>

#include <chrono>
#include <mutex>
#include <string>

namespace varo::host {

// The content type of the page.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// How long serve hands out one computed page: scrapes closer together than this (a flood, or
// several monitoring servers) cost one computation.
inline constexpr std::chrono::seconds kMetricsMaxAge{5};

// The metrics text for the module whose table is `table` (ended by its all-zero row), under
// the current system root, computed now. Families (all gauges):
//   varo_build_info{version}               1, with the version of this program
//   varo_dhcp_dnsmasq_up                   1 when the dnsmasq the service script started
//                                          for this root runs, else 0
//   varo_dhcp_service_enabled              1 when the DHCP service is switched on
//   varo_dhcp_server_enabled{ifname,family} 1 when the interface's server is switched on
//   varo_dhcp_leases{ifname,family}        active leases (not ended, or of a reserved
//                                          client), 0 for a configured interface with none
//   varo_dhcp_clients_online{ifname,family} of those, the clients the kernel's neighbour
//                                          table holds as reachable now (netlink, no probe)
//   varo_dhcp_reservations{family}         address reservations
//   varo_dhcp_pool_size{ifname,family}     addresses from "begin" to "end" of the range (IPv4,
//                                          and IPv6 of the stateful type)
//   varo_dhcp_pool_used{ifname,family}     addresses of the range that an active lease of the
//                                          interface or a reservation holds
//   varo_dhcp_pool_usage_ratio{ifname,family} used / size
//   varo_dhcp_service_check_success        1 when the last configuration the service
//                                          script assembled passed its check, else 0
//   varo_dhcp_service_check_timestamp_seconds  when that check ran (Unix time)
//   varo_dhcp_lease_log_records            records in the lease log
//   varo_dhcp_source_up{source}            1 when that source could be read ("server",
//                                          "reservation", "leases"), else 0
// The two check samples are left out until the script has checked a configuration; the
// families of a source that failed have no samples. The lease counts follow the client
// list: none while the service is switched off.
std::string MetricsText(const APITableEntry* table);

// The page as serve hands it out: MetricsText computed at most once per `maxAge`, by one
// request at a time (the others wait for it and take its result).
class MetricsPage {
public:
    explicit MetricsPage(const APITableEntry* table,
                         std::chrono::steady_clock::duration maxAge = kMetricsMaxAge)
        : table_(table), maxAge_(maxAge) {}

    std::string Text() const;

private:
    const APITableEntry* table_;
    std::chrono::steady_clock::duration maxAge_;
    mutable std::mutex mutex_;
    mutable std::chrono::steady_clock::time_point madeAt_{};
    mutable std::string text_;
};

}  // namespace varo::host
