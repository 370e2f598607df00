// varodhcp: static-host lines and the reserved-host test, the remaining-time text and the
// lease record reader, the network-boot fragment, and service control.
#include <stdio.h>
#include <stdlib.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include <varo/core.h>

#include "dhcp_internal.h"
#include "dhcp_log.h"
#include "varodhcp.h"

namespace {
constexpr char kLogUnit[] = "varodhcp";
}  // namespace

// ============================== static-host lines =================================
// One "dhcp-host" line per reservation. FormatStaticLine is shared by writeStaticConf (one
// appended line, for other programs) and StaticFileManager::Save (the whole file built in
// memory), so both write the same bytes.

namespace {

// Lease time written on every static-host line; never read back.
constexpr int kStaticLeaseSeconds = 86400;
constexpr size_t kStaticLineMax = 1024;  // a line is cut at 1023 characters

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

namespace varo::dhcp {

bool FormatStaticLine(const char* identifier, const char* ip, const char* hostname,
                      const char* format, std::string& line, bool* cut) {
    if (!identifier || !ip || !hostname || !format) return false;
    if (!IsStaticLineFormat(format)) return false;
    if (!IsStaticHostField(identifier) || !IsStaticHostField(ip) || !IsStaticHostField(hostname))
        return false;
    char buf[kStaticLineMax];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int length = snprintf(buf, sizeof(buf), format, identifier, hostname, ip,
                                kStaticLeaseSeconds);
#pragma GCC diagnostic pop
    if (cut) *cut = length < 0 || static_cast<size_t>(length) >= sizeof(buf);
    line.assign(buf);
    return true;
}

}  // namespace varo::dhcp

extern "C" int writeStaticConf(const char* identifier, const char* ip, const char* hostname,
                               const char* format) {
    std::string line;
    if (!varo::dhcp::FormatStaticLine(identifier, ip, hostname, format, line)) {
        VARO_LOG_ERR("Error Static Host Setting parameter!");
        return -1;
    }
    if (VLIBCFileAddLine(varo::dhcp::paths::kStaticFile, nullptr, line.c_str(),
                         VLIBC_ADDLINE_CREATE) < 0) {
        VARO_LOG_ERR("Error append on /etc/dhcpd/dhcpdStatic.ori!");
        return -1;
    }
    return 0;
}

// Fields: 0 "dhcp-host", 1 identifier ("id:" + identifier in the IPv6 form), 2 host name,
// 3 address ("[address]" in the IPv6 form), 4 lease time. A line with fewer fields, or an
// IPv6 address field without room for its brackets, is refused rather than read past.
extern "C" int readStaticConf(char* identifier, char* ip, char* hostname, const char* line) {
    if (!identifier || !ip || !hostname || !line) return -1;
    varo::core::SzListPtr fields(VLIBCSzListAlloc(512));
    if (!fields) {
        VARO_LOG_ERR("Failed to alloc memory.");
        return -1;
    }
    VLIBCSzList* raw = fields.release();
    const int count = VLIBCStrSep(line, "=,", &raw);
    fields.reset(raw);
    if (count <= 0) return count;
    if (count < 4 || !fields) return -1;

    const std::string_view idField = fields->items[1];
    const std::string_view ipField = fields->items[3];
    constexpr std::string_view kIdPrefix = "id:";
    if (idField.substr(0, kIdPrefix.size()) == kIdPrefix) {
        if (ipField.size() < 2) return -1;
        varo::core::CopyBounded(identifier, 1024, idField.substr(kIdPrefix.size()));
        varo::core::CopyBounded(ip, 46, ipField.substr(1, ipField.size() - 2));
    } else {
        varo::core::CopyBounded(identifier, 20, idField);
        varo::core::CopyBounded(ip, 20, ipField);
    }
    varo::core::CopyBounded(hostname, 1024, fields->items[2]);
    return 0;
}

// A client counts as reserved when the first line keyed by its identifier names its
// present address. The key ends with the comma after the identifier, so one client
// identifier that is a prefix of another does not find the other's line.
int isReservedHost(const char* ip, const char* identifier) {
    if (!ip || !identifier) return -1;
    if (VLIBCFileTouch(varo::dhcp::paths::kStaticFile) < 0) return -1;
    std::string key;
    std::string needle;
    if (BlVLIBIsIpAddr(ip) == 1) {
        key = std::string("dhcp-host=") + identifier + ",";
        needle = std::string(",") + ip + ",";
    } else if (BlVLIBIsv6IpAddrValid(ip) == 1) {
        key = std::string("dhcp-host=id:") + identifier + ",";
        needle = std::string(",[") + ip + "],";
    } else {
        return -1;
    }
    char found[VLIBC_TEXT_MAX] = {};
    const int got = VLIBCFileGetLine(varo::dhcp::paths::kStaticFile, key.c_str(), found,
                                     sizeof(found), VLIBC_GETLINE_WHOLE);
    if (got <= 0) return got;
    return std::strstr(found, needle.c_str()) ? 1 : 0;
}

// ============================ remaining-time text =================================
// The remaining-time text of a lease and the lease-log record reader. Passes over the
// whole log (the client list, the expiry pass) read the static-host file once into a
// ReservedHosts snapshot; the exported getExpireTime and readClientList ask the file
// afresh on every call.

namespace {

constexpr int kRecordListCapacity = 512;
constexpr char kHostKey[] = "dhcp-host=";
// isReservedHost looks for its needle in a line fetched into a 1024-byte buffer.
constexpr size_t kReservedLineMax = VLIBC_TEXT_MAX - 1;

int AskReservation(const char* ip, const char* identifier, const varo::dhcp::ReservedHosts* hosts) {
    return hosts ? hosts->Check(ip, identifier) : isReservedHost(ip, identifier);
}

}  // namespace

namespace varo::dhcp {

int SplitAtBlanks(varo::core::SzListPtr& list, const char* text) {
    VLIBCSzList* raw = list.release();
    const int count = VLIBCStrSep(text, " ", &raw);
    list.reset(raw);
    return list ? count : -1;
}

const char* ListItem(const VLIBCSzList& list, int i) {
    return i >= 0 && i < list.count ? list.items[i] : "";
}

long LeaseExpiry(const char* field) { return strtol(field, nullptr, 10); }

void FormatRemainingTime(char* buf, size_t size, time_t expiry, time_t now) {
    if (expiry <= now) {
        varo::core::CopyBounded(buf, size, "expired");
        return;
    }
    // Unsigned difference: exact for expiry > now, and no signed overflow at the extremes.
    const unsigned long long s =
        static_cast<unsigned long long>(expiry) - static_cast<unsigned long long>(now);
    snprintf(buf, size, "%llu,%llu,%llu", s / 86400, (s % 86400) / 3600, (s % 3600) / 60);
}

void FillRecordFields(const VLIBCSzList& fields, char* identifier, char* ip, char* hostname,
                      char* ifname) {
    varo::core::CopyBounded(identifier, kLeaseTextSize, ListItem(fields, 1));
    varo::core::CopyBounded(ip, kLeaseIpSize, ListItem(fields, 2));
    const bool noHostname = fields.count == 4;
    varo::core::CopyBounded(hostname, kLeaseTextSize, noHostname ? "" : ListItem(fields, 3));
    varo::core::CopyBounded(ifname, kLeaseIfnameSize, ListItem(fields, noHostname ? 3 : 4));
    VLIBCStrTrimSpace(ifname, 0);
}

void ReservedHosts::Load() {
    loaded_ = false;
    content_.clear();
    lines_.clear();
    firstLine_.clear();
    if (VLIBCFileTouch(paths::kStaticFile) < 0) return;
    if (!varo::core::ReadFile(paths::kStaticFile, content_)) return;
    // Lines as the line search reads them: split at line feeds, a last line without one
    // counts.
    const std::string_view all(content_);
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        lines_.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string_view line = lines_[i];
        for (size_t at = line.find(kHostKey); at != std::string_view::npos;
             at = line.find(kHostKey, at + 1)) {
            const size_t from = at + sizeof(kHostKey) - 1;
            const size_t comma = line.find(',', from);
            if (comma == std::string_view::npos) continue;
            firstLine_.emplace(line.substr(from, comma - from), i);  // keeps the first line
        }
    }
    loaded_ = true;
}

int ReservedHosts::Check(const char* ip, const char* identifier) const {
    if (!ip || !identifier || !loaded_) return -1;
    std::string key;
    std::string needle;
    if (BlVLIBIsIpAddr(ip) == 1) {
        key = identifier;
        needle = std::string(",") + ip + ",";
    } else if (BlVLIBIsv6IpAddrValid(ip) == 1) {
        key = std::string("id:") + identifier;
        needle = std::string(",[") + ip + "],";
    } else {
        return -1;
    }
    size_t line = lines_.size();
    if (key.find(',') == std::string::npos) {
        const auto found = firstLine_.find(key);
        if (found != firstLine_.end()) line = found->second;
    } else {
        // An identifier holding a comma never comes from a well-formed record; look for
        // the whole key the slow way rather than guess.
        const std::string whole = kHostKey + key + ",";
        for (size_t i = 0; i < lines_.size() && line == lines_.size(); ++i)
            if (lines_[i].find(whole) != std::string_view::npos) line = i;
    }
    if (line == lines_.size()) return 0;
    return lines_[line].substr(0, kReservedLineMax).find(needle) != std::string_view::npos ? 1 : 0;
}

int ExpireTimeText(char* szExpireTime, time_t expiry, const char* szMac, const char* szIP,
                   const ReservedHosts* hosts) {
    if (!szExpireTime) {
        VARO_LOG_ERR("szExpireTime is null");
        return -1;
    }
    if (!szMac) {
        VARO_LOG_ERR("szMac is null");
        return -1;
    }
    if (!szIP) {
        VARO_LOG_ERR("szIP is null");
        return -1;
    }
    const int reserved = AskReservation(szIP, szMac, hosts);
    if (reserved < 0) {
        VARO_LOG_ERR("check reserved list fail");
        return reserved;
    }
    if (reserved > 0) {
        varo::core::CopyBounded(szExpireTime, kLeaseTextSize, "unlimited");
        return 0;
    }
    const time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        VARO_LOG_ERR("get current time fail");
        return -1;
    }
    FormatRemainingTime(szExpireTime, kLeaseTextSize, expiry, now);
    return 0;
}

