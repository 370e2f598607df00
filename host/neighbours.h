// The kernel's neighbour tables (ARP for IPv4, neighbour discovery for IPv6), read with one
// netlink dump: whether a client answers on the link now, without sending it anything. The
// kernel keeps an entry REACHABLE for about half a minute after traffic confirmed it, then
// STALE until it is probed again or dropped; a client that left shows as FAILED or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace varo::host {

enum class Presence { kOnline, kIdle, kOffline };

struct Neighbour {
    Presence presence = Presence::kOffline;
    // Seconds since the kernel last confirmed the client reachable, when it says so.
    std::optional<uint32_t> confirmedAgo;
    uint64_t mac = 0;  // the link-layer address the entry holds, 0 when none
};

// Neighbours by "ifname address" (the address as inet_ntop writes it).
class NeighbourTable {
public:
    // One dump of both families of this network namespace; empty when netlink fails.
    static NeighbourTable Read();

    [[nodiscard]] Neighbour Find(std::string_view ifname, std::string_view address) const;
    [[nodiscard]] size_t size() const { return entries_.size(); }

    // For tests and for a caller that already has the entries.
    void Add(std::string_view ifname, std::string_view address, Neighbour neighbour);

private:
    std::unordered_map<std::string, Neighbour> entries_;
};

// How long ago the kernel last confirmed a client that is not offline; none for one that
// is, whatever the entry still says.
[[nodiscard]] inline std::optional<uint32_t> ConfirmedAgo(const Neighbour& n) {
    return n.presence == Presence::kOffline ? std::nullopt : n.confirmedAgo;
}

// "online", "idle" or "offline".
[[nodiscard]] const char* PresenceName(Presence presence);

}  // namespace varo::host
