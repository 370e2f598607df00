// varodhcp_update_lease: the lease log's refresh from dnsmasq's lease file.
//
// A refresh holds the whole log in memory for one call, takes each address's end time from
// dnsmasq's lease file and writes the log back with one atomic replace: a failed write
// leaves the old log whole. A refresh that leaves the log byte for byte as it was writes
// nothing: an open page lists every few seconds, and rewriting an unchanged log each time
// (a temporary, two fsyncs, a rename) would wear the device's flash for nothing. Both files are
// read whole once and split once into views over their bytes (lease_records' RecordView); a record
// is rebuilt into new text only when its end time or its form changes. The callers serialise
// refreshes with the lease-log lock; nothing here locks.
#include <varo/core.h>

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "dhcp_log.h"
#include "lease_passes.h"
#include "lease_records.h"
#include "paths.h"
#include "varodhcp.h"

namespace {

constexpr char kLogUnit[] = "varodhcp_update_lease";
constexpr char kDuidPrefix[] = "duid";

using varo::dhcp::RecordResult;
namespace paths = varo::dhcp::paths;

// Says why a record was left out; the record stays as it was.
void ReportRecord(RecordResult why, const std::string& record) {
    if (why == RecordResult::kUnsplittable)
        VARO_LOG_ERR("Parsing record error![ %s ]", record.c_str());
    else if (why == RecordResult::kDamaged)
        VARO_LOG_ERR("FILE dhcpd-lease.log be destroied.");
}

// One record of the refresh: its address and its current text, a view either into the
// log's bytes (unchanged) or into a rebuilt text the refresh keeps.
struct Record {
    std::string_view address;
    std::string_view text;
};

// The log's records in memory, one per address (the last line of an address wins), in
// byte order of their addresses, as lease_records' LoadLeaseLog leaves them.
class RefreshedRecords {
public:
    // Loads the records of `log`; reports every line it drops.
    void Load(std::string_view log) {
        std::vector<std::string_view> lines = varo::core::SplitLines(log);
        records_.reserve(lines.size());
        std::string rebuilt;
        for (std::string_view line : lines) {
            const varo::dhcp::RecordView fields = varo::dhcp::SplitRecord(line);
            if (fields.count < 3 || (fields.count != 4 && fields.count != 5)) {
                ReportRecord(RecordResult::kDamaged, std::string(line));
                continue;
            }
            const unsigned long expiry =
                static_cast<unsigned long>(varo::dhcp::LeaseExpiryOf(fields.Item(0)));
            records_.push_back({fields.Item(2), Rebuilt(line, fields, expiry)});
        }
        // A refreshed log is already in address order; only new records need sorting.
        const auto byAddress = [](const Record& a, const Record& b) {
            return a.address < b.address;
        };
        if (!std::is_sorted(records_.begin(), records_.end(), byAddress))
            std::stable_sort(records_.begin(), records_.end(), byAddress);
        // Keep the last record of each address (the stable sort kept the log's order).
        size_t kept = 0;
        for (size_t i = 0; i < records_.size(); ++i) {
            if (i + 1 < records_.size() && records_[i + 1].address == records_[i].address) continue;
            records_[kept++] = records_[i];
        }
        records_.resize(kept);
    }

    // Takes each known address's end time from dnsmasq's lease file; the last line of an
    // address decides. Addresses the log does not hold add nothing.
    void Refresh(std::string_view dnsmasq) {
        int lineNo = 0;
        for (std::string_view line : varo::core::SplitLines(dnsmasq)) {
            ++lineNo;
            if (line.compare(0, sizeof(kDuidPrefix) - 1, kDuidPrefix) == 0) continue;
            const varo::dhcp::RecordView fields = varo::dhcp::SplitRecord(line);
            if (fields.count != 5) {
                VARO_LOG_WARN("Spliting failed on %s line %d, skip [buf=%s]", paths::kDnsmasqLeases,
                              lineNo, std::string(varo::dhcp::CText(line)).c_str());
                continue;
            }
            Record* known = Find(fields.Item(2));
            if (!known) continue;
            const unsigned long expiry =
                static_cast<unsigned long>(varo::dhcp::LeaseExpiryOf(fields.Item(0)));
            const varo::dhcp::RecordView own = varo::dhcp::SplitRecord(known->text);
            if (own.count != 4 && own.count != 5) {
                ReportRecord(RecordResult::kDamaged, std::string(known->text));
                continue;
            }
            known->text = Rebuilt(known->text, own, expiry);
        }
    }

