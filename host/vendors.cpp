/*
 * Turns a client's hardware address or DHCP identifier into the vendor its prefix is registered
 * to. Loading parses registry CSV files into one group of entries per prefix length, then sorts
 * each group and removes duplicates, which the binary search in the lookup depends on. Entries
 * hold left-aligned 48-bit prefixes plus an offset and length into one shared string of names. A
 * lookup first reduces the identifier to a 48-bit address, then masks it to each group's length in
 * turn.
 */
#include "vendors.h"

#include <algorithm>
#include <fstream>
#include <tuple>

namespace varo::host {
namespace {

// Both flags sit in the address's first byte, the top one of the 48-bit value: 0x02 here and 0x01
// below.
constexpr uint64_t kLocallyAdministered = 0x020000000000ULL;
constexpr uint64_t kGroupAddress = 0x010000000000ULL;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of "aa:bb:..." (':' or '-' between pairs), or empty when the text is not that.
std::vector<uint8_t> HexBytes(std::string_view text) {
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < text.size()) {
        if (i + 2 > text.size()) return {};
        const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
        if (i == text.size()) return bytes;
        if (text[i] != ':' && text[i] != '-') return {};
        ++i;
    }
    // Reached for empty text and for text ending in a separator, such as "aa:", since a complete
    // last pair returns inside the loop.
    return {};
}

// The first byte ends up most significant, so prefixes compare as plain numbers. The caller must
// supply at least six bytes.
uint64_t Mac48(const uint8_t* bytes) {
    uint64_t mac = 0;
    for (int i = 0; i < 6; ++i) mac = mac << 8 | bytes[i];
    return mac;
}

// One CSV record's fields (RFC 4180 quoting: "a, b" and "" inside quotes).
std::vector<std::string> CsvFields(const std::string& line) {
    // Starting with one field means an empty line yields a single empty field, and "a," yields
    // two.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

}  // namespace

std::optional<uint64_t> MacOfIdentifier(std::string_view identifier) {
    const std::vector<uint8_t> bytes = HexBytes(identifier);
    if (bytes.size() == 6) return Mac48(bytes.data());
    // dnsmasq's form of another hardware type than Ethernet: the type, a dash, the address.
    if (bytes.size() == 7 && identifier.size() > 2 && identifier[2] == '-')
        return Mac48(bytes.data() + 1);
    // DUID-LLT: type 1, hardware type 1 (Ethernet), 4 bytes of time, the address.
    if (bytes.size() == 14 && bytes[0] == 0 && bytes[1] == 1 && bytes[2] == 0 && bytes[3] == 1)
        return Mac48(bytes.data() + 8);
    // DUID-LL: type 3, hardware type 1, the address.
    if (bytes.size() == 10 && bytes[0] == 0 && bytes[1] == 3 && bytes[2] == 0 && bytes[3] == 1)
        return Mac48(bytes.data() + 4);
    return std::nullopt;
}

VendorIndex VendorIndex::Load(const std::string& dir) {
    VendorIndex index;
    // Both 36-bit files share a group, and the stable sort keeps load order among equal prefixes,
    // so an oui36.csv entry wins over the same one in iab.csv.
    index.AddFile(dir + "/oui36.csv", 36);
    index.AddFile(dir + "/iab.csv", 36);
    index.AddFile(dir + "/mam.csv", 28);
    index.AddFile(dir + "/oui.csv", 24);
    for (std::vector<Entry>& group : index.groups_) {
        std::stable_sort(group.begin(), group.end(),
                         [](const Entry& a, const Entry& b) { return a.prefix < b.prefix; });
        // The registries list a few assignments twice; the first of each stays.
        group.erase(
            std::unique(group.begin(), group.end(),
                        [](const Entry& a, const Entry& b) { return a.prefix == b.prefix; }),
            group.end());
    }
    return index;
}

void VendorIndex::AddFile(const std::string& path, unsigned bits) {
    // A file that cannot be opened yields no lines and so adds nothing.
    std::ifstream in(path);
    std::string line;
    // Four bits per hex digit: 36, 28 and 24 bits need 9, 7 and 6 digits.
    const size_t digits = bits / 4;
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = CsvFields(line);
        if (fields.size() < 3 || fields[1].size() != digits || fields[2].empty()) continue;
        uint64_t prefix = 0;
        bool hex = true;
        for (char c : fields[1]) {
            const int d = HexDigit(c);
            hex = hex && d >= 0;
            prefix = prefix << 4 | static_cast<uint64_t>(d < 0 ? 0 : d);
        }
        if (!hex) continue;  // the header line
        const std::string& name = fields[2];
        const size_t length = std::min<size_t>(name.size(), UINT16_MAX);
        // The shift left-aligns the prefix: 24-bit "AABBCC" is stored as 0xAABBCC000000. The
        // offset is names_.size() before the append below, so this order matters; offsets also
        // stay valid when names_ reallocates.
        groups_[GroupOf(bits)].push_back({prefix << (48 - bits),
                                          static_cast<uint32_t>(names_.size()),
                                          static_cast<uint16_t>(length)});
        names_.append(name, 0, length);
    }
}

Vendor VendorIndex::Lookup(std::string_view identifier) const {
    const std::optional<uint64_t> mac = MacOfIdentifier(identifier);
    if (!mac) return {};
    // Tested before the group bit, so an address with both bits set is reported as private.
    if (*mac & kLocallyAdministered) return {VendorKind::kPrivate, {}};
    if (*mac & kGroupAddress) return {};
    for (size_t g = 0; g < kGroupBits.size(); ++g) {
        const unsigned shift = 48 - kGroupBits[g];
        // Clears the bits below the prefix to match the stored form: at 28 bits, 0xAABBCCDDEEFF
        // becomes 0xAABBCCD00000.
        const uint64_t key = *mac >> shift << shift;
        const std::vector<Entry>& group = groups_[g];
        const auto hit = std::lower_bound(group.begin(), group.end(), key,
                                          [](const Entry& e, uint64_t k) { return e.prefix < k; });
        // lower_bound gives the first entry not below the key, which may be a different prefix,
        // hence the equality test. The first group with a match decides, so the order of
        // kGroupBits sets precedence.
        if (hit != group.end() && hit->prefix == key)
            return {VendorKind::kKnown,
                    std::string_view(names_).substr(hit->name, hit->nameLength)};
    }
    return {};
}

}  // namespace varo::host
