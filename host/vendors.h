// Manufacturer names by MAC address, from the IEEE registries that Debian's ieee-data package
// installs (/usr/share/ieee-data): MA-L (24-bit prefixes, oui.csv), MA-M (28 bits, mam.csv),
// MA-S and IAB (36 bits, oui36.csv, iab.csv). The files are read once, into sorted arrays that
// a lookup searches longest prefix first, so a block carved out of a large assignment names
// its own holder. A locally administered address (the bit that randomised Wi-Fi addresses set)
// belongs to no manufacturer: it is reported as private instead of given a wrong vendor.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo::host {

inline constexpr char kIeeeDataDir[] = "/usr/share/ieee-data";

// The MAC address a lease identifier names: an IPv4 lease's "aa:bb:cc:dd:ee:ff", the 48-bit
// address of another hardware type as dnsmasq writes it ("06-aa:bb:cc:dd:ee:ff", type 6), or
// the link-layer address inside a DHCPv6 DUID of type 1 (link-layer plus time) or 3
// (link-layer) with Ethernet hardware; none for other texts.
[[nodiscard]] std::optional<uint64_t> MacOfIdentifier(std::string_view identifier);

enum class VendorKind { kUnknown, kKnown, kPrivate };

struct Vendor {
    VendorKind kind = VendorKind::kUnknown;
    std::string_view name;  // the registry's organisation name, for kKnown; lives with the index
};

class VendorIndex {
public:
    // Reads the registry files of `dir`; missing files leave their blocks unknown.
    static VendorIndex Load(const std::string& dir = kIeeeDataDir);

    [[nodiscard]] Vendor Lookup(std::string_view identifier) const;
    [[nodiscard]] size_t size() const {
        return groups_[0].size() + groups_[1].size() + groups_[2].size();
    }

private:
    struct Entry {
        uint64_t prefix;  // the assignment's bits, left in place within 48 bits
        uint32_t name;    // offset of the name in names_
        uint16_t nameLength;
    };
    static_assert(sizeof(Entry) == 16, "one registry entry: 16 bytes, 46,000 of them");
    // Prefix lengths, longest first: the order of the lookup.
    static constexpr std::array<unsigned, 3> kGroupBits{36, 28, 24};
    static constexpr size_t GroupOf(unsigned bits) { return bits == 36 ? 0 : bits == 28 ? 1 : 2; }
    void AddFile(const std::string& path, unsigned bits);

    std::array<std::vector<Entry>, 3> groups_;  // each sorted by prefix
    std::string names_;
};

}  // namespace varo::host