    // The log's new content: every record, cut to 1022 characters, ended by a line feed.
    std::string Content() const {
        size_t size = 0;
        for (const Record& r : records_) size += std::min(r.text.size(), kWrittenMax) + 1;
        std::string content;
        content.reserve(size);
        for (const Record& r : records_)
            content.append(r.text.substr(0, kWrittenMax)).push_back('\n');
        return content;
    }

private:
    static constexpr size_t kWrittenMax = 1022;

    Record* Find(std::string_view address) {
        // dnsmasq's file mostly lists addresses in an order of its own: look beside the
        // last match first, then search.
        if (hint_ + 1 < records_.size() && records_[hint_ + 1].address == address)
            return &records_[++hint_];
        const auto at =
            std::lower_bound(records_.begin(), records_.end(), address,
                             [](const Record& r, std::string_view a) { return r.address < a; });
        if (at == records_.end() || at->address != address) return nullptr;
        hint_ = static_cast<size_t>(at - records_.begin());
        return &*at;
    }

    // The record's text with `expiry`: `text` itself when the rebuild changes nothing.
    std::string_view Rebuilt(std::string_view text, const varo::dhcp::RecordView& fields,
                             unsigned long expiry) {
        scratch_.clear();
        varo::dhcp::AppendRebuilt(scratch_, fields, expiry);
        if (scratch_ == text) return text;
        return texts_.emplace_back(scratch_);
    }

    std::vector<Record> records_;
    std::deque<std::string> texts_;  // rebuilt texts; a deque keeps the views valid
    std::string scratch_;
    size_t hint_ = 0;
};

// Reads the rest of `f` into `out`; false on a read error (what was read stays).
bool ReadAll(FILE* f, std::string& out) {
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, got);
    return !ferror(f);
}

}  // namespace

namespace varo::dhcp {

bool RefreshedLeaseLog(std::string& content, bool& changed) {
    varo::core::FilePtr dnsmasqFile(VLIBCSysFopen(paths::kDnsmasqLeases, "r"));
    if (!dnsmasqFile) {
        VARO_LOG_ERR("Can not open original DHCP lease file");
        return false;
    }
    if (VLIBCFileExist(paths::kLeaseLog) != 1 && VLIBCFileTouch(paths::kLeaseLog) < 0) {
        VARO_LOG_ERR("Failed to touch file %s", paths::kLeaseLog);
        return false;
    }
    std::string log;
    {
        varo::core::FilePtr logFile(VLIBCSysFopen(paths::kLeaseLog, "r"));
        if (!logFile || !ReadAll(logFile.get(), log)) {
            // A read error, not the end of the log: the rewrite would lose the rest.
            if (logFile)
                VARO_LOG_ERR("Failed to read %s", paths::kLeaseLog);
            else
                VARO_LOG_ERR("Failed to open %s", paths::kLeaseLog);
            VARO_LOG_ERR("Failed to parse lease %s", paths::kLeaseLog);
            return false;
        }
    }
    // A read error in dnsmasq's file ends it, as the end of the file would.
    std::string dnsmasq;
    static_cast<void>(ReadAll(dnsmasqFile.get(), dnsmasq));
    RefreshedRecords records;
    records.Load(log);
    records.Refresh(dnsmasq);
    content = records.Content();
    changed = content != log;
    return true;
}

bool SaveRefreshedLeaseLog(const std::string& content) {
    if (varo::core::ReplaceFile(paths::kLeaseLog, content)) return true;
    VARO_LOG_ERR("Failed to open %s", paths::kLeaseLog);
    VARO_LOG_ERR("Failed to save lease to %s", paths::kLeaseLog);
    return false;
}

}  // namespace varo::dhcp

extern "C" {

int VARODHCPUpdateLease(void) {
    std::string content;
    bool changed = false;
    if (!varo::dhcp::RefreshedLeaseLog(content, changed)) return -1;
    if (!changed) return 0;
    return varo::dhcp::SaveRefreshedLeaseLog(content) ? 0 : -1;
}

}  // extern "C"
