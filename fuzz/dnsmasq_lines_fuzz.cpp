// Fuzzes the fragment line builders with the checks their writers apply first: whatever a
// writer accepts must reach dnsmasq as exactly the directives the builder means, one per
// line ("one line in, one directive out"). dnsmasq's reading is modelled here: pieces of
// at most 1024 bytes (so the rest of a longer line is a directive of its own), a NUL ends
// a piece's text, a "#" at the start or after a blank starts a comment, blanks at either
// end go, and an empty piece is no directive. The directive is named by its text up to
// "=" (or the whole text). Any difference aborts.
//
// Input: a selector byte (the builder), then the fields, separated by 0x1f:
//   0 per-interface record: ifname tag start end netmask router dns1 dns2 domain lease
//   1 network-boot record: the same, then the boot file
//   2 WPAD option: ifname enable(first byte odd = on) url
//   3 static-host line: identifier ip hostname form(first byte odd = IPv6)
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "dnsmasq_lines.h"
#include "static_hosts.h"
#include "validators.h"
#include "varodhcp.h"

namespace {

std::vector<std::string> Fields(std::string_view data) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t sep = data.find('\x1f', start);
        fields.emplace_back(data.substr(start, sep == std::string_view::npos ? sep : sep - start));
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    return fields;
}

std::string Field(const std::vector<std::string>& fields, size_t i) {
    return i < fields.size() ? fields[i] : std::string();
}

// Copies a field into a fixed array as a C caller might: cut to the array, and without a
// terminating NUL when it fills the array (the record checks refuse that).
template <size_t N>
void Fill(char (&dst)[N], const std::string& src) {
    memset(dst, 0, N);
    memcpy(dst, src.data(), src.size() < N ? src.size() : N);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The names of the directives dnsmasq reads from `text`.
std::vector<std::string> DnsmasqDirectives(std::string_view text) {
    constexpr size_t kPiece = 1024;  // fgets with a buffer of 1025
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t len = 0;
        while (len < kPiece && pos + len < text.size() && text[pos + len] != '\n') ++len;
        const bool endsLine = len < kPiece && pos + len < text.size();
        std::string_view piece = text.substr(pos, len);
        pos += len + (endsLine ? 1 : 0);
        piece = piece.substr(0, piece.find('\0'));
        bool white = true;
        for (size_t i = 0; i < piece.size(); ++i) {
            if (white && piece[i] == '#') {
                piece = piece.substr(0, i);
                break;
            }
            white = IsBlank(piece[i]);
        }
        while (!piece.empty() && IsBlank(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && IsBlank(piece.back())) piece.remove_suffix(1);
        if (piece.empty()) continue;
        names.emplace_back(piece.substr(0, piece.find('=')));
    }
    return names;
}

void Require(bool ok) {
    if (!ok) abort();
}

void ServerRecord(const std::vector<std::string>& f, DhcpServerConf& c) {
    memset(&c, 0, sizeof c);
    Fill(c.ifname, Field(f, 1));
    Fill(c.tag, Field(f, 2));
    Fill(c.startIp, Field(f, 3));
    Fill(c.endIp, Field(f, 4));
    Fill(c.netmask, Field(f, 5));
    Fill(c.router, Field(f, 6));
    Fill(c.dns1, Field(f, 7));
    Fill(c.dns2, Field(f, 8));
    Fill(c.domain, Field(f, 9));
    c.leaseTime = atoi(Field(f, 10).c_str());
}

std::vector<std::string> ServerDirectives(const DhcpServerConf& c) {
    std::vector<std::string> names = {"interface", "dhcp-range", "dhcp-option"};
    if (c.domain[0] != '\0') names.insert(names.end(), {"dhcp-option", "dhcp-option", "domain"});
    names.push_back("dhcp-option");
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::vector<std::string> f =
        Fields(std::string_view(reinterpret_cast<const char*>(data), size));
    switch (data[0] % 4) {
        case 0: {
            DhcpServerConf c;
            ServerRecord(f, c);
            if (!varo::dhcp::IsWritableServerConf(c)) break;
            Require(DnsmasqDirectives(varo::dhcp::ServerConfLines(c)) == ServerDirectives(c));
            break;
        }
        case 1: {
            DhcpPXEServerConf c;
            memset(&c, 0, sizeof c);
            ServerRecord(f, c.base);
            Fill(c.bootFile, Field(f, 11));
            if (!varo::dhcp::IsWritablePxeConf(c)) break;
            std::vector<std::string> names = ServerDirectives(c.base);
            if (c.bootFile[0] != '\0') names.insert(names.end(), {"dhcp-boot", "dhcp-vendorclass"});
            Require(DnsmasqDirectives(varo::dhcp::PxeFragmentLines(c)) == names);
            break;
        }
        case 2: {
            const std::string ifname = Field(f, 1);
            const bool enable = !Field(f, 2).empty() && (Field(f, 2)[0] & 1);
            const std::string url = Field(f, 3);
            if (!varo::dhcp::IsSafeConfName(ifname) || !varo::dhcp::IsSafeUrl(url)) break;
            const std::string line = varo::dhcp::WpadOptionLine(ifname, enable, url);
            // The WPAD writer refuses a line that does not fit (only a name far longer than
            // a file name allows makes one).
            if (!varo::dhcp::FitsDnsmasqLines(line)) break;
            Require(DnsmasqDirectives(line) == std::vector<std::string>{"dhcp-option"});
            break;
        }
        case 3: {
            const bool v6 = !Field(f, 4).empty() && (Field(f, 4)[0] & 1);
            std::string line;
            if (!varo::dhcp::FormatStaticLine(
                    Field(f, 1).c_str(), Field(f, 2).c_str(), Field(f, 3).c_str(),
                    v6 ? varo::dhcp::kStaticV6Format : varo::dhcp::kStaticV4Format, line))
                break;
            // The static placeholder copies the line with one line feed.
            Require(DnsmasqDirectives(varo::dhcp::StaticPlaceholderLines(line + "\n")) ==
                    (std::vector<std::string>{"interface", "dhcp-range", "dhcp-option",
                                              "dhcp-option", "dhcp-host"}));
            break;
        }
    }
    return 0;
}
