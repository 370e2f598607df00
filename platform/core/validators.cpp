// Syntax validators for host names and addresses.
#include <arpa/inet.h>
#include <ctype.h>
#include <string.h>

#include <string_view>

#include "varo/core.h"

extern "C" {

// RFC 1123 host name: 1 to 253 characters, dot-separated labels of 1 to 63 letters,
// digits and hyphens that neither begin nor end with a hyphen. As RFC 1123 asks, the last
// label may not be all digits, so no host name can be taken for a dotted address or a
// number. Result: 1 valid, 0 not.
int BlVLIBIsHostname(const char* text) {
    if (text == nullptr) return 0;
    const std::string_view name(text);
    if (name.empty() || name.size() > 253) return 0;
    size_t start = 0;
    bool lastAllDigits = false;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return 0;
        lastAllDigits = true;
        for (char c : label) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (!isalnum(u) && c != '-') return 0;
            if (!isdigit(u)) lastAllDigits = false;
        }
        start = dot + 1;
    }
    return lastAllDigits ? 0 : 1;
}

// Strict dotted-quad IPv4: four decimal numbers 0-255 without leading zeros, nothing else.
int BlVLIBIsIpAddr(const char* text) {
    if (text == nullptr) return 0;
    struct in_addr a;
    return ::inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}

// IPv6 text as inet_pton reads it (with an embedded dotted quad allowed; no scope id).
int BlVLIBIsv6IpAddrValid(const char* text) {
    if (text == nullptr) return 0;
    struct in6_addr a;
    return ::inet_pton(AF_INET6, text, &a) == 1 ? 1 : 0;
}

}  // extern "C"