int ReadClientRecord(char* identifier, char* ip, char* hostname, char* expireTime, char* ifname,
                     const char* record, const ReservedHosts* hosts,
                     varo::core::SzListPtr* fields) {
    varo::core::SzListPtr own;
    if (!fields || !*fields) {
        own.reset(VLIBCSzListAlloc(kRecordListCapacity));
        if (!own) {
            VARO_LOG_ERR("Failed to alloc memory.");
            return -1;
        }
        if (fields) *fields = std::move(own);
    }
    varo::core::SzListPtr& list = fields ? *fields : own;
    const int count = SplitAtBlanks(list, record);
    if (count <= 0) return count;
    FillRecordFields(*list, identifier, ip, hostname, ifname);
    const long expiry = LeaseExpiry(ListItem(*list, 0));
    return ExpireTimeText(expireTime, expiry, identifier, ip, hosts);
}

}  // namespace varo::dhcp

extern "C" int getExpireTime(char* szExpireTime, time_t expiry, const char* szMac,
                             const char* szIP) {
    return varo::dhcp::ExpireTimeText(szExpireTime, expiry, szMac, szIP, nullptr);
}

extern "C" int readClientList(char* identifier, char* ip, char* hostname, char* expireTime,
                              char* ifname, const char* record) {
    return varo::dhcp::ReadClientRecord(identifier, ip, hostname, expireTime, ifname, record,
                                        nullptr);
}

