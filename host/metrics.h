// The metrics page of `serve` (GET /metrics) in the Prometheus text format, version 0.0.4.
// The figures come from the loaded module's reading answers (server "get", reservation "get"
// v2, called through its API table as a request would call them: pool_source.h) and from the
// lease model of the module's code (dhcp/lease_model.h, service_state.h), which reads the
// root's files as they are and writes nothing: the lease log and dnsmasq's lease file, the
// server switch, the service script's state and dnsmasq's pid file.
#pragma once

#include <varo/webapi.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace varo::host {

class DeviceFacts;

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
//   varo_dhcp_service_mode{mode}           1 for the mode of the root's service script
//                                          ("check" or "serve"), 0 for the other; both 0
//                                          when its settings name neither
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
//                                          interface or a reservation holds (lease_model.h)
//   varo_dhcp_pool_usage_ratio{ifname,family} used / size
//   varo_dhcp_service_check_success        1 when the service script's last restart put
//                                          its configuration in force, 0 when the check or
//                                          dnsmasq's start refused it (LastApplyOutcome)
//   varo_dhcp_service_check_timestamp_seconds  when the script left that result (Unix time)
//   varo_dhcp_lease_log_records            records in the lease log
//   varo_dhcp_source_up{source}            1 when that source could be read ("server",
//                                          "reservation", "leases"), else 0; "history":
//                                          1 while the device history takes its writes,
//                                          0 after one failed (only with `historyUp`)
// Values are written in their shortest form that reads back exactly. The two check
// samples are left out until the script has checked a configuration; the
// families of a source that failed have no samples. The lease counts follow the client
// list: none while the service is switched off.
// `historyUp`: the device history's state (DeviceFacts::HistoryUp), none without facts.
std::string MetricsText(const APITableEntry* table, std::optional<bool> historyUp = std::nullopt);

// The page as serve hands it out: MetricsText computed at most once per `maxAge`, by one
// request at a time (the others wait for it and take its result).
class MetricsPage {
public:
    // `facts` (may be null) gives the history's state.
    explicit MetricsPage(const APITableEntry* table, const DeviceFacts* facts = nullptr,
                         std::chrono::steady_clock::duration maxAge = kMetricsMaxAge)
        : table_(table), facts_(facts), maxAge_(maxAge) {}

    std::string Text() const;

private:
    const APITableEntry* table_;
    const DeviceFacts* facts_;
    std::chrono::steady_clock::duration maxAge_;
    mutable std::mutex mutex_;
    mutable std::chrono::steady_clock::time_point madeAt_{};
    mutable std::string text_;
};

}  // namespace varo::host
