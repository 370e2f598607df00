// The client-list pass over the lease log. Relies on the exported refresh and pruning
// (varodhcp_update_lease, dhcp_lease), on lease_records for reading one record with the
// reservation test, and on static_hosts for that test.
#include "client_list.h"

#include <varo/core.h>

#include "lease_records.h"
#include "paths.h"
#include "static_hosts.h"
#include "varodhcp.h"

namespace varo::dhcp {

ClientPass VisitClients(const std::string& ifname,
                        const std::function<void(const ClientEntry&)>& visit) {
    if (VARODHCPUpdateLease() < 0) return ClientPass::kRefreshFailed;
    if (VARODHCPRemoveExpiredLease() < 0) return ClientPass::kPruneFailed;
    varo::core::FilePtr log(VLIBCSysFopen(paths::kLeaseLog, "r"));
    if (!log) return ClientPass::kCannotOpenLog;
    ReservedHosts reserved;
    reserved.Load();
    const bool all = ifname == "all";
    char identifier[kLeaseTextSize];
    char ip[kLeaseIpSize];
    char hostname[kLeaseTextSize];
    char expire[kLeaseTextSize];
    char recordIfname[kLeaseIfnameSize];
    varo::core::SzListPtr fields;
    std::string line;
    while (varo::core::ReadLine(log.get(), line)) {
        // Emptied per record, so a line the reader leaves alone repeats no earlier record.
        identifier[0] = ip[0] = hostname[0] = expire[0] = recordIfname[0] = '\0';
        if (ReadClientRecord(identifier, ip, hostname, expire, recordIfname, line.c_str(),
                             &reserved, &fields) < 0)
            continue;
        if (all)
            visit(ClientEntry{identifier, ip, hostname, expire, recordIfname});
        else if (ifname == recordIfname)
            visit(ClientEntry{identifier, ip, hostname, expire, ""});
    }
    return ClientPass::kDone;
}

}  // namespace varo::dhcp
