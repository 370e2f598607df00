// VARONetIsSameSubnet: the IPv4 subnet test other programs of the system call with
// dotted texts.
#include <arpa/inet.h>

#include "varo/net.h"

namespace {

bool ParseDotted(const char* text, uint32_t& out) {
    in_addr addr{};
    if (text == nullptr || ::inet_pton(AF_INET, text, &addr) != 1) return false;
    out = ntohl(addr.s_addr);
    return true;
}

}  // namespace

extern "C" {

int VARONetIsSameSubnet(const char* addr1, const char* addr2, const char* netmask) {
    uint32_t a = 0, b = 0, mask = 0;
    if (!ParseDotted(addr1, a) || !ParseDotted(addr2, b) || !ParseDotted(netmask, mask)) return 0;
    return (a & mask) == (b & mask) ? 1 : 0;
}

}  // extern "C"
