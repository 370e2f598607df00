// The metrics page of `serve` (GET /metrics) in the Prometheus text format, version 0.0.4.
// Every figure is computed when the page is asked for, from the loaded module's own answers
// (server "get", reservation "get" v2, client list "list" v2 of every interface, called
// through its API table as a request would be) and from the files of the system root (the
// lease log, the service script's state); nothing runs in the background. Relies on
// module.h's CallRow and on the core library's system-root mapping.
#pragma once

#include <varo/webapi.h>

#include <string>

namespace varo::host {

// The content type of MetricsText's answer.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The metrics text for the module whose table is `table` (ended by its all-zero row), under
// the current system root. serve calls it once per GET /metrics:
//   std::string MetricsText(const APITableEntry* table);
// Families (all gauges):
//   varo_dhcp_leases{ifname,family}        leases in the client list (ifname "" for none)
//   varo_dhcp_reservations{family}         address reservations
//   varo_dhcp_server_enabled{ifname,family} 1 when the interface's server is switched on
//   varo_dhcp_pool_size{ifname,family}     addresses from "begin" to "end" of the range
//   varo_dhcp_pool_usage_ratio{ifname,family} leases of the interface / pool size
//   varo_dhcp_service_check_success        1 when the last configuration the service
//                                          script assembled passed its check, else 0
//   varo_dhcp_service_check_timestamp_seconds  when that check ran (Unix time)
//   varo_dhcp_lease_log_records            records in the lease log after the client list
//   varo_dhcp_source_up{source}            1 when that answer was a success ("server",
//                                          "reservation", "client_list"), else 0
// The two check samples are left out until the script has checked a configuration; the
// families of an answer that failed have no samples. Calling the client list brings the
// lease log up to date and prunes it, as any client-list request does.
std::string MetricsText(const APITableEntry* table);

}  // namespace varo::host
