// Validators for text that becomes part of a path or a dnsmasq line. Kept in one place
// so every writer and reader refuses exactly the same inputs.
#include <cctype>

#include "dhcp_internal.h"

namespace varo::dhcp {

bool IsSafeConfName(std::string_view name) {
    return name.find_first_of(std::string_view("/\r\n\0", 4)) == std::string_view::npos;
}

bool IsHexPairs(std::string_view text, size_t minBytes, size_t maxBytes) {
    if (text.size() % 3 != 2) return false;
    const size_t pairs = (text.size() + 1) / 3;
    if (pairs < minBytes || pairs > maxBytes) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(c)) return false;
    }
    return true;
}

bool IsMacAddress(std::string_view text) { return text.size() == 17 && IsHexPairs(text, 6, 6); }

bool IsClientIdentifier(std::string_view text) { return IsHexPairs(text, 1, 130); }

bool IsStaticHostField(std::string_view text) {
    return text.find_first_of(std::string_view(",=\r\n\0", 5)) == std::string_view::npos;
}

}  // namespace varo::dhcp
