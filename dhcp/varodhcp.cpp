// varodhcp: the exported static-host line functions, the remaining-time text and record
// reader of the lease log, the network-boot fragment, and service control. The line forms
// and the reserved-host lookup are static_hosts', the record format lease_records', the
// fragment lines and flag files dnsmasq_lines'; this unit checks the callers' arguments
// and says what failed.
#include "varodhcp.h"

#include <varo/core.h>

#include <climits>
#include <string>
#include <string_view>

#include "dhcp_log.h"
#include "dnsmasq_lines.h"
#include "field_lists.h"
#include "lease_records.h"
#include "paths.h"
#include "static_hosts.h"
#include "validators.h"

namespace {
constexpr char kLogUnit[] = "varodhcp";
constexpr int kListCapacity = 512;
}  // namespace

// The remaining-time text and the record reader. Passes over the whole log (the client list, the
// expiry pass) read the static-host file once into a ReservedHosts snapshot; the exported
// getExpireTime and readClientList ask the file afresh on every call.

namespace varo::dhcp {

int ExpireTimeText(char* szExpireTime, time_t expiry, const char* szMac, const char* szIP,
                   const ReservedHosts* hosts) {
    if (const char* missing = MissingRecordBuffer(szExpireTime, szMac, szIP)) {
        VARO_LOG_ERR("%s is null", missing);
        return -1;
    }
    const int reserved = hosts ? hosts->Check(szIP, szMac) : IsReservedHost(szIP, szMac);
    if (reserved < 0) {
        VARO_LOG_ERR("check reserved list fail");
        return reserved;
    }
    if (reserved > 0) {
        core::CopyBounded(szExpireTime, kLeaseTextSize, "unlimited");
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
                     const char* record, const ReservedHosts* hosts, core::SzListPtr* fields) {
    core::SzListPtr own;
    if (!fields || !*fields) {
        own.reset(VLIBCSzListAlloc(kListCapacity));
        if (!own) {
            VARO_LOG_ERR("Failed to alloc memory.");
            return -1;
        }
        if (fields) *fields = std::move(own);
    }
    core::SzListPtr& list = fields ? *fields : own;
    const int count = SplitAtBlanks(list, record);
    if (count <= 0) return count;
    FillRecordFields(*list, identifier, ip, hostname, ifname);
    const long expiry = LeaseExpiry(ListItem(*list, 0));
    return ExpireTimeText(expireTime, expiry, identifier, ip, hosts);
}

}  // namespace varo::dhcp

// The service-control scans. The per-interface flag files form unbroken numbered runs
// ("<base>-eth0-eth00.info", "-eth01", ...) plus one PXE flag file; every scan stops at
// the first missing index.

namespace {

std::string NumberedConfPath(const char* ifname, int index, const char* ext) {
    return varo::dhcp::ConfFilePath(ifname, varo::dhcp::NumberedTag(ifname, index), ext);
}

std::string PxeFlagPath(const char* ifname) {
    return varo::dhcp::ConfFilePath(ifname, "pxe", ".info");
}

int RemoveNumberedFrom(const char* ifname, int first, const char* ext) {
    if (!varo::dhcp::IsSafeConfNameArg(ifname)) return -1;
    for (int index = first; index >= 0 && index < INT_MAX; ++index) {
        if (VLIBCSysRemove(NumberedConfPath(ifname, index, ext).c_str()) != 0) break;
    }
    return 0;
}

// Switches one existing flag file off. The scan counts it whether or not the write took:
// the answer says which fragments there were to switch off.
void SwitchOff(const std::string& flag) { static_cast<void>(varo::dhcp::SetFlag(flag, false)); }

}  // namespace

extern "C" {

// ============================== static-host lines =================================
// FormatStaticLine is shared with StaticFileManager::Save (the whole file built in
// memory), so one appended line and a saved file hold the same bytes.

int writeStaticConf(const char* identifier, const char* ip, const char* hostname,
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

int readStaticConf(char* identifier, char* ip, char* hostname, const char* line) {
    if (!identifier || !ip || !hostname || !line) return -1;
    varo::core::SzListPtr fields(VLIBCSzListAlloc(kListCapacity));
    if (!fields) {
        VARO_LOG_ERR("Failed to alloc memory.");
        return -1;
    }
    const int count = varo::dhcp::SplitList(fields, line, "=,", varo::dhcp::Items::kKeepEmpty);
    if (count <= 0) return count;
    return varo::dhcp::ReadStaticFields(*fields, identifier, ip, hostname) ? 0 : -1;
}

// ============================ remaining-time text =================================

int getExpireTime(char* szExpireTime, time_t expiry, const char* szMac, const char* szIP) {
    return varo::dhcp::ExpireTimeText(szExpireTime, expiry, szMac, szIP, nullptr);
}

int readClientList(char* identifier, char* ip, char* hostname, char* expireTime, char* ifname,
                   const char* record) {
    return varo::dhcp::ReadClientRecord(identifier, ip, hostname, expireTime, ifname, record,
                                        nullptr);
}

// ================================ network boot ====================================

int VARONetSetDhcpPXEServerConfigFiles(const DhcpPXEServerConf* conf, int enable) {
    using Step = varo::dhcp::FragmentWrite::Step;
    if (conf == nullptr || !varo::dhcp::IsWritablePxeConf(*conf)) {
        VARO_LOG_ERR("Bad parameters.");
        return 0;
    }
    const DhcpServerConf& base = conf->base;
    const std::string lines = varo::dhcp::PxeFragmentLines(*conf);
    const varo::dhcp::FragmentWrite written =
        varo::dhcp::WriteFragmentFiles(base.ifname, base.tag, enable != 0, &lines);
    if (written.failed == Step::kDone) return 1;
    if (written.failed == Step::kMakeDir)
        VARO_LOG_ERR("Failed to mkdir [%s]", varo::dhcp::paths::kDhcpdDir);
    else
        VARO_LOG_ERR("Failed to open file [%s].", written.path.c_str());
    if (written.failed == Step::kFragment)
        VARO_LOG_ERR("Failed to set config file of dhcp server [%s].", base.ifname);
    return 0;
}

int VARONetGetDhcpPXEServerConf(const char* tag, const char* ifname, DhcpPXEServerConf* conf) {
    if (!varo::dhcp::IsSafeConfNameArg(tag) || !varo::dhcp::IsSafeConfNameArg(ifname) ||
        conf == nullptr)
        return 0;
    const std::string fragment = varo::dhcp::ConfFilePath(ifname, tag, ".conf");
    if (!VLIBCFileExist(fragment.c_str())) {
        VARO_LOG_ERR("File [%s] does not exist.", fragment.c_str());
        return 0;
    }
    if (!VARODHCPGetDhcpServerConf(tag, ifname, &conf->base)) return 0;

    varo::core::SzListPtr list(VLIBCSzListAlloc(kListCapacity));
    if (!list) {
        VARO_LOG_ERR("Failed to alloc memory.");
        return 0;
    }
    // Room for "tag:<tag>," and a boot file as long as the record holds, so what the
    // writer wrote reads back whole.
    char value[8192] = {};
    if (VLIBCFileGetKeyValue(fragment.c_str(), "dhcp-boot", value, sizeof(value), 0) <= 0) return 1;
    const int count = varo::dhcp::SplitList(list, value, ",", varo::dhcp::Items::kDropEmpty);
    if (count <= 0) return 0;
    // "dhcp-boot=<file>" without a tag names the file in item 0.
    const std::string_view first = list->items[0];
    const char* file = count > 1                     ? list->items[1]
                       : first.rfind("tag:", 0) == 0 ? ""
                                                     : list->items[0];
    varo::core::CopyBounded(conf->bootFile, sizeof(conf->bootFile), file);
    return 1;
}

// =============================== service control ==================================

int restartDHCPServer(void) {
    const int status = VLIBCExec(varo::dhcp::paths::kRcNetwork, varo::dhcp::paths::kRcRestartArg,
                                 nullptr, nullptr, nullptr);
    if (status == 1) VARO_LOG_ERR("Failed to restart DHCP SERVER");
    return status;
}

int disableDHCPServer(const char* ifname) {
    if (!varo::dhcp::IsSafeConfNameArg(ifname)) return -1;
    int switchedOff = 0;
    for (int index = 0; index < INT_MAX; ++index) {
        const std::string flag = NumberedConfPath(ifname, index, ".info");
        if (VLIBCFileExist(flag.c_str()) != 1) break;
        SwitchOff(flag);
        ++switchedOff;
    }
    const std::string pxeFlag = PxeFlagPath(ifname);
    if (VLIBCFileExist(pxeFlag.c_str()) == 1) {
        SwitchOff(pxeFlag);
        ++switchedOff;
    }
    return switchedOff > 0 ? 1 : 0;
}

int isDHCPDActivate(const char* ifname) {
    if (!varo::dhcp::IsSafeConfNameArg(ifname)) return -1;
    for (int index = 0; index < INT_MAX; ++index) {
        const std::string flag = NumberedConfPath(ifname, index, ".info");
        if (VLIBCFileExist(flag.c_str()) != 1) break;
        if (varo::dhcp::IsFlagOn(flag)) return 0;
    }
    const std::string pxeFlag = PxeFlagPath(ifname);
    if (VLIBCFileExist(pxeFlag.c_str()) != 1) return -1;
    return varo::dhcp::IsFlagOn(pxeFlag) ? 0 : -1;
}

int removeUnusedConf(const char* ifname, int first) {
    return RemoveNumberedFrom(ifname, first, ".conf");
}

int removeUnusedInfo(const char* ifname, int first) {
    return RemoveNumberedFrom(ifname, first, ".info");
}

}  // extern "C"
