// lease_records: the lease log's record format (split, expiry, remaining time, field copy,
// rebuild) and the whole-log load and save of the refresh. Relies on field_lists for the
// split and on the core library's trim and file helpers; it does not log.
#include "lease_records.h"

#include <stdio.h>
#include <stdlib.h>

#include <charconv>
#include <utility>

#include "paths.h"

namespace varo::dhcp {

namespace {

// Only a starting size: one list serves the whole load, and a split that needs more room may
// replace it.
constexpr int kListCapacity = 512;
// A written record, line feed included, holds at most 1023 characters.
constexpr size_t kRecordMax = 1023;

}  // namespace

// Empty items must count here: an empty host name leaves two blanks in a row, and dropping it
// would turn a five-field record into a four-field one.
int SplitAtBlanks(varo::core::SzListPtr& list, const char* text) {
    return SplitList(list, text, " ", Items::kKeepEmpty);
}

const char* MissingRecordBuffer(const char* expireTime, const char* identifier, const char* ip) {
    if (!expireTime) return "szExpireTime";
    if (!identifier) return "szMac";
    if (!ip) return "szIP";
    return nullptr;
}

// An end time out of range saturates at the limits of long, as strtol does; no error is reported.
long LeaseExpiry(const char* field) { return strtol(field, nullptr, 10); }

void FormatRemainingTime(char* buf, size_t size, time_t expiry, time_t now) {
    if (expiry <= now) {
        core::CopyBounded(buf, size, "expired");
        return;
    }
    // Unsigned difference: exact for expiry > now, and no signed overflow at the extremes.
    const unsigned long long s =
        static_cast<unsigned long long>(expiry) - static_cast<unsigned long long>(now);
    // "%llu,%llu,%llu" without the formatter, which a list calls twice per record.
    char text[3 * 21 + 3];
    char* at = text;
    // Whole minutes, rounded down: 93784 seconds left give 1 day, 2 hours and 3 minutes, "1,2,3",
    // and the last 4 seconds are lost. A lease with 59 seconds left reads "0,0,0", not "expired".
    const unsigned long long parts[] = {s / 86400, (s % 86400) / 3600, (s % 3600) / 60};
    for (int i = 0; i < 3; ++i) {
        if (i) *at++ = ',';
        // The result needs no error check: three numbers of at most 20 digits and two commas take
        // 62 of the 66 bytes. No NUL is written, so the length is passed on below.
        at = std::to_chars(at, text + sizeof(text), parts[i]).ptr;
    }
    core::CopyBounded(buf, size, std::string_view(text, static_cast<size_t>(at - text)));
}

void FillRecordFields(const VLIBCSzList& fields, char* identifier, char* ip, char* hostname,
                      char* ifname) {
    core::CopyBounded(identifier, kLeaseTextSize, ListItem(fields, 1));
    core::CopyBounded(ip, kLeaseIpSize, ListItem(fields, 2));
    const bool noHostname = fields.count == 4;
    core::CopyBounded(hostname, kLeaseTextSize, noHostname ? "" : ListItem(fields, 3));
    // Without a host name the interface moves up from field 3 + 1 to field 3.
    const std::string_view interface = ListItem(fields, noHostname ? 3 : 4);
    core::CopyBounded(ifname, kLeaseIfnameSize,
                      core::TrimSpace(interface.substr(0, kLeaseIfnameSize - 1)));
}

RecordResult RebuildRecord(varo::core::SzListPtr& fields, const std::string& record,
                           unsigned long expiry, std::string& out) {
    if (record.empty()) return RecordResult::kEmpty;
    const int count = SplitAtBlanks(fields, record.c_str());
    if (count <= 0) return RecordResult::kUnsplittable;
    if (count != 4 && count != 5) return RecordResult::kDamaged;
    const bool noHostname = count == 4;
    char rebuilt[kRecordMax + 1] = {};
    snprintf(rebuilt, sizeof(rebuilt), "%lu %s %s %s %s", expiry, ListItem(*fields, 1),
             ListItem(*fields, 2), noHostname ? "" : ListItem(*fields, 3),
             ListItem(*fields, noHostname ? 3 : 4));
    out = rebuilt;
    return RecordResult::kRebuilt;
}

std::string_view CText(std::string_view line) { return line.substr(0, line.find('\0')); }

// The views point into the bytes of `line`, which must outlive the result. Empty text gives one
// empty field, not none.
RecordView SplitRecord(std::string_view line) {
    RecordView view;
    std::string_view text = CText(line);
    for (;;) {
        const size_t blank = text.find(' ');
        // Fields past the array are counted but not stored, so a caller's test for four or five
        // fields still sees an overlong record.
        if (view.count < RecordView::kKept) view.field[view.count] = text.substr(0, blank);
        ++view.count;
        if (blank == std::string_view::npos) return view;
        text.remove_prefix(blank + 1);
    }
}

long LeaseExpiryOf(std::string_view field) {
    // Plain digits that cannot overflow read directly; anything else goes through strtol,
    // which has the last word on signs, white space and overflow.
    if (!field.empty() && field.size() <= 18) {
        long n = 0;
        const auto parsed = std::from_chars(field.data(), field.data() + field.size(), n);
        // "123x" stops before the end of the field and falls through to strtol, which reads 123.
        if (parsed.ec == std::errc() && parsed.ptr == field.data() + field.size() &&
            field[0] != '-')
            return n;
    }
    // The view has no NUL at its end, which strtol needs, hence the copy.
    return LeaseExpiry(std::string(field).c_str());
}

void AppendRebuilt(std::string& out, const RecordView& fields, unsigned long expiry) {
    const size_t start = out.size();
    char number[24];
    const auto written = std::to_chars(number, number + sizeof(number), expiry);
    const bool noHostname = fields.count == 4;
    out.append(number, written.ptr).push_back(' ');
    out.append(fields.Item(1)).push_back(' ');
    out.append(fields.Item(2)).push_back(' ');
    out.append(noHostname ? std::string_view() : fields.Item(3)).push_back(' ');
    out.append(fields.Item(noHostname ? 3 : 4));
    // Only the record just added is cut; what `out` held before stays. The line feed is left to
    // the caller.
    if (out.size() - start > kRecordMax) out.resize(start + kRecordMax);
}

ClientFields ClientFieldsOf(const RecordView& fields) {
    ClientFields client;
    client.identifier = fields.Item(1).substr(0, kLeaseTextSize - 1);
    client.ip = fields.Item(2).substr(0, kLeaseIpSize - 1);
    const bool noHostname = fields.count == 4;
    client.hostname =
        noHostname ? std::string_view() : fields.Item(3).substr(0, kLeaseTextSize - 1);
    client.ifname =
        core::TrimSpace(fields.Item(noHostname ? 3 : 4).substr(0, kLeaseIfnameSize - 1));
    return client;
}

LeaseLogLoad LoadLeaseLog(LeaseMap& records) {
    using Status = LeaseLogLoad::Status;
    LeaseLogLoad load;
    core::FilePtr log(VLIBCSysFopen(paths::kLeaseLog, "r"));
    if (!log) {
        load.status = Status::kCannotOpen;
        return load;
    }
    core::SzListPtr fields(VLIBCSzListAlloc(kListCapacity));
    if (!fields) {
        load.status = Status::kNoMemory;
        return load;
    }
    std::string line;
    std::string record;
    while (core::ReadLine(log.get(), line)) {
        VLIBCSzListRemoveAll(fields.get());
        const int count = SplitAtBlanks(fields, line.c_str());
        // An empty line still counts as one item, so a count below 1 means a failed split, which
        // leaves no list to go on with.
        if (count < 1) {
            load.dropped.push_back({RecordResult::kUnsplittable, line});
            load.status = Status::kUnsplittable;
            return load;
        }
        if (count < 3) {
            load.dropped.push_back({RecordResult::kDamaged, line});
            continue;
        }
        const unsigned long expiry = static_cast<unsigned long>(LeaseExpiry(ListItem(*fields, 0)));
        // Copied before the rebuild, which splits into the same list and would leave a pointer to
        // the item stale.
        std::string address = ListItem(*fields, 2);
        const RecordResult rebuilt = RebuildRecord(fields, line, expiry, record);
        if (rebuilt == RecordResult::kRebuilt)
            records[std::move(address)] = std::move(record);
        else if (rebuilt != RecordResult::kEmpty)
            load.dropped.push_back({rebuilt, line});
    }
    // The loop ends alike at the end of the file and on a read error; only the stream's error flag
    // tells them apart.
    if (ferror(log.get())) load.status = Status::kReadError;
    return load;
}

std::string LeaseLogContent(const LeaseMap& records) {
    std::string content;
    for (const auto& entry : records)
        content.append(entry.second, 0, kRecordMax - 1).push_back('\n');
    return content;
}

// Meant for records of a load that ended as kLoaded: after any other status the map may lack lines
// that the replacement would then erase.
bool SaveLeaseLog(const LeaseMap& records) {
    return core::ReplaceFile(paths::kLeaseLog, LeaseLogContent(records));
}

}  // namespace varo::dhcp
