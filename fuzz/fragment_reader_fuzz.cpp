// Fuzzes the per-interface fragment reader with arbitrary fragment files: every field of
// the fixed record must stay NUL-terminated within its array.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "test_support.h"
#include "varodhcp.h"

namespace {
// Taking the array by reference keeps its declared size in N, so the search covers the whole field
// and stops at its last byte.
template <size_t N>
void RequireTerminated(const char (&field)[N]) {
    if (memchr(field, '\0', N) == nullptr) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so one root serves all inputs of the process instead of being set up for each.
    static varo::test::TempRoot root;
    root.WriteFile("/etc/dhcpd/dhcpd-eth0-eth00.conf",
                   std::string(reinterpret_cast<const char*>(data), size));
    root.WriteFile("/etc/dhcpd/dhcpd-eth0-eth00.info", "enable=\"yes\"\n");
    DhcpPXEServerConf conf;
    // Zeroed first, so a field the reader leaves alone passes, and an abort points to bytes it
    // wrote.
    memset(&conf, 0, sizeof conf);
    // The result is ignored: the fields must be terminated even when the reader reports failure.
    VARONetGetDhcpPXEServerConf("eth00", "eth0", &conf);
    const DhcpServerConf& b = conf.base;
    RequireTerminated(b.startIp);
    RequireTerminated(b.endIp);
    RequireTerminated(b.ifname);
    RequireTerminated(b.domain);
    RequireTerminated(b.dns1);
    RequireTerminated(b.dns2);
    RequireTerminated(b.netmask);
    RequireTerminated(b.router);
    RequireTerminated(b.tag);
    RequireTerminated(conf.bootFile);
    return 0;
}
