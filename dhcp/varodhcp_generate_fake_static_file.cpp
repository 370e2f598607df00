// varodhcp_generate_fake_static_file: the static placeholder, a fragment that is always
// switched on and hands dnsmasq every line of the static-host file (the reservations),
// after the fixed lines of dnsmasq_lines' StaticPlaceholderLines.
//
// The fragment is rebuilt from nothing on every call. It is assembled in memory and
// replaced atomically, so dnsmasq never finds a half-copied host list, and a failure
// leaves the previous fragment in place. The flag file is edited key by key: other keys a
// caller keeps there survive, only "enable" is set. As before, both files are first made
// to exist ("touch failed" when they cannot be), then filled.
#include <varo/core.h>

#include <string>

#include "dhcp_log.h"
#include "dnsmasq_lines.h"
#include "paths.h"
#include "varodhcp.h"

namespace {

constexpr char kLogUnit[] = "varodhcp_generate_fake_static_file";

// Every line of the static-host file, each ended by exactly one line feed. False on a read
// error; a file that cannot be opened adds nothing.
bool ReadStaticHostLines(std::string& lines) {
    varo::core::FilePtr in(VLIBCSysFopen(varo::dhcp::paths::kStaticFile, "r"));
    if (!in) return true;
    std::string line;
    while (varo::core::ReadLine(in.get(), line)) lines.append(line).push_back('\n');
    return !ferror(in.get());
}

}  // namespace

extern "C" {

int VARODHCPGenFakeStaticFile(void) {
    namespace paths = varo::dhcp::paths;
    if (const char* file =
            varo::dhcp::TouchPlaceholderFiles(paths::kStaticFragment, paths::kStaticFlag)) {
        VARO_LOG_ERR("File [%s] touch failed.", file);
        return 0;
    }
    if (!varo::dhcp::SetFlag(paths::kStaticFlag, true)) {
        VARO_LOG_ERR("Disable dnsmasq DNS SERVER failed %s(%d)", __func__, __LINE__);
        return 0;
    }
    std::string hostLines;
    if (!ReadStaticHostLines(hostLines)) return 0;
    if (!varo::core::ReplaceFile(paths::kStaticFragment,
                                 varo::dhcp::StaticPlaceholderLines(hostLines))) {
        VARO_LOG_ERR("Disable dnsmasq DNS SERVER failed %s(%d)", __func__, __LINE__);
        return 0;
    }
    return 1;
}

}  // extern "C"
