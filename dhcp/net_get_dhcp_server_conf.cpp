// net_get_dhcp_server_conf: reads a per-interface fragment and its flag file back into a
// DhcpServerConf, tells whether an (interface, tag) pair is switched on, and tests an
// address against the access point's subnet.
//
// The reader takes what dnsmasq_lines' ServerConfLines builds: values are comma items of
// the range and option lines.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <varo/core.h>
#include <varo/net.h>

#include <string>

#include "dhcp_log.h"
#include "dnsmasq_lines.h"
#include "field_lists.h"
#include "validators.h"
#include "varodhcp.h"

namespace {

constexpr char kLogUnit[] = "net_get_dhcp_server_conf";

constexpr int kListCapacity = 512;
constexpr size_t kLineBufferSize = 8192;
constexpr char kApName[] = "lbr0";

int ToLeaseTime(const char* text) {
    const long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Comma items, empty ones dropped.
int SplitAtCommas(varo::core::SzListPtr& list, const char* text) {
    return varo::dhcp::SplitList(list, text, ",", varo::dhcp::Items::kDropEmpty);
}

// Step 5 of the read: start, end, netmask and lease time from the "dhcp-range" value.
bool ReadRange(const char* fragment, DhcpServerConf* conf) {
    varo::core::SzListPtr list(VLIBCSzListAlloc(kListCapacity));
    if (!list) {
        VARO_LOG_ERR("Failed to alloc memory.");
        return false;
    }
    char value[kLineBufferSize] = {};
    if (VLIBCFileGetKeyValue(fragment, "dhcp-range", value, sizeof(value), 0) <= 0) {
        VARO_LOG_ERR("Failed to get key %s", "dhcp-range");
        return false;
    }
    const int count = SplitAtCommas(list, value);
    const VLIBCSzList* items = list.get();
    if (count <= 0) return false;
    // Item 0 is "set:<tag>". A shorter range than the writer makes leaves the missing
    // addresses empty.
    if (count > 1) varo::core::CopyBounded(conf->startIp, sizeof(conf->startIp), items->items[1]);
    if (count > 2) varo::core::CopyBounded(conf->endIp, sizeof(conf->endIp), items->items[2]);
    if (count > 3) varo::core::CopyBounded(conf->netmask, sizeof(conf->netmask), items->items[3]);
    conf->leaseTime = count > 4 ? ToLeaseTime(items->items[4]) : -1;
    return true;
}

// Step 6: one or two DNS servers from the "option:dns-server" line.
bool ReadDns(const char* fragment, DhcpServerConf* conf) {
    varo::core::SzListPtr list(VLIBCSzListAlloc(kListCapacity));
    if (!list) {
        VARO_LOG_ERR("Failed to alloc memory.");
        return false;
    }
    char line[kLineBufferSize] = {};
    if (VLIBCFileGetLine(fragment, "option:dns-server", line, sizeof(line), VLIBC_GETLINE_WHOLE) <=
        0) {
        VARO_LOG_ERR("Failed to get key %s", "dhcp-option");
        return false;
    }
    const int count = SplitAtCommas(list, line);
    const VLIBCSzList* items = list.get();
    if (count <= 0) return false;
    if (count == 3 || count == 4) {
        varo::core::CopyBounded(conf->dns1, sizeof(conf->dns1), items->items[2]);
    }
    if (count == 4) varo::core::CopyBounded(conf->dns2, sizeof(conf->dns2), items->items[3]);
    return true;
}

// The last comma item of the first line holding `text` into `dst`: an option written
// without a value ends in the option's own name, which reads as empty. 1 done, 0 failure.
int ReadLastItem(const char* file, const char* text, char* dst, size_t size) {
    varo::core::SzListPtr list(VLIBCSzListAlloc(kListCapacity));
    if (!list) {
        VARO_LOG_ERR("Failed to alloc memory.");
        return 0;
    }
    char line[kLineBufferSize] = {};
    if (VLIBCFileGetLine(file, text, line, sizeof(line), VLIBC_GETLINE_WHOLE) <= 0) {
        // A fragment without a domain has no domain-search line; that is no failure.
        if (std::string_view(text) == "option:domain-search") return 1;
        VARO_LOG_ERR("Failed to get key %s", "dhcp-option");
        return 0;
    }
    const int count = SplitAtCommas(list, line);
    const VLIBCSzList* items = list.get();
    if (count <= 0) return 0;
    const char* last = items->items[count - 1];
    // An option written without a value ends in the option's own name.
    varo::core::CopyBounded(dst, size, std::string_view(last) == text ? "" : last);
    return 1;
}

}  // namespace

extern "C" {

int VARODHCPGetDhcpServerConf(const char* tag, const char* ifname, DhcpServerConf* conf) {
    if (!varo::dhcp::IsSafeConfNameArg(tag) || !varo::dhcp::IsSafeConfNameArg(ifname) ||
        conf == nullptr)
        return 0;
    const std::string fragment = varo::dhcp::ConfFilePath(ifname, tag, ".conf");
    if (!VLIBCFileExist(fragment.c_str())) return 0;
    memset(conf, 0, sizeof(*conf));

    if (!ReadRange(fragment.c_str(), conf) || !ReadDns(fragment.c_str(), conf)) return 0;
    if (!ReadLastItem(fragment.c_str(), "option:router", conf->router, sizeof(conf->router)))
        return 0;

    char value[VLIBC_TEXT_MAX] = {};
    if (VLIBCFileGetKeyValue(fragment.c_str(), "interface", value, sizeof(value), 0) <= 0) {
        VARO_LOG_ERR("Failed to get key %s in %s", "interface", fragment.c_str());
        return 0;
    }
    varo::core::CopyBounded(conf->ifname, sizeof(conf->ifname), value);

    if (varo::dhcp::IsFlagOn(varo::dhcp::ConfFilePath(ifname, tag, ".info"))) conf->enable = 1;

    // The domain is read from its search-list line, at most 254 characters.
    ReadLastItem(fragment.c_str(), "option:domain-search", conf->domain, 255);
    varo::core::CopyBounded(conf->tag, sizeof(conf->tag), tag);
    return 1;
}

int isIfTagEnable(const char* ifname, const char* tag) {
    if (!varo::dhcp::IsSafeConfNameArg(ifname) || !varo::dhcp::IsSafeConfNameArg(tag)) return -1;
    return varo::dhcp::IsFlagOn(varo::dhcp::ConfFilePath(ifname, tag, ".info")) ? 0 : -1;
}

int isSameApSubnet(const char* ip, const char* netmask) {
    const std::string fragment = varo::dhcp::ConfFilePath(kApName, kApName, ".conf");
    if (access(varo::core::SysPath(fragment).c_str(), R_OK) != 0) return 0;
    DhcpServerConf ap;
    if (ip == nullptr || netmask == nullptr || !VARODHCPGetDhcpServerConf(kApName, kApName, &ap))
        return -1;
    return VARONetIsSameSubnet(ip, ap.router, netmask) |
           VARONetIsSameSubnet(ip, ap.router, ap.netmask);
}

}  // extern "C"
