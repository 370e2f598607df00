// Validators for text that becomes part of a path or a dnsmasq line. Kept in one place
// so every writer and reader refuses exactly the same inputs.
#include <cctype>

#include "dhcp_internal.h"

namespace varo::dhcp {

// The explicit length 4 makes the NUL one of the refused characters; a view built from the bare
// literal would stop before it. An empty name passes.
bool IsSafeConfName(std::string_view name) {
    return name.find_first_of(std::string_view("/\r\n\0", 4)) == std::string_view::npos;
}

bool IsHexPairs(std::string_view text, size_t minBytes, size_t maxBytes) {
    // N pairs with their colons take 3N-1 characters, so the remainder must be 2: "aa:bb" has 5
    // characters and counts as (5+1)/3 = 2 pairs. Empty text has remainder 0 and fails here,
    // whatever minBytes is.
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

namespace {

// dnsmasq reads a "dhcp-host" field of digits with an optional unit letter as a lease time.
bool IsLeaseTimeText(std::string_view text) {
    if (text == "infinite") return true;
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    if (digits == 0) return false;
    if (digits == text.size()) return true;
    // "12h" stops at digits = 2 and passes, since 2 + 1 is its size and 'h' is a listed unit;
    // "12hh" does not.
    return digits + 1 == text.size() &&
           std::string_view("smhdwSMHDW").find(text[digits]) != std::string_view::npos;
}

bool IsHostNameLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.front() == '_') return false;
    for (char c : label) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The u < 0x80 test keeps non-ASCII bytes out even where the locale calls them letters.
        if (!(u < 0x80 && std::isalnum(u)) && c != '-' && c != '_') return false;
    }
    return true;
}

}  // namespace

bool IsDnsmasqHostName(std::string_view name) {
    if (name.empty()) return true;
    if (name == "ignore" || IsLeaseTimeText(name)) return false;
    std::string_view lastLabel;
    for (size_t start = 0;;) {
        const size_t dot = name.find('.', start);
        lastLabel = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // A trailing dot leaves an empty last label, which is refused here.
        if (!IsHostNameLabel(lastLabel)) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One non-digit in the last label is enough: "1.lan" passes, while a dotted IPv4 address is
    // refused.
    for (char c : lastLabel)
        if (!std::isdigit(static_cast<unsigned char>(c))) return true;
    return false;
}

}  // namespace varo::dhcp
