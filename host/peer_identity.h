// Who is at the other end of a connection of `serve`, as the kernel tells it: the user id
// that owns a local TCP peer's socket (NETLINK_SOCK_DIAG), and the credentials of a Unix
// socket's peer (SO_PEERCRED, SO_PEERGROUPS). The engine's limits count a local account as
// a client of its own by them, and a Unix socket's peer is let in by them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <vector>

namespace varo::host {

// The user id owning the socket of a TCP connection of this machine that goes from `peer`
// to `local` (the server's end), asked of the kernel's socket diagnostics by the 4-tuple;
// nullopt when the kernel cannot say (no such local socket, sock_diag not available).
// Both addresses are AF_INET or AF_INET6 (an IPv4-mapped IPv6 address is looked up as
// IPv4 as well).
[[nodiscard]] std::optional<uid_t> LocalTcpPeerUid(const sockaddr_storage& peer,
                                                   const sockaddr_storage& local);

// What a Unix socket's peer was when it connected.
struct UnixPeer {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;  // its supplementary groups (SO_PEERGROUPS), when known
};

// The credentials of the peer of the Unix socket `fd`; nullopt when they cannot be read.
[[nodiscard]] std::optional<UnixPeer> UnixPeerOf(int fd);

// Whether `peer` may use a Unix socket of group `gid` without a token: root, the user the
// server runs as, and members of the group (primary or supplementary).
[[nodiscard]] bool UnixPeerMayEnter(const UnixPeer& peer, gid_t gid);

}  // namespace varo::host
