// The static-host file "/etc/dhcpd/dhcpdStatic.ori": one "dhcp-host" line per
// reservation (the forms are in dnsmasq_lines.h), formatted, parsed and looked up here.
// The reserved-host test of the lease code is one rule with one implementation,
// ReservedHosts: a pass over many records loads it once, a single question loads it for
// itself (IsReservedHost).
#pragma once

#include <stddef.h>
#include <varo/core.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varo::dhcp {

class StaticFileRecord;

// Formats one static-host line (without line feed, cut at 1023 characters), the one
// formatter of writeStaticConf and StaticFileManager::Save. False, with `line` untouched,
// when a text is null, a field would break the line (see IsStaticHostField) or `format`
// does not take exactly %s %s %s %d in that order. A line longer than 1023 characters is
// cut there; `cut`, when given, tells whether it was.
[[nodiscard]] bool FormatStaticLine(const char* identifier, const char* ip, const char* hostname,
                                    const char* format, std::string& line, bool* cut = nullptr);
// The line of a record in the form of its address, only when StaticFileManager::Load would
// give the record back as it is: no member holds what IsStaticHostField refuses (a NUL
// would cut it short), the line is not cut, and an IPv4 record's identifier does not begin
// with "id:" (the reader would take the line for the client-identifier form).
[[nodiscard]] bool StaticRecordLine(const StaticFileRecord& record, std::string& line);

// Reads the fields of a static-host line split at "=" and "," (0 "dhcp-host",
// 1 identifier, "id:" + identifier in the IPv6 form, 2 host name, 3 address, "[address]"
// in the IPv6 form, 4 lease time) into the buffers of readStaticConf: identifier 1024 (20
// in the IPv4 form), address 46 (20), host name 1024, each cut to fit. False, with the
// buffers untouched, for fewer than four fields or an IPv6 address without its brackets'
// room.
[[nodiscard]] bool ReadStaticFields(const VLIBCSzList& fields, char* identifier, char* ip,
                                    char* hostname);

// The static-host file read once for a whole pass over the lease log. A client counts as
// reserved when the first line holding "dhcp-host=<id>," ("dhcp-host=id:<id>," for IPv6)
// names its address, ",<ip>," (",[<ip>],"), in its first 1023 characters. The key ends
// with the comma after the identifier, so one identifier that is a prefix of another does
// not find the other's line.
class ReservedHosts {
public:
    ReservedHosts() = default;
    ReservedHosts(const ReservedHosts&) = delete;
    ReservedHosts& operator=(const ReservedHosts&) = delete;
    // Reads the file; when that fails every Check fails. A missing file holds no
    // reservation; kCreate makes it, empty, as the exported lease functions always did (a
    // failure to make it fails every Check), while the client list leaves the root as it
    // is: a list answered with an error must leave no file behind.
    enum class Missing { kLeave, kCreate };
    void Load(Missing missing = Missing::kLeave);
    // 1 reserved, 0 not reserved, -1 failure (no file, or `ip` neither IPv4 nor IPv6).
    [[nodiscard]] int Check(const char* ip, const char* identifier) const;

private:
    bool loaded_ = false;
    std::string content_;
    std::vector<std::string_view> lines_;
    // Text between a "dhcp-host=" and the next comma -> first line holding it so.
    std::unordered_map<std::string_view, size_t> firstLine_;
};

// Where SaveReservationsInForce stopped.
enum class ReservationsSave { kDone, kSaveFailed, kRestartFailed };
// StaticFileManager::Save of `records` (its failures logged as it logs them), then the
// restart of the service (restartDHCPServer, its result in `restartStatus`), so that
// dnsmasq serves them. Whatever fails, the static-host file and the static placeholder's
// fragment and flag file are as they were before the call; after a failed restart the
// script runs once more on them (core::ApplyOrPutBack).
[[nodiscard]] ReservationsSave SaveReservationsInForce(const std::vector<StaticFileRecord>& records,
                                                       int& restartStatus);

// One question to the file as it is now: Check of a freshly loaded ReservedHosts, -1 for a
// null argument (the file is then left alone).
[[nodiscard]] int IsReservedHost(const char* ip, const char* identifier);

}  // namespace varo::dhcp
