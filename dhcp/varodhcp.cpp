// varodhcp: static-host lines and the reserved-host test, the remaining-time text and the
// lease record reader, the network-boot fragment, and service control.
#include <stdio.h>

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
                      const char* format, std::string& line) {
    if (!identifier || !ip || !hostname || !format) return false;
    if (!IsStaticLineFormat(format)) return false;
    if (!IsStaticHostField(identifier) || !IsStaticHostField(ip) || !IsStaticHostField(hostname))
        return false;
    char buf[kStaticLineMax] = {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(buf, sizeof(buf), format, identifier, hostname, ip, kStaticLeaseSeconds);
#pragma GCC diagnostic pop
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

// ================================ network boot ====================================

// =============================== service control ==================================
// The per-interface flag files form unbroken numbered runs ("<base>-eth0-eth00.info",
// "-eth01", ...) plus one PXE flag file; every scan stops at the first missing index.

namespace {

std::string NumberedConfPath(const char* ifname, int index, const char* ext) {
    return std::string(varo::dhcp::paths::kConfBase) + "-" + ifname + "-" + ifname +
           std::to_string(index) + ext;
}

std::string PxeFlagPath(const char* ifname) {
    return std::string(varo::dhcp::paths::kConfBase) + "-" + ifname + "-pxe.info";
}

// An interface name the scans may turn into a path.
bool IsScannableIfname(const char* ifname) {
    return ifname && ifname[0] != '\0' && varo::dhcp::IsSafeConfName(ifname);
}

bool IsFlagOn(const std::string& flagPath) {
    char value[1024] = {};
    return VLIBCFileGetKeyValue(flagPath.c_str(), "enable", value, sizeof(value), 0) > 0 &&
           std::strcmp(value, "yes") == 0;
}

int RemoveNumberedFrom(const char* ifname, int first, const char* ext) {
    if (!IsScannableIfname(ifname)) return -1;
    for (int index = first; index >= 0; ++index) {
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
    for (int index = 0; index >= 0; ++index) {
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
    for (int index = 0; index >= 0; ++index) {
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