// ================================ network boot ====================================
// A network-boot fragment is a plain per-interface fragment (tag "pxe" by convention)
// followed by a boot file and the PXE vendor-class rule. Unlike the plain writer, this one
// rewrites the fragment also when switching off. Both files are replaced whole, flag file
// first.

namespace {

std::string PxeFragmentLines(const DhcpPXEServerConf& conf) {
    std::string lines = varo::dhcp::ServerConfLines(conf.base);
    const std::string_view bootFile = varo::dhcp::FieldText(conf.bootFile);
    if (!bootFile.empty()) {
        lines.append("dhcp-boot=tag:").append(varo::dhcp::FieldText(conf.base.tag));
        lines.append(",").append(bootFile).append("\n");
        lines.append("dhcp-vendorclass=set:pxe,PXEClient\n");
    }
    return lines;
}

bool IsWritablePxeConf(const DhcpPXEServerConf& conf) {
    const std::string_view bootFile = varo::dhcp::FieldText(conf.bootFile);
    return varo::dhcp::IsWritableServerConf(conf.base) && bootFile.size() < sizeof(conf.bootFile) &&
           bootFile.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

int VARONetSetDhcpPXEServerConfigFiles(const DhcpPXEServerConf* conf, int enable) {
    namespace paths = varo::dhcp::paths;
    if (conf == nullptr || !IsWritablePxeConf(*conf)) {
        VARO_LOG_ERR("Bad parameters.");
        return 0;
    }
    const DhcpServerConf& base = conf->base;
    const std::string flagFile = varo::dhcp::ConfFilePath(base.ifname, base.tag, ".info");
    if (VLIBCExec(paths::kMkdir, "-p", paths::kDhcpdDir, NULL, NULL) != 0) {
        VARO_LOG_ERR("Failed to mkdir [%s]", paths::kDhcpdDir);
        return 0;
    }
    if (!varo::core::ReplaceFile(flagFile, varo::dhcp::FlagFileContent(enable != 0))) {
        VARO_LOG_ERR("Failed to open file [%s].", flagFile.c_str());
        return 0;
    }
    const std::string fragment = varo::dhcp::ConfFilePath(base.ifname, base.tag, ".conf");
    if (!varo::core::ReplaceFile(fragment, PxeFragmentLines(*conf))) {
        VARO_LOG_ERR("Failed to open file [%s].", fragment.c_str());
        VARO_LOG_ERR("Failed to set config file of dhcp server [%s].", base.ifname);
        return 0;
    }
    return 1;
}

int VARONetGetDhcpPXEServerConf(const char* tag, const char* ifname, DhcpPXEServerConf* conf) {
    if (tag == nullptr || ifname == nullptr || conf == nullptr ||
        !varo::dhcp::IsSafeConfName(tag) || !varo::dhcp::IsSafeConfName(ifname))
        return 0;
    const std::string fragment = varo::dhcp::ConfFilePath(ifname, tag, ".conf");
    if (!VLIBCFileExist(fragment.c_str())) {
        VARO_LOG_ERR("File [%s] does not exist.", fragment.c_str());
        return 0;
    }
    if (!VARODHCPGetDhcpServerConf(tag, ifname, &conf->base)) return 0;

    varo::core::SzListPtr list(VLIBCSzListAlloc(512));
    if (!list) {
        VARO_LOG_ERR("Failed to alloc memory.");
        return 0;
    }
    // Room for "tag:<tag>," and a boot file as long as the record holds, so what the
    // writer wrote reads back whole.
    char value[8192] = {};
    if (VLIBCFileGetKeyValue(fragment.c_str(), "dhcp-boot", value, sizeof(value), 0) <= 0)
        return 1;
    VLIBCSzList* raw = list.release();
    const int count = VLIBCStrTok(value, ",", &raw);
    list.reset(raw);
    if (count <= 0) return 0;
    // "dhcp-boot=<file>" without a tag names the file in item 0.
    const std::string_view first = list->items[0];
    const char* file = count > 1 ? list->items[1] : first.rfind("tag:", 0) == 0 ? "" : list->items[0];
    varo::core::CopyBounded(conf->bootFile, sizeof(conf->bootFile), file);
    return 1;
}


// =============================== service control ==================================
// The per-interface flag files form unbroken numbered runs ("<base>-eth0-eth00.info",
// "-eth01", ...) plus one PXE flag file; every scan stops at the first missing index.

namespace {

// The tag of a numbered range is the interface name followed by the index.
std::string NumberedConfPath(const char* ifname, int index, const char* ext) {
    return varo::dhcp::ConfFilePath(ifname, std::string(ifname) + std::to_string(index), ext);
}

std::string PxeFlagPath(const char* ifname) {
    return varo::dhcp::ConfFilePath(ifname, "pxe", ".info");
}

// An interface name the scans may turn into a path.
bool IsScannableIfname(const char* ifname) {
    return ifname && varo::dhcp::IsSafeConfName(ifname);
}

bool IsFlagOn(const std::string& flagPath) {
    char value[1024] = {};
    return VLIBCFileGetKeyValue(flagPath.c_str(), "enable", value, sizeof(value), 0) > 0 &&
           std::strcmp(value, "yes") == 0;
}

int RemoveNumberedFrom(const char* ifname, int first, const char* ext) {
    if (!IsScannableIfname(ifname)) return -1;
    for (int index = first; index >= 0 && index < INT_MAX; ++index) {
        if (VLIBCSysRemove(NumberedConfPath(ifname, index, ext).c_str()) != 0) break;
    }
    return 0;
}

constexpr char kFlagFormat[] = "%s=\"%s\"\n";

}  // namespace

int restartDHCPServer(void) {
    const int status =
        VLIBCExec(varo::dhcp::paths::kRcNetwork, varo::dhcp::paths::kRcRestartArg, NULL, NULL, NULL);
    if (status == 1) VARO_LOG_ERR("Failed to restart DHCP SERVER");
    return status;
}

int disableDHCPServer(const char* ifname) {
    if (!IsScannableIfname(ifname)) return -1;
    int switchedOff = 0;
    for (int index = 0; index < INT_MAX; ++index) {
        const std::string flag = NumberedConfPath(ifname, index, ".info");
        if (VLIBCFileExist(flag.c_str()) != 1) break;
        VLIBCFileSetKeyValue(flag.c_str(), "enable", "no", kFlagFormat);
        ++switchedOff;
    }
    const std::string pxeFlag = PxeFlagPath(ifname);
    if (VLIBCFileExist(pxeFlag.c_str()) == 1) {
        VLIBCFileSetKeyValue(pxeFlag.c_str(), "enable", "no", kFlagFormat);
        ++switchedOff;
    }
    return switchedOff > 0 ? 1 : 0;
}

int isDHCPDActivate(const char* ifname) {
    if (!IsScannableIfname(ifname)) return -1;
    for (int index = 0; index < INT_MAX; ++index) {
        const std::string flag = NumberedConfPath(ifname, index, ".info");
        if (VLIBCFileExist(flag.c_str()) != 1) break;
        if (IsFlagOn(flag)) return 0;
    }
    const std::string pxeFlag = PxeFlagPath(ifname);
    if (VLIBCFileExist(pxeFlag.c_str()) != 1) return -1;
    return IsFlagOn(pxeFlag) ? 0 : -1;
}

int removeUnusedConf(const char* ifname, int first) {
    return RemoveNumberedFrom(ifname, first, ".conf");
}

int removeUnusedInfo(const char* ifname, int first) {
    return RemoveNumberedFrom(ifname, first, ".info");
}
