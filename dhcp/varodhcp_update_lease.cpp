// varodhcp_update_lease: the lease log's refresh from dnsmasq's lease file.
//
// A refresh holds the whole log in memory for one call (lease_records' load), takes each
// address's end time from dnsmasq's lease file and writes the log back with one atomic
// replace: a failed write leaves the old log whole. The callers serialise refreshes with
// the lease-log lock; nothing here locks.
#include <varo/core.h>

#include <string>

#include "dhcp_log.h"
#include "lease_records.h"
#include "paths.h"
#include "varodhcp.h"

namespace {

constexpr char kLogUnit[] = "varodhcp_update_lease";
constexpr int kListCapacity = 512;
constexpr char kDuidPrefix[] = "duid";

using varo::core::SzListPtr;
using varo::dhcp::ListItem;
using varo::dhcp::RecordResult;
namespace paths = varo::dhcp::paths;

// Says why a record was left out; the record stays as it was.
void ReportRecord(RecordResult why, const std::string& record) {
    if (why == RecordResult::kUnsplittable)
        VARO_LOG_ERR("Parsing record error![ %s ]", record.c_str());
    else if (why == RecordResult::kDamaged)
        VARO_LOG_ERR("FILE dhcpd-lease.log be destroied.");
}

bool LoadLog(varo::dhcp::LeaseMap& records) {
    using Status = varo::dhcp::LeaseLogLoad::Status;
    const varo::dhcp::LeaseLogLoad load = varo::dhcp::LoadLeaseLog(records);
    for (const varo::dhcp::DroppedRecord& dropped : load.dropped)
        ReportRecord(dropped.why, dropped.line);
    switch (load.status) {
        case Status::kLoaded:
            return true;
        case Status::kCannotOpen:
            VARO_LOG_ERR("Failed to open %s", paths::kLeaseLog);
            return false;
        case Status::kNoMemory:
            VARO_LOG_ERR("Failed to alloc memory.");
            return false;
        case Status::kUnsplittable:
            return false;
        case Status::kReadError:
            VARO_LOG_ERR("Failed to read %s", paths::kLeaseLog);
            return false;
    }
    return false;
}

// Takes each known address's end time from dnsmasq's lease file; the last line of an
// address decides. Addresses the log does not hold add nothing.
void RefreshFromDnsmasq(FILE* dnsmasq, SzListPtr& fields, varo::dhcp::LeaseMap& records) {
    std::string line;
    std::string record;
    for (int lineNo = 1; varo::core::ReadLine(dnsmasq, line); ++lineNo) {
        VLIBCSzListRemoveAll(fields.get());
        if (line.compare(0, sizeof(kDuidPrefix) - 1, kDuidPrefix) == 0) continue;
        if (varo::dhcp::SplitAtBlanks(fields, line.c_str()) != 5) {
            VARO_LOG_WARN("Spliting failed on %s line %d, skip [buf=%s]", paths::kDnsmasqLeases,
                          lineNo, line.c_str());
            continue;
        }
        const auto known = records.find(ListItem(*fields, 2));
        if (known == records.end()) continue;
        const long expiry = varo::dhcp::LeaseExpiry(ListItem(*fields, 0));
        const RecordResult rebuilt = varo::dhcp::RebuildRecord(
            fields, known->second, static_cast<unsigned long>(expiry), record);
        if (rebuilt == RecordResult::kRebuilt)
            known->second = std::move(record);
        else
            ReportRecord(rebuilt, known->second);
    }
}

}  // namespace

extern "C" {

int VARODHCPUpdateLease(void) {
    SzListPtr dnsmasqFields(VLIBCSzListAlloc(kListCapacity));
    if (!dnsmasqFields) {
        VARO_LOG_ERR("Failed to alloc memory.");
        return -1;
    }
    varo::core::FilePtr dnsmasq(VLIBCSysFopen(paths::kDnsmasqLeases, "r"));
    if (!dnsmasq) {
        VARO_LOG_ERR("Can not open original DHCP lease file");
        return -1;
    }
    if (VLIBCFileExist(paths::kLeaseLog) != 1 && VLIBCFileTouch(paths::kLeaseLog) < 0) {
        VARO_LOG_ERR("Failed to touch file %s", paths::kLeaseLog);
        return -1;
    }
    varo::dhcp::LeaseMap records;
    if (!LoadLog(records)) {
        VARO_LOG_ERR("Failed to parse lease %s", paths::kLeaseLog);
        return -1;
    }
    RefreshFromDnsmasq(dnsmasq.get(), dnsmasqFields, records);
    if (varo::dhcp::SaveLeaseLog(records)) return 0;
    VARO_LOG_ERR("Failed to open %s", paths::kLeaseLog);
    VARO_LOG_ERR("Failed to save lease to %s", paths::kLeaseLog);
    return -1;
}

}  // extern "C"
