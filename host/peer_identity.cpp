// The peer's identity from the kernel (see peer_identity.h). A sock_diag lookup is one
// request and one answer on a netlink socket of its own, made only for peers of this
// machine, so a remote client costs nothing.
#include "peer_identity.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <varo/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varo::host {
namespace {

// The TCP socket whose own end is `src` and whose other end is `dst`, looked up in `family`.
std::optional<uid_t> AskSockDiag(int family, const void* src, uint16_t sport, const void* dst,
                                 uint16_t dport, size_t addressSize) {
    const varo::core::UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = static_cast<uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = sport;
    ask.request.id.idiag_dport = dport;
    std::memcpy(ask.request.id.idiag_src, src, addressSize);
    std::memcpy(ask.request.id.idiag_dst, dst, addressSize);
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask))
        return std::nullopt;
    // The kernel handles a request to NETLINK_SOCK_DIAG within the sendto that sends it, so
    // the answer is queued when sendto returns: the accepting thread never waits here.
    alignas(nlmsghdr) char answer[1024];
    const ssize_t n = recv(fd.get(), answer, sizeof answer, MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    return static_cast<uid_t>(message->idiag_uid);
}

bool IsV4Mapped(const in6_addr& a) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

}  // namespace

std::optional<uid_t> LocalTcpPeerUid(const sockaddr_storage& peer, const sockaddr_storage& local) {
    if (peer.ss_family != local.ss_family) return std::nullopt;
    if (peer.ss_family == AF_INET) {
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        return AskSockDiag(AF_INET, &p.sin_addr, p.sin_port, &l.sin_addr, l.sin_port,
                           sizeof p.sin_addr);
    }
    if (peer.ss_family != AF_INET6) return std::nullopt;
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    // A client of an IPv6 listener on "::" that connected with an IPv4 socket.
    if (IsV4Mapped(p.sin6_addr) && IsV4Mapped(l.sin6_addr)) {
        if (auto uid = AskSockDiag(AF_INET, p.sin6_addr.s6_addr + 12, p.sin6_port,
                                   l.sin6_addr.s6_addr + 12, l.sin6_port, 4))
            return uid;
    }
    return AskSockDiag(AF_INET6, &p.sin6_addr, p.sin6_port, &l.sin6_addr, l.sin6_port,
                       sizeof p.sin6_addr);
}

std::optional<UnixPeer> UnixPeerOf(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
    UnixPeer peer;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            peer.groups = std::move(groups);
            break;
        }
        if (errno != ERANGE) break;  // an older kernel: the primary group only
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
    return peer;
}

bool UnixPeerMayEnter(const UnixPeer& peer, gid_t gid) {
    if (peer.uid == 0 || peer.uid == geteuid() || peer.gid == gid) return true;
    return std::find(peer.groups.begin(), peer.groups.end(), gid) != peer.groups.end();
}

}  // namespace varo::host
