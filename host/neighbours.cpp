/*
 * Takes a snapshot of the kernel's neighbour entries over netlink and answers lookups by interface
 * and address from it. Read requests one dump, turns each IPv4 or IPv6 entry into a presence, a
 * MAC and a confirmation age, and stores it through Add; Find then searches the stored entries
 * without asking the kernel again. A failure on the socket ends the reading with whatever was
 * gathered so far, so callers cannot tell a failed read from a missing entry.
 */
#include "neighbours.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "varo/core.h"

namespace varo::host {
namespace {

std::string Key(std::string_view ifname, std::string_view address) {
    std::string key(ifname);
    key += ' ';
    key += address;
    return key;
}

// REACHABLE and PERMANENT entries answer now; STALE, DELAY and PROBE answered recently and
// have not been asked since; FAILED and INCOMPLETE did not answer.
Presence PresenceOf(uint16_t state) {
    // The state is a set of bits, tested from the liveliest down. NOARP entries need no address
    // resolution and count as online; a state with no bits set falls through to offline.
    if (state & (NUD_REACHABLE | NUD_PERMANENT | NUD_NOARP)) return Presence::kOnline;
    if (state & (NUD_STALE | NUD_DELAY | NUD_PROBE)) return Presence::kIdle;
    return Presence::kOffline;
}

}  // namespace

const char* PresenceName(Presence presence) {
    switch (presence) {
        case Presence::kOnline:
            return "online";
        case Presence::kIdle:
            return "idle";
        case Presence::kOffline:
            break;
    }
    return "offline";
}

void NeighbourTable::Add(std::string_view ifname, std::string_view address, Neighbour neighbour) {
    // try_emplace leaves an existing entry untouched. The comparison below takes the smaller enum
    // value as the livelier, so the order of Presence's enumerators matters.
    auto [at, inserted] = entries_.try_emplace(Key(ifname, address), neighbour);
    // An address can have one entry per interface only; keep the livelier of two reports.
    if (!inserted && static_cast<int>(neighbour.presence) < static_cast<int>(at->second.presence))
        at->second = neighbour;
}

// The address is compared as text, so it must be spelled as inet_ntop writes it: fe80::1 is found,
// FE80::1 is not.
Neighbour NeighbourTable::Find(std::string_view ifname, std::string_view address) const {
    const auto at = entries_.find(Key(ifname, address));
    return at == entries_.end() ? Neighbour{} : at->second;
}

NeighbourTable NeighbourTable::Read() {
    NeighbourTable table;
    varo::core::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return table;
    struct {
        nlmsghdr header;
        ndmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // AF_UNSPEC asks for every family at once, which is why other families are filtered out of the
    // replies.
    request.message.ndm_family = AF_UNSPEC;
    if (send(fd.get(), &request, request.header.nlmsg_len, 0) < 0) return table;

    // The kernel reports confirmation ages in USER_HZ ticks.
    const long ticks = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    std::map<int, std::string> names;  // interface index -> name, looked up once each
    std::vector<char> buffer(1 << 16);
    // A dump can span many datagrams, each holding several messages, so receiving goes on until
    // the kernel's DONE or ERROR message.
    for (;;) {
        const ssize_t got = recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (got <= 0) return table;
        size_t left = static_cast<size_t>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return table;
            if (h->nlmsg_type != RTM_NEWNEIGH) continue;
            const auto* message = static_cast<const ndmsg*>(NLMSG_DATA(h));
            if (message->ndm_family != AF_INET && message->ndm_family != AF_INET6) continue;
            Neighbour neighbour;
            neighbour.presence = PresenceOf(message->ndm_state);
            char address[INET6_ADDRSTRLEN] = "";
            int length = static_cast<int>(RTM_PAYLOAD(h));
            for (auto* a = reinterpret_cast<rtattr*>(RTM_RTA(message)); RTA_OK(a, length);
                 a = RTA_NEXT(a, length)) {
                if (a->rta_type == NDA_DST) {
                    inet_ntop(message->ndm_family, RTA_DATA(a), address, sizeof address);
                } else if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) {
                    const auto* bytes = static_cast<const uint8_t*>(RTA_DATA(a));
                    // The first byte ends up highest: 0a:00:00:00:00:01 becomes 0x0a0000000001.
                    for (int i = 0; i < 6; ++i) neighbour.mac = neighbour.mac << 8 | bytes[i];
                } else if (a->rta_type == NDA_CACHEINFO &&
                           RTA_PAYLOAD(a) >= sizeof(nda_cacheinfo)) {
                    nda_cacheinfo info;
                    // Copied out because attribute data is aligned to 4 bytes only.
                    std::memcpy(&info, RTA_DATA(a), sizeof info);
                    // The division drops part seconds: 250 ticks at 100 per second give 2.
                    neighbour.confirmedAgo = static_cast<uint32_t>(info.ndm_confirmed / ticks);
                }
            }
            // Without a destination address there is nothing to key the entry by.
            if (!*address) continue;
            auto name = names.find(message->ndm_ifindex);
            if (name == names.end()) {
                char ifname[IF_NAMESIZE] = "";
                // The interface may have vanished since the dump; its entry is then skipped.
                if (!if_indextoname(static_cast<unsigned>(message->ndm_ifindex), ifname)) continue;
                name = names.emplace(message->ndm_ifindex, ifname).first;
            }
            table.Add(name->second, address, neighbour);
        }
    }
}

}  // namespace varo::host
