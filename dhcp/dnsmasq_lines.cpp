// dnsmasq_lines: builds every line dnsmasq reads and owns the flag files' "enable" key.
// Relies on the core library's key-value file functions for the flag files and on
// paths.h for the file names; it does not log: callers say what failed in their own unit.
#include "dnsmasq_lines.h"

#include <varo/core.h>

#include <cstring>

#include "paths.h"

namespace varo::dhcp {

bool IsServerEnabled() {
    char value[VLIBC_TEXT_MAX] = {};
    return VLIBCFileGetKeyValue(paths::kServerInfo, "enable", value, sizeof(value), 0) > 0 &&
           std::strcmp(value, "yes") == 0;
}

std::string WpadOptionLine(std::string_view ifname, bool enable, std::string_view url) {
    std::string line = "dhcp-option=tag:";
    line.append(ifname).append("0,252");
    if (enable) line.append(",").append(url);
    line.push_back('\n');
    return line;
}

}  // namespace varo::dhcp
