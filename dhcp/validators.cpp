// validators: every check of text that becomes part of a path or a dnsmasq line, and the
// record checks built on them. Kept in one place so every writer and reader refuses
// exactly the same inputs. Relies on the core library's address tests; it does not log.
#include "validators.h"

#include <string.h>
#include <varo/core.h>
#include <varo/net.h>

#include <cctype>
#include <string>

#include "dnsmasq_lines.h"
#include "varodhcp.h"

namespace varo::dhcp {

namespace {

template <size_t N>
bool IsTerminated(const char (&field)[N]) {
    return memchr(field, '\0', N) != nullptr;
}

bool IsIpv4(std::string_view text) { return BlVLIBIsIpAddr(std::string(text).c_str()) != 0; }

bool IsIpv4OrEmpty(std::string_view text) { return text.empty() || IsIpv4(text); }

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

bool IsSafeConfName(std::string_view name) {
    if (name.empty() || name.front() == '!') return false;
    for (char c : name) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == ',' || c == '"') return false;
    }
    return true;
}

bool IsSafeConfNameArg(const char* name) { return name != nullptr && IsSafeConfName(name); }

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

bool IsTypedHardwareAddress(std::string_view text) {
    return text.size() >= 5 && std::isxdigit(static_cast<unsigned char>(text[0])) &&
           std::isxdigit(static_cast<unsigned char>(text[1])) && text[2] == '-' &&
           IsHexPairs(text.substr(3), 1, 16);
}

bool IsHardwareIdentifier(std::string_view text) {
    return IsMacAddress(text) || IsTypedHardwareAddress(text);
}

bool IsClientIdentifier(std::string_view text) { return IsHexPairs(text, 1, 130); }

// A plain loop: find_first_of with a set runs one memchr per character, and this test
// sits on the path of every saved reservation.
bool IsStaticHostField(std::string_view text) {
    for (char c : text) {
        if (c == ',' || c == '=' || c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

namespace {

// dnsmasq reads a "dhcp-host" field of digits with an optional unit letter as a lease time.
bool IsLeaseTimeText(std::string_view text) {
    if (text == "infinite") return true;
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == 0) return false;
    if (digits == text.size()) return true;
    return digits + 1 == text.size() &&
           std::string_view("smhdwSMHDW").find(text[digits]) != std::string_view::npos;
}

bool IsHostNameLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.front() == '_') return false;
    for (char c : label) {
        const unsigned char u = static_cast<unsigned char>(c);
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
        if (!IsHostNameLabel(lastLabel)) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (char c : lastLabel)
        if (!std::isdigit(static_cast<unsigned char>(c))) return true;
    return false;
}

namespace {

// dnsmasq 2.90 reads an unquoted "dhcp-option" value of an option it has no type for by
// guessing from its characters: hexadecimal bytes ("ab:cd"), a number with an optional
// size letter ("1234", "12b"), or IPv4 addresses ("10.1.2.3", "10.0.0.1/24"); anything
// else is text. This follows that guess character for character and is true only for
// text. A value of digits and "-" ending in "b", "s" or "i" loses that letter even when it
// then falls back to text ("b" goes out empty), so it is refused too.
bool DnsmasqReadsAsText(std::string_view value) {
    bool isDec = true, isHex = true, isAddr = true, foundDigit = false;
    int hexGroups = 1;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ',') {
            isDec = isHex = false;
        } else if (c == ':') {
            ++hexGroups;
            isDec = isAddr = false;
        } else if (c == '/') {
            isDec = isHex = false;
            if (i == 0) isAddr = false;
        } else if (c == '.' || c == ' ') {
            isDec = isHex = false;
        } else if (c == '-') {
            isHex = isAddr = false;
        } else if (c < '0' || c > '9') {
            isAddr = false;
            if (i + 1 == value.size() && isDec && (c == 'b' || c == 's' || c == 'i')) return false;
            isDec = false;
            if (!std::isxdigit(static_cast<unsigned char>(c))) isHex = false;
        } else {
            foundDigit = true;
        }
    }
    if (!foundDigit) isDec = isAddr = false;
    return !(isHex && hexGroups > 1) && !isDec && !isAddr;
}

// DHCPv4 option data is at most 255 bytes; dnsmasq refuses a longer value
// ("dhcp-option too long") and with it the whole configuration.
constexpr size_t kMaxOptionText = 255;

}  // namespace

// What dnsmasq does to an unquoted value on its way from the line to the clients: a double
// quote opens a quoted text (and one without its partner makes dnsmasq refuse the line), a
// blank before "#" starts a comment, blanks at either end are dropped, tabs and the other
// bytes below 0x20 become blanks or dnsmasq's own marker characters, and the type guess
// above turns digits, addresses and hexadecimal pairs into binary data. Commas, "#" after
// anything but a blank, DEL and bytes above 0x7f go out as they are: after the option
// number the rest of the line is one text. The empty URL goes out as an empty option.
bool IsSafeUrl(std::string_view url) {
    if (url.size() > kMaxOptionText) return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) < ' ' || c == '"') return false;
    if (!url.empty() && (url.front() == ' ' || url.back() == ' ')) return false;
    if (url.find(" #") != std::string_view::npos) return false;
    return DnsmasqReadsAsText(url);
}

bool IsBootFileName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7f || c == ',' || c == '#' || c == '"') return false;
    }
    return true;
}

bool FitsDnsmasqLines(std::string_view text) {
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        const size_t len = (end == std::string_view::npos ? text.size() : end) - start;
        if (len > kMaxDnsmasqLine) return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

bool IsWritableServerConf(const DhcpServerConf& c) {
    if (!IsTerminated(c.ifname) || !IsTerminated(c.tag) || !IsTerminated(c.domain) ||
        !IsTerminated(c.startIp) || !IsTerminated(c.endIp) || !IsTerminated(c.netmask) ||
        !IsTerminated(c.router) || !IsTerminated(c.dns1) || !IsTerminated(c.dns2))
        return false;
    // -1 is the reader's "range without a lease time" and is written back that way; any
    // other negative lease time is a range dnsmasq refuses.
    return IsSafeConfName(c.ifname) && IsSafeConfName(c.tag) && IsIpv4(c.startIp) &&
           IsIpv4(c.endIp) && IsIpv4(c.netmask) && IsIpv4OrEmpty(c.router) &&
           IsIpv4OrEmpty(c.dns1) && IsIpv4OrEmpty(c.dns2) && !HasLineBreak(c.domain) &&
           c.leaseTime >= -1 && FitsDnsmasqLines(ServerConfLines(c));
}

bool IsWritablePxeConf(const DhcpPXEServerConf& conf) {
    if (!IsWritableServerConf(conf.base)) return false;
    const std::string_view domain = FieldText(conf.base.domain);
    const std::string_view bootFile = FieldText(conf.bootFile);
    return (domain.empty() || varo::net::DhcpServer::IsDomainName(std::string(domain))) &&
           bootFile.size() < sizeof(conf.bootFile) &&
           (bootFile.empty() || IsBootFileName(bootFile)) &&
           FitsDnsmasqLines(PxeFragmentLines(conf));
}

}  // namespace varo::dhcp
