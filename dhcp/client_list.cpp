// The client-list pass over the lease log, in one read and one write of it: the refresh
// and the expiry pass of lease_passes run in memory on the log's text, the result is
// written once, and the clients are read from the same lines. Relies on lease_records for
// the record fields and the remaining time with the reservation test, and on static_hosts
// for that test (its file read once for the pass).
#include "client_list.h"

#include <varo/core.h>

#include "lease_passes.h"
#include "lease_records.h"
#include "paths.h"
#include "static_hosts.h"

namespace varo::dhcp {

bool LeaseLogReadable() { return core::FilePtr(VLIBCSysFopen(paths::kLeaseLog, "r")) != nullptr; }

void StopDhcpService() {
    static_cast<void>(VLIBCExec(paths::kRcNetwork, "nat-stop-dhcp", nullptr, nullptr, nullptr));
}

ClientPass VisitClients(const std::string& ifname,
                        const std::function<void(const ClientEntry&)>& visit) {
    LeaseLines log;
    bool refreshed = false;
    if (!RefreshedLeaseLog(log.content, refreshed)) return ClientPass::kRefreshFailed;
    log.Split();
    ReservedHosts reserved;
    reserved.Load();
    PruneExpiredLines(log, reserved);
    // The log is written once, refreshed and pruned, and only when that changed it: a
    // refreshed log with a record pruned is shorter than the one read, so the two flags
    // say exactly whether the bytes differ.
    if ((refreshed || log.changed) &&
        !SaveRefreshedLeaseLog(log.changed ? log.Remaining() : log.content))
        return ClientPass::kRefreshFailed;
    const bool all = ifname == "all";
    // The reservation test reads C strings: the identifier and the address are copied into
    // their buffers; the host name and the interface are handed on as views into the log.
    char identifier[kLeaseTextSize];
    char ip[kLeaseIpSize];
    char expire[kLeaseTextSize];
    for (size_t i = 0; i < log.lines.size(); ++i) {
        if (log.gone[i]) continue;
        const RecordView fields = SplitRecord(log.lines[i]);
        const ClientFields client = ClientFieldsOf(fields);
        core::CopyBounded(identifier, sizeof(identifier), client.identifier);
        core::CopyBounded(ip, sizeof(ip), client.ip);
        if (ExpireTimeText(expire, LeaseExpiryOf(fields.Item(0)), identifier, ip, &reserved) < 0)
            continue;
        if (!all && ifname != client.ifname) continue;
        visit(ClientEntry{client.identifier, client.ip, client.hostname, expire,
                          all ? client.ifname : std::string_view()});
    }
    return ClientPass::kDone;
}

}  // namespace varo::dhcp
