// static_hosts: the static-host line's format and parse, the line of a reservation
// record, and the reserved-host lookup. Relies on dnsmasq_lines.h for the line forms, on
// the validators for the fields and on the core library to read the file; it does not log.
#include "static_hosts.h"

#include <errno.h>
#include <stdio.h>

#include "dnsmasq_lines.h"
#include "paths.h"
#include "validators.h"
#include "varodhcp.h"

namespace varo::dhcp {

namespace {

// Lease time written on every static-host line; never read back.
constexpr int kStaticLeaseSeconds = 86400;
constexpr size_t kStaticLineMax = 1024;  // a line is cut at 1023 characters
// The lookup reads a line as the core's line search hands it back: 1023 characters.
constexpr size_t kReservedLineMax = VLIBC_TEXT_MAX - 1;

// The caller's format is handed to snprintf, so it must take exactly the arguments we pass:
// three strings and one int, in that order, with no flags or widths (which could read
// past them or print pointers). "%%" stays a literal percent sign.
bool IsStaticLineFormat(const char* format) {
    static constexpr char kExpected[] = {'s', 's', 's', 'd'};
    size_t taken = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (taken == sizeof(kExpected) || *p != kExpected[taken]) return false;
        ++taken;
    }
    return taken == sizeof(kExpected);
}

}  // namespace

bool FormatStaticLine(const char* identifier, const char* ip, const char* hostname,
                      const char* format, std::string& line, bool* cut) {
    if (!identifier || !ip || !hostname || !format) return false;
    if (!IsStaticLineFormat(format)) return false;
    if (!IsStaticHostField(identifier) || !IsStaticHostField(ip) || !IsStaticHostField(hostname))
        return false;
    char buf[kStaticLineMax];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int length =
        snprintf(buf, sizeof(buf), format, identifier, hostname, ip, kStaticLeaseSeconds);
#pragma GCC diagnostic pop
    if (cut) *cut = length < 0 || static_cast<size_t>(length) >= sizeof(buf);
    line.assign(buf);
    return true;
}

bool StaticRecordLine(const StaticFileRecord& record, std::string& line) {
    const bool v4 = record.isIpV4();
    const bool whole = IsStaticHostField(record.identifier) && IsStaticHostField(record.ip) &&
                       IsStaticHostField(record.hostname) &&
                       !(v4 && record.identifier.compare(0, 3, kStaticIdPrefix) == 0);
    bool cut = false;
    return whole &&
           FormatStaticLine(record.identifier.c_str(), record.ip.c_str(), record.hostname.c_str(),
                            v4 ? kStaticV4Format : kStaticV6Format, line, &cut) &&
           !cut;
}

bool ReadStaticFields(const VLIBCSzList& fields, char* identifier, char* ip, char* hostname) {
    if (fields.count < 4) return false;
    const std::string_view idField = fields.items[1];
    const std::string_view ipField = fields.items[3];
    constexpr std::string_view kIdPrefix = kStaticIdPrefix;
    if (idField.substr(0, kIdPrefix.size()) == kIdPrefix) {
        if (ipField.size() < 2) return false;
        core::CopyBounded(identifier, 1024, idField.substr(kIdPrefix.size()));
        core::CopyBounded(ip, 46, ipField.substr(1, ipField.size() - 2));
    } else {
        core::CopyBounded(identifier, 20, idField);
        core::CopyBounded(ip, 20, ipField);
    }
    core::CopyBounded(hostname, 1024, fields.items[2]);
    return true;
}

void ReservedHosts::Load(Missing missing) {
    loaded_ = false;
    content_.clear();
    lines_.clear();
    firstLine_.clear();
    if (missing == Missing::kCreate && VLIBCFileTouch(paths::kStaticFile) < 0) return;
    if (!core::ReadFile(paths::kStaticFile, content_)) {
        if (errno != ENOENT || missing == Missing::kCreate) return;
        content_.clear();
    }
    lines_ = core::SplitLines(content_);
    constexpr std::string_view kKey = kStaticHostKey;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string_view line = lines_[i];
        for (size_t at = line.find(kKey); at != std::string_view::npos;
             at = line.find(kKey, at + 1)) {
            const size_t from = at + kKey.size();
            const size_t comma = line.find(',', from);
            if (comma == std::string_view::npos) continue;
            firstLine_.emplace(line.substr(from, comma - from), i);  // keeps the first line
        }
    }
    loaded_ = true;
}

int ReservedHosts::Check(const char* ip, const char* identifier) const {
    if (!ip || !identifier || !loaded_) return -1;
    bool v6 = false;
    if (BlVLIBIsIpAddr(ip) == 1)
        v6 = false;
    else if (BlVLIBIsv6IpAddrValid(ip) == 1)
        v6 = true;
    else
        return -1;
    // An IPv4 key is the identifier itself: no string is built for it (this runs once per
    // lease of every list).
    std::string v6Key;
    if (v6) v6Key = std::string(kStaticIdPrefix) + identifier;
    const std::string_view key = v6 ? std::string_view(v6Key) : std::string_view(identifier);
    size_t line = lines_.size();
    if (key.find(',') == std::string_view::npos) {
        const auto found = firstLine_.find(key);
        if (found != firstLine_.end()) line = found->second;
    } else {
        // An identifier holding a comma never comes from a well-formed record; look for
        // the whole key the slow way rather than guess.
        const std::string whole = kStaticHostKey + std::string(key) + ",";
        for (size_t i = 0; i < lines_.size() && line == lines_.size(); ++i)
            if (lines_[i].find(whole) != std::string_view::npos) line = i;
    }
    if (line == lines_.size()) return 0;
    // The line as the line search hands it back: its first 1023 characters, read as a C
    // string, which ends at a NUL byte.
    std::string_view text = lines_[line].substr(0, kReservedLineMax);
    text = text.substr(0, text.find('\0'));
    return text.find(StaticAddressField(ip, v6)) != std::string_view::npos ? 1 : 0;
}

int IsReservedHost(const char* ip, const char* identifier) {
    if (!ip || !identifier) return -1;
    ReservedHosts hosts;
    hosts.Load(ReservedHosts::Missing::kCreate);
    return hosts.Check(ip, identifier);
}

}  // namespace varo::dhcp
