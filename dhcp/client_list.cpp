// The client-list pass over the lease log, in one read and one write of it: the refresh
// and the expiry pass of lease_passes run in memory on the log's text, the result is
// written once, and the clients are read from the same lines. Relies on lease_records for
// the record fields and the remaining time with the reservation test, and on static_hosts
// for that test (its file read once for the pass).
#include "client_list.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <varo/core.h>

#include <chrono>
#include <map>
#include <optional>

#include "dnsmasq_quiet_read.h"
#include "lease_passes.h"
#include "lease_records.h"
#include "paths.h"
#include "release_requests.h"
#include "service_state.h"
#include "static_hosts.h"

namespace varo::dhcp {

bool LeaseLogReadable() { return core::FilePtr(VLIBCSysFopen(paths::kLeaseLog, "r")) != nullptr; }

void StopDhcpService() {
    static_cast<void>(VLIBCExec(paths::kRcNetwork, "nat-stop-dhcp", nullptr, nullptr, nullptr));
}

namespace {

// How long a read of dnsmasq's lease file waits for dnsmasq to sit still in its poll.
constexpr std::chrono::seconds kQuietReadWait{3};

// dnsmasq's lease file, whole: while this root's dnsmasq runs, read when it is not
// rewriting it (a read cut short by a rewrite would leave leases out, and a removal would
// answer success while dnsmasq still holds them). False with errno set when it cannot be
// had, ENOENT when there is no file.
bool ReadDnsmasqLeases(std::string& content) {
    return ReadDnsmasqLeaseFile(content, kQuietReadWait);
}

// A lease log record's interface that a record can be written with.
bool IsRecordIfname(std::string_view ifname) {
    return !ifname.empty() && ifname != "-" && ifname.size() < kLeaseIfnameSize;
}

// Appends whole records to the lease log.
bool AppendToLeaseLog(const std::string& records) {
    core::UniqueFd fd(::open(core::SysPath(paths::kLeaseLog).c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return false;
    for (const std::string_view record : core::SplitLines(records))
        if (!core::AppendLine(fd.get(), record, core::AppendMode::Record)) return false;
    return true;
}

}  // namespace

bool PlanReleases(const std::set<std::string>& v4, const std::set<std::string>& v6,
                  std::vector<std::string>& requests) {
    requests.clear();
    std::string dnsmasq;
    if (!ReadDnsmasqLeases(dnsmasq)) return errno == ENOENT;
    // dnsmasq's lines: "duid <server DUID>" once, before the IPv6 leases, then
    // "<expiry> <MAC> <address> <host> <client id>" (IPv4) or
    // "<expiry> <IAID> <address> <host> <client DUID>" (IPv6).
    struct Lease {
        bool v6;
        std::string_view address, second, identifier;
    };
    std::vector<Lease> leases;
    std::string_view serverDuid = "-";
    for (const std::string_view line : core::SplitLines(dnsmasq)) {
        const RecordView f = SplitRecord(line);
        if (f.count == 2 && f.Item(0) == "duid") serverDuid = f.Item(1);
        if (f.count != 5) continue;
        const bool isV6 = f.Item(2).find(':') != std::string_view::npos;
        const std::string id(isV6 ? f.Item(4) : f.Item(1));
        if ((isV6 ? v6 : v4).count(id) != 0)
            leases.push_back({isV6, f.Item(2), f.Item(1), f.Item(4)});
    }
    if (leases.empty()) return true;
    // The interface of each address: its last record in the log.
    std::map<std::string_view, std::string_view> ifnames;
    for (const Lease& l : leases) ifnames[l.address] = "-";
    std::string log;
    if (core::ReadFile(paths::kLeaseLog, log))
        for (const std::string_view line : core::SplitLines(log)) {
            const ClientFields record = ClientFieldsOf(SplitRecord(line));
            const auto known = ifnames.find(record.ip);
            if (known != ifnames.end() && !record.ifname.empty()) known->second = record.ifname;
        }
    // The views into the log are copied out before it goes.
    for (const Lease& l : leases) {
        std::string line = std::string(l.v6 ? "6 " : "4 ") + std::string(ifnames[l.address]) + ' ' +
                           std::string(l.address) + ' ';
        line += l.v6 ? std::string(l.identifier) + ' ' + std::string(l.second) + ' ' +
                           std::string(serverDuid)
                     : std::string(l.second) + ' ' + std::string(l.identifier);
        requests.push_back(std::move(line));
    }
    return true;
}

bool AddReleaseRequests(const std::vector<std::string>& requests) {
    std::string content;
    if (!core::ReadFile(paths::kReleaseRequests, content) && errno != ENOENT) return false;
    const std::string owner = OwnRequestOwner();
    for (const std::string& request : requests) content += request + ' ' + owner + '\n';
    return core::ReplaceFile(paths::kReleaseRequests, content, 0600);
}

RemovalRepair RepairInterruptedRemovals() {
    RemovalRepair repair;
    const std::string previousPath = core::FileBackup::SecondNameOf(paths::kLeaseLog);
    std::string previous;
    const bool hasPrevious = core::ReadFile(previousPath, previous);
    std::string requestsText;
    if (!core::ReadFile(paths::kReleaseRequests, requestsText)) requestsText.clear();
    const std::vector<ReleaseRequest> requests = ParseReleaseRequests(requestsText);
    std::vector<bool> stale(requests.size(), false);
    bool anyStale = false;
    // While the service script runs, a release of a killed removal may be on its way.
    if (!requests.empty() && !ServiceScriptBusy())
        for (size_t i = 0; i < requests.size(); ++i)
            if (!OwnerAlive(requests[i].owner)) stale[i] = anyStale = true;
    if (anyStale || hasPrevious) {
        std::string dnsmasq;
        if (!ReadDnsmasqLeases(dnsmasq)) {
            if (errno != ENOENT) return repair;  // tried again at the next call
            dnsmasq.clear();
        }
        std::string log;
        if (!core::ReadFile(paths::kLeaseLog, log)) log.clear();
        std::set<std::string, std::less<>> logged;
        for (const std::string_view line : core::SplitLines(log))
            logged.emplace(ClientFieldsOf(SplitRecord(line)).ip);
        // What the killed removal took out of the log, with the interface of each.
        std::map<std::string, std::string, std::less<>> ifnameBefore;
        for (const std::string_view line : core::SplitLines(previous)) {
            const ClientFields record = ClientFieldsOf(SplitRecord(line));
            ifnameBefore[std::string(record.ip)] = std::string(record.ifname);
        }
        std::string restored;
        const auto restore = [&](const DnsmasqLease& lease, std::string_view ifname) {
            if (!IsRecordIfname(ifname) || !logged.emplace(lease.address).second) return;
            restored += LeaseLogRecordOf(lease, ifname) + '\n';
            ++repair.restored;
        };
        std::string kept;
        std::set<std::string, std::less<>> pending;
        for (size_t i = 0; i < requests.size(); ++i) {
            const ReleaseRequest& r = requests[i];
            const std::optional<DnsmasqLease> lease =
                stale[i] ? FindDnsmasqLease(dnsmasq, r.address, r.identifier) : std::nullopt;
            // A lease dnsmasq no longer holds was released: its request waits for the "del".
            if (!lease) {
                kept.append(r.line).push_back('\n');
                pending.emplace(r.address);
                continue;
            }
            ++repair.dropped;
            const auto before = ifnameBefore.find(r.address);
            restore(*lease, IsRecordIfname(r.ifname) || before == ifnameBefore.end()
                                ? r.ifname
                                : std::string_view(before->second));
        }
        for (const std::string_view line : core::SplitLines(previous)) {
            const ClientFields record = ClientFieldsOf(SplitRecord(line));
            if (pending.count(record.ip) != 0) continue;
            if (const std::optional<DnsmasqLease> lease =
                    FindDnsmasqLease(dnsmasq, record.ip, record.identifier))
                restore(*lease, record.ifname);
        }
        // The records first: a request is dropped only once its device is back in the log.
        if (!restored.empty() && !AppendToLeaseLog(restored)) return RemovalRepair{};
        if (repair.dropped != 0) {
            const bool written = kept.empty() ? VLIBCSysUnlink(paths::kReleaseRequests) == 0
                                              : core::ReplaceFile(paths::kReleaseRequests, kept);
            if (!written) return RemovalRepair{};
        }
    }
    // The second name and the copy that a killed rewrite of the log leaves behind: only a
    // holder of the lease-log lock makes them, and the caller holds it now. The atomic
    // replace's own temporaries go by its rule (unlocked and 10 s old).
    if (hasPrevious && VLIBCSysUnlink(previousPath.c_str()) == 0) repair.cleared = true;
    if (VLIBCFileExist(paths::kLeaseLogTmp) == 1 && VLIBCSysUnlink(paths::kLeaseLogTmp) == 0)
        repair.cleared = true;
    core::SweepStaleTemporaries(paths::kLeaseLog);
    return repair;
}

bool ReleaseInDhcpService() {
    return VLIBCExec(paths::kRcNetwork, paths::kRcReleaseArg, nullptr, nullptr, nullptr) == 0;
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
