// varodhcp_decide_enable_dns_server: the DNS placeholder. While a separate DNS server
// (the process "named") runs, dnsmasq must leave DNS to it: the placeholder fragment
// (dnsmasq_lines' DnsPlaceholderLines) switches dnsmasq's DNS service off. Without "named"
// the placeholder is removed.
//
// Both files are deleted first and rebuilt from nothing; the fragment is written whole and
// renamed into place, so dnsmasq never reads a part of it.
#include <varo/core.h>

#include "dhcp_log.h"
#include "dnsmasq_lines.h"
#include "paths.h"
#include "varodhcp.h"

namespace {

constexpr char kLogUnit[] = "varodhcp_decide_enable_dns_server";
constexpr char kDnsServerProcess[] = "named";

}  // namespace

extern "C" {

int VARODHCPDecideDisableDNS(void) {
    namespace paths = varo::dhcp::paths;
    VLIBCSysUnlink(paths::kDnsFragment);
    VLIBCSysUnlink(paths::kDnsFlag);
    if (VLIBCIsProcAlive(kDnsServerProcess) != 1) return 1;

    if (const char* file =
            varo::dhcp::TouchPlaceholderFiles(paths::kDnsFragment, paths::kDnsFlag)) {
        VARO_LOG_ERR("File [%s] touch failed.", file);
        return 0;
    }
    if (!varo::core::ReplaceFile(paths::kDnsFragment, varo::dhcp::DnsPlaceholderLines())) {
        VARO_LOG_ERR("Disable dnsmasq DNS SERVER failed %s(%d)", __func__, __LINE__);
        return 0;
    }
    if (!varo::dhcp::SetFlag(paths::kDnsFlag, true)) {
        VARO_LOG_ERR("Disable dnsmasq DNS SERVER failed %s(%d)", __func__, __LINE__);
        return 0;
    }
    return 1;
}

}  // extern "C"
