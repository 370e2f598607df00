// Syntax validators for host names and addresses.
#include <arpa/inet.h>
#include <ctype.h>
#include <string.h>

#include <string_view>

#include "varo/core.h"

extern "C" {

int BlVLIBIsHostname(const char* text) {
    if (text == nullptr) return 0;
    const std::string_view name(text);
    if (name.empty() || name.size() > 253) return 0;
    size_t start = 0;
    bool lastAllDigits = false;
    // The <= gives a trailing dot one more pass: for "a." start reaches 2, the size, and the empty
    // label there is refused.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return 0;
        // Set anew for each label, so after the loop it speaks for the last one alone: "1.a"
        // passes, "a.1" does not.
        lastAllDigits = true;
        for (char c : label) {
            // isalnum and isdigit are undefined for negative values, which a plain char may hold.
            const unsigned char u = static_cast<unsigned char>(c);
            if (!isalnum(u) && c != '-') return 0;
            if (!isdigit(u)) lastAllDigits = false;
        }
        start = dot + 1;
    }
    return lastAllDigits ? 0 : 1;
}

int BlVLIBIsIpAddr(const char* text) {
    if (text == nullptr) return 0;
    struct in_addr a;
    // Comparing with 1 turns inet_pton's -1 into 0 as well.
    return ::inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}

int BlVLIBIsv6IpAddrValid(const char* text) {
    if (text == nullptr) return 0;
    struct in6_addr a;
    return ::inet_pton(AF_INET6, text, &a) == 1 ? 1 : 0;
}

}  // extern "C"
