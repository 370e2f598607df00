// net_set_dhcp_server_config_files: writes one per-interface dnsmasq fragment and its flag
// file from a DhcpServerConf. The record check is the validators' (IsWritableServerConf),
// the lines and the file writes are dnsmasq_lines'; this unit says what failed.
//
// A record is refused before anything is written when a member would change what a path
// or a fragment line means, or would make dnsmasq refuse the fragment and with it the
// whole DHCP service.
#include <string>

#include "dhcp_log.h"
#include "dnsmasq_lines.h"
#include "paths.h"
#include "validators.h"
#include "varodhcp.h"

namespace {

constexpr char kLogUnit[] = "net_set_dhcp_server_config_files";

}  // namespace

extern "C" {

int VARODHCPSetDhcpServerConfigFiles(const DhcpServerConf* conf, int enable) {
    using Step = varo::dhcp::FragmentWrite::Step;
    if (conf == nullptr || !varo::dhcp::IsWritableServerConf(*conf)) {
        VARO_LOG_ERR("Bad parameters.");
        return 0;
    }
    // Switching off touches only the flag file; the fragment stays for a later switch-on.
    const std::string lines = enable != 0 ? varo::dhcp::ServerConfLines(*conf) : std::string();
    const varo::dhcp::FragmentWrite written = varo::dhcp::WriteFragmentFiles(
        conf->ifname, conf->tag, enable != 0, enable != 0 ? &lines : nullptr);
    if (written.failed == Step::kDone) return 1;
    if (written.failed == Step::kMakeDir)
        VARO_LOG_ERR("Failed to mkdir [%s]", varo::dhcp::paths::kDhcpdDir);
    else
        VARO_LOG_ERR("Failed to open file [%s].", written.path.c_str());
    if (written.failed == Step::kFragment)
        VARO_LOG_ERR("Failed to set config file of dhcp server [%s].", conf->ifname);
    return 0;
}

}  // extern "C"
