// varodhcp_update_lease: the lease log's refresh from dnsmasq's lease file, the rebuild of
// one record with a new expiry.
//
// A refresh holds the whole log in memory for one call, as a map from address text to
// record ordered byte-wise, takes each address's end time from dnsmasq's lease file and
// writes the log back with one atomic replace: a failed write leaves the old log whole.
// Records are kept without their line feed and written each ended by exactly one, so a
// last line without one, or a record cut at the record limit, never runs into the next.
// The callers serialise refreshes with the lease-log lock; nothing here locks.
#include <string.h>
#include <varo/core.h>

#include <map>
#include <string>

#include "dhcp_internal.h"
#include "dhcp_log.h"
#include "varodhcp.h"

namespace {

constexpr char kLogUnit[] = "varodhcp_update_lease";
constexpr int kListCapacity = 512;
// A written record, line feed included, holds at most 1023 characters.
constexpr size_t kRecordMax = 1023;
constexpr char kDuidPrefix[] = "duid";

using varo::core::SzListPtr;
using varo::dhcp::ListItem;
using varo::dhcp::SplitAtBlanks;
namespace paths = varo::dhcp::paths;

// Address text -> record without its line feed.
using LeaseMap = std::map<std::string, std::string>;

SzListPtr AllocList() { return SzListPtr(VLIBCSzListAlloc(kListCapacity)); }

// replaceExpireTime with the list for its split handed in, so a refresh splits every
// record in the same list.
std::string RebuildRecord(SzListPtr& fields, const std::string& record, unsigned long expiry) {
    if (record.empty()) return {};
    const int count = SplitAtBlanks(fields, record.c_str());
    if (count <= 0) {
        VARO_LOG_ERR("Parsing record error![ %s ]", record.c_str());
        return {};
    }
    if (count != 4 && count != 5) {
        VARO_LOG_ERR("FILE dhcpd-lease.log be destroied.");
        return {};
    }
    // Five fields out, always: a four-field record gains an empty host name.
    const bool noHostname = count == 4;
    char rebuilt[kRecordMax + 1] = {};
    snprintf(rebuilt, sizeof(rebuilt), "%lu %s %s %s %s", expiry, ListItem(*fields, 1),
             ListItem(*fields, 2), noHostname ? "" : ListItem(*fields, 3),
             ListItem(*fields, noHostname ? 3 : 4));
    return rebuilt;
}

// Loads the log into `records`. A line without an address is dropped; so is a damaged
// line with one, which would otherwise erase a valid record of that address.
bool LoadLeaseLog(LeaseMap& records) {
    varo::core::FilePtr log(VLIBCSysFopen(paths::kLeaseLog, "r"));
    if (!log) {
        VARO_LOG_ERR("Failed to open %s", paths::kLeaseLog);
        return false;
    }
    SzListPtr fields = AllocList();
    if (!fields) {
        VARO_LOG_ERR("Failed to alloc memory.");
        return false;
    }
    std::string line;
    while (varo::core::ReadLine(log.get(), line)) {
        VLIBCSzListRemoveAll(fields.get());
        const int count = SplitAtBlanks(fields, line.c_str());
        if (count < 1) {
            VARO_LOG_ERR("Parsing record error![ %s ]", line.c_str());
            return false;
        }
        if (count < 3) {
            VARO_LOG_ERR("FILE dhcpd-lease.log be destroied.");
            continue;
        }
        const unsigned long expiry =
            static_cast<unsigned long>(varo::dhcp::LeaseExpiry(ListItem(*fields, 0)));
        std::string address = ListItem(*fields, 2);
        std::string record = RebuildRecord(fields, line, expiry);
        if (!record.empty()) records[std::move(address)] = std::move(record);
    }
    // A read error must not pass for the end of the log: the rewrite would lose the rest.
    if (ferror(log.get())) {
        VARO_LOG_ERR("Failed to read %s", paths::kLeaseLog);
        return false;
    }
    return true;
}

// Takes each known address's end time from dnsmasq's lease file; the last line of an
// address decides. Addresses the log does not hold add nothing.
void RefreshFromDnsmasq(FILE* dnsmasq, SzListPtr& fields, LeaseMap& records) {
    std::string line;
    for (int lineNo = 1; varo::core::ReadLine(dnsmasq, line); ++lineNo) {
        VLIBCSzListRemoveAll(fields.get());
        if (line.compare(0, sizeof(kDuidPrefix) - 1, kDuidPrefix) == 0) continue;
        if (SplitAtBlanks(fields, line.c_str()) != 5) {
            VARO_LOG_WARN("Spliting failed on %s line %d, skip [buf=%s]", paths::kDnsmasqLeases,
                          lineNo, line.c_str());
            continue;
        }
        const auto known = records.find(ListItem(*fields, 2));
        if (known == records.end()) continue;
        const long expiry = varo::dhcp::LeaseExpiry(ListItem(*fields, 0));
        std::string record =
            RebuildRecord(fields, known->second, static_cast<unsigned long>(expiry));
        if (!record.empty()) known->second = std::move(record);
    }
}

bool SaveLeaseLog(const LeaseMap& records) {
    std::string content;
    for (const auto& entry : records) {
        const std::string& record = entry.second;
        content.append(record, 0, kRecordMax - 1).push_back('\n');
    }
    if (varo::core::ReplaceFile(paths::kLeaseLog, content)) return true;
    VARO_LOG_ERR("Failed to open %s", paths::kLeaseLog);
    VARO_LOG_ERR("Failed to save lease to %s", paths::kLeaseLog);
    return false;
}

}  // namespace

std::string replaceExpireTime(const std::string& record, unsigned long expiry) {
    if (record.empty()) return {};
    SzListPtr fields = AllocList();
    if (!fields) {
        VARO_LOG_ERR("Failed to alloc memory.");
        return {};
    }
    return RebuildRecord(fields, record, expiry);
}

extern "C" int VARODHCPUpdateLease(void) {
    SzListPtr dnsmasqFields = AllocList();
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
    LeaseMap records;
    if (!LoadLeaseLog(records)) {
        VARO_LOG_ERR("Failed to parse lease %s", paths::kLeaseLog);
        return -1;
    }
    RefreshFromDnsmasq(dnsmasq.get(), dnsmasqFields, records);
    return SaveLeaseLog(records) ? 0 : -1;
}
