// varodhcp_generate_fake_static_file: the static placeholder, a fragment that is always
// switched on and hands dnsmasq every line of the static-host file (the reservations).
//
// The fragment is rebuilt from nothing on every call. It is assembled in memory and
// replaced atomically, so dnsmasq never finds a half-copied host list, and a failure
// leaves the previous fragment in place. The flag file is edited key by key: other keys a
// caller keeps there survive, only "enable" is set. As before, both files are first made
// to exist ("touch failed" when they cannot be), then filled.
#include <varo/core.h>

#include <initializer_list>
#include <string>

#include "dhcp_internal.h"
#include "dhcp_log.h"
#include "varodhcp.h"

namespace {

constexpr char kLogUnit[] = "varodhcp_generate_fake_static_file";

constexpr char kFragment[] = "/etc/dhcpd/dhcpd-static-static.conf";
constexpr char kFlagFile[] = "/etc/dhcpd/dhcpd-static-static.info";

// The four fixed lines: a one-address loopback range that no client is ever served from,
// so the fragment only carries the dhcp-host lines that follow it.
constexpr char kFixedLines[] =
    "interface=static\n"
    "dhcp-range=set:static,127.0.0.1,127.0.0.1,255.255.255.0,86400\n"
    "dhcp-option=tag:static,option:router,127.0.0.1\n"
    "dhcp-option=tag:static,option:dns-server,127.0.0.1\n";

// Appends every line of the static-host file, each ended by exactly one line feed.
// Returns false on a read error; a file that cannot be opened adds nothing.
bool AppendStaticHostLines(std::string& fragment) {
    varo::core::FilePtr in(VLIBCSysFopen(varo::dhcp::paths::kStaticFile, "r"));
    if (!in) return true;
    std::string line;
    while (varo::core::ReadLine(in.get(), line)) fragment.append(line).push_back('\n');
    return !ferror(in.get());
}

}  // namespace

int VARODHCPGenFakeStaticFile(void) {
    for (const char* file : {kFragment, kFlagFile}) {
        if (VLIBCFileTouch(file) != 0) {
            VARO_LOG_ERR("File [%s] touch failed.", file);
            return 0;
        }
    }
    if (VLIBCFileSetKeyValue(kFlagFile, "enable", "yes", "%s=\"%s\"\n") != 1) {
        VARO_LOG_ERR("Disable dnsmasq DNS SERVER failed %s(%d)", __func__, __LINE__);
        return 0;
    }
    std::string fragment(kFixedLines);
    if (!AppendStaticHostLines(fragment)) return 0;
    if (!varo::core::ReplaceFile(kFragment, fragment)) {
        VARO_LOG_ERR("Disable dnsmasq DNS SERVER failed %s(%d)", __func__, __LINE__);
        return 0;
    }
    return 1;
}
