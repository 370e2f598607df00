// varodhcp_decide_enable_dns_server: the DNS placeholder. While a separate DNS server
// (the process "named") runs, dnsmasq must leave DNS to it: the placeholder fragment sets
// "port=0", which switches dnsmasq's DNS service off, and otherwise has the shape of a
// per-interface fragment on a one-address loopback range. Without "named" the placeholder
// is removed.
//
// Both files are deleted first and rebuilt from nothing; the fragment is written whole and
// renamed into place, so dnsmasq never reads a part of it.
#include <varo/core.h>

#include <initializer_list>

#include "dhcp_log.h"
#include "varodhcp.h"

namespace {

constexpr char kLogUnit[] = "varodhcp_decide_enable_dns_server";

constexpr char kFragment[] = "/etc/dhcpd/dhcpd-dns-dns.conf";
constexpr char kFlagFile[] = "/etc/dhcpd/dhcpd-dns-dns.info";
constexpr char kDnsServerProcess[] = "named";

constexpr char kFragmentLines[] =
    "port=0\n"
    "interface=dns\n"
    "dhcp-range=set:dns,127.0.0.1,127.0.0.1,255.255.255.0,86400\n"
    "dhcp-option=tag:dns,option:router,127.0.0.1\n"
    "dhcp-option=tag:dns,option:dns-server,127.0.0.1\n";

}  // namespace

int VARODHCPDecideDisableDNS(void) {
    VLIBCSysUnlink(kFragment);
    VLIBCSysUnlink(kFlagFile);
    if (VLIBCIsProcAlive(kDnsServerProcess) != 1) return 1;

    for (const char* file : {kFragment, kFlagFile}) {
        if (VLIBCFileTouch(file) != 0) {
            VARO_LOG_ERR("File [%s] touch failed.", file);
            return 0;
        }
    }
    if (!varo::core::ReplaceFile(kFragment, kFragmentLines)) {
        VARO_LOG_ERR("Disable dnsmasq DNS SERVER failed %s(%d)", __func__, __LINE__);
        return 0;
    }
    if (VLIBCFileSetKeyValue(kFlagFile, "enable", "yes", "%s=\"%s\"\n") != 1) {
        VARO_LOG_ERR("Disable dnsmasq DNS SERVER failed %s(%d)", __func__, __LINE__);
        return 0;
    }
    return 1;
}
