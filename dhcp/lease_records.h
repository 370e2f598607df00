// Records of the lease log "/etc/dhcpd/dhcpd-leases.log", one a line:
//     <expiry> <identifier> <address> <host name> <interface>
// (the host name may be empty, which leaves two blanks; a four-field record has none).
// Here: the record split, the expiry field, the remaining-time text, the copy of a record's
// fields into the fixed buffers of the readers, the rebuild of a record with a new expiry,
// and the whole-log load and save of the refresh. Nothing here logs: each result says what
// went wrong, for the unit whose log lines carry it.
#pragma once

#include <stddef.h>
#include <time.h>
#include <varo/core.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "field_lists.h"

namespace varo::dhcp {

class ReservedHosts;

// Room of the record buffers the readers fill: identifier, host name and remaining time
// 1024 bytes, address 46, interface 16 (each cut to fit).
inline constexpr size_t kLeaseTextSize = 1024;
inline constexpr size_t kLeaseIpSize = 46;
inline constexpr size_t kLeaseIfnameSize = 16;

// ---- one record ------------------------------------------------------------------------
// Splits `text` at single blanks (empty items kept) into `list`, which the split may
// replace. Returns the item count, or the split's non-positive result.
[[nodiscard]] int SplitAtBlanks(varo::core::SzListPtr& list, const char* text);
// A record's expiry field: base 10, a field not starting with a number reads as 0.
long LeaseExpiry(const char* field);
// "expired" when `expiry` is not later than `now`, else "%llu,%llu,%llu" (days, hours,
// minutes), into a buffer of `size` bytes.
void FormatRemainingTime(char* buf, size_t size, time_t expiry, time_t now);
// Copies fields 1.. of a split record into the identifier (1024), address (46), host
// name (1024) and interface (16) buffers: a four-field record has no host name; the
// interface is cut to 15 characters, then trimmed of white space.
void FillRecordFields(const VLIBCSzList& fields, char* identifier, char* ip, char* hostname,
                      char* ifname);

// What became of a record given to RebuildRecord.
enum class RecordResult {
    kRebuilt,
    kEmpty,         // the empty record: nothing to rebuild
    kUnsplittable,  // the split failed
    kDamaged,       // neither four nor five fields (or, in the log, fewer than three)
};
// The record with `expiry` in place of its expiry field, always five fields (a four-field
// record gains an empty host name), cut to 1023 characters; into `out` when kRebuilt.
// Splits in `fields`, so a pass splits every record in one list.
[[nodiscard]] RecordResult RebuildRecord(varo::core::SzListPtr& fields, const std::string& record,
                                         unsigned long expiry, std::string& out);

// ---- one record as views over a file's bytes ------------------------------------------
// The passes over whole files split each line once, here, instead of copying it into a
// split list: the same fields as SplitAtBlanks of the line read as a C string.

// `line` up to its first NUL byte, where the C-string readers stop.
std::string_view CText(std::string_view line);
// The fields of a record at single blanks, empty ones kept; the first kKept are held.
struct RecordView {
    static constexpr int kKept = 6;
    std::string_view field[kKept];
    int count = 0;  // every field, also those past kKept
    // Field `i`, or "" past the record's end.
    std::string_view Item(int i) const { return i < count && i < kKept ? field[i] : ""; }
};
// Splits CText(line).
RecordView SplitRecord(std::string_view line);
// LeaseExpiry of a field view.
long LeaseExpiryOf(std::string_view field);
// RebuildRecord of a split record (four or five fields), appended to `out`.
void AppendRebuilt(std::string& out, const RecordView& fields, unsigned long expiry);
// The record fields of the readers (FillRecordFields) as views: the identifier cut to
// 1023 characters, the address to 45, the host name to 1023 (none for four fields), the
// interface to 15, then trimmed.
struct ClientFields {
    std::string_view identifier, ip, hostname, ifname;
};
ClientFields ClientFieldsOf(const RecordView& fields);

// ---- the whole log ---------------------------------------------------------------------
// Address text -> record without its line feed, ordered byte-wise by address.
using LeaseMap = std::map<std::string, std::string>;

// A line the load left out, and why, in the order of the log.
struct DroppedRecord {
    RecordResult why;
    std::string line;
};
// The outcome of LoadLeaseLog.
struct LeaseLogLoad {
    enum class Status {
        kLoaded,
        kCannotOpen,
        kNoMemory,
        kUnsplittable,  // the last dropped line could not be split: the load stopped there
        kReadError,     // a read error, not the end of the log: the rewrite would lose the rest
    };
    Status status = Status::kLoaded;
    std::vector<DroppedRecord> dropped;
};
// Loads the log into `records`, each rebuilt with its own expiry; the last record of an
// address wins. A line without an address (fewer than three fields) is dropped, and so is a
// damaged line with one, which would otherwise erase a valid record of that address.
[[nodiscard]] LeaseLogLoad LoadLeaseLog(LeaseMap& records);
// The log's new content: every record, cut to 1022 characters, ended by exactly one line
// feed, so a last line without one, or a record cut at the limit, never runs into the next.
std::string LeaseLogContent(const LeaseMap& records);
// Replaces the log with LeaseLogContent atomically: a failed write leaves the old log whole.
// False (errno set) on failure.
[[nodiscard]] bool SaveLeaseLog(const LeaseMap& records);

// The readers' required buffers: the name of the first null one, as the readers report it
// ("szExpireTime", "szMac", "szIP"), or null when all three are given.
const char* MissingRecordBuffer(const char* expireTime, const char* identifier, const char* ip);

// ---- readers with the reservation test (defined in varodhcp, whose lines they log) -----
// getExpireTime and readClientList with the reservation test answered by `hosts`; a null
// `hosts` asks IsReservedHost afresh each time, as the exported functions do. A pass over
// many records hands in one list for all its splits (`fields`); null allocates one.
[[nodiscard]] int ExpireTimeText(char* szExpireTime, time_t expiry, const char* szMac,
                                 const char* szIP, const ReservedHosts* hosts);
[[nodiscard]] int ReadClientRecord(char* identifier, char* ip, char* hostname, char* expireTime,
                                   char* ifname, const char* record, const ReservedHosts* hosts,
                                   varo::core::SzListPtr* fields = nullptr);

}  // namespace varo::dhcp
