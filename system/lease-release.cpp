// lease-release: asks the dnsmasq running on this host to release leases, as a client that
// gives up its lease would, so that dnsmasq drops each from memory and from its lease file
// itself, and runs its script's "del" for it: a device removal without a restart.
//
//   lease-release --pid PID [--wait-ms MS] REQUESTS LEASEFILE
//
// PID is the running dnsmasq (its main process), LEASEFILE its lease file.
// REQUESTS holds one lease a line, as the device removal writes them (PlanReleases in
// dhcp/client_list.h):
//   4 <interface> <address> <MAC> <client id or *>
//   6 <interface> <address> <client DUID> <IAID> <server DUID>
// with the texts of dnsmasq's lease file (a MAC may carry its hardware type, "06-aa:bb:...";
// an IAID "T<n>" is a temporary address), and after them the removal that wrote the line
// ("owner=...", dhcp/release_requests.h), which is not read here. An interface "-" (the lease log has no record
// of the lease yet) is the interface with an address in the lease's subnet.
//   IPv4: a DHCPRELEASE (ciaddr the lease's address, chaddr its MAC, option 54 this host's
//   address on the interface in the lease's subnet, option 61 the client id when the lease
//   has one) sent through the interface to that address, port 67: dnsmasq takes it as come
//   in on the interface and finds the lease by client id or MAC.
//   IPv6: a RELEASE (client and server DUID, the IA_NA or IA_TA of the IAID with the
//   address, lifetimes 0) from this host's address in the lease's prefix, given a
//   neighbour entry for the run (see OwnNeighbour), to ff02::1:2, port 547, through the
//   interface.
// One process sends every release, so a removal of many devices costs one start, not one
// per lease. They go out 64 at a time, each group once dnsmasq is back in its poll (so it
// has read every packet before; a larger burst would overflow its socket's receive
// buffer). Then it waits, up to MS milliseconds (default 3000), until LEASEFILE, which
// dnsmasq rewrites in place (truncate, write, fsync) after each change, holds none of the
// addresses. A read of the file counts only when dnsmasq sat in its poll, without a single
// context switch, from before the read to after it: dnsmasq writes the file only between
// two polls, so such a read never meets a rewrite half-way (a truncated file would look
// like one without the leases).
//
// Exit status: 0 every lease gone from the file; 1 some lease still there or not sent (each
// named on standard error with the reason); 2 usage, or REQUESTS unreadable. Nothing is
// written to standard output.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dnsmasq_quiet_read.h"
#include "varo/core.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kServerPort4 = 67;
constexpr uint16_t kServerPort6 = 547;
constexpr size_t kBootpMinimum = 300;  // the smallest BOOTP message servers must take
constexpr size_t kBurst = 64;
constexpr std::chrono::milliseconds kPollPause{1};

void Complain(const std::string& text) { fprintf(stderr, "lease-release: %s\n", text.c_str()); }

struct Request {
    int family = 0;
    std::string ifname, address, identifier, clientId, iaid, serverDuid;
    std::string line;  // as read, for messages
};

// "aa:bb:0c" -> bytes; false on anything else (an empty text is no bytes).
bool HexBytes(const std::string& text, Bytes& out) {
    out.clear();
    if (text.empty()) return true;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ':');) {
        if (part.empty() || part.size() > 2) return false;
        char* end = nullptr;
        const unsigned long v = strtoul(part.c_str(), &end, 16);
        if (*end != '\0') return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return !out.empty();
}

void Put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
    Put16(b, v >> 16);
    Put16(b, v & 0xffff);
}
void PutOption6(Bytes& b, unsigned code, const Bytes& value) {
    Put16(b, code);
    Put16(b, static_cast<unsigned>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
}

uint32_t RandomXid() {
    uint32_t xid = 0;
    if (getrandom(&xid, sizeof xid, 0) != sizeof xid) xid = static_cast<uint32_t>(getpid());
    return xid;
}

// This host's IPv4 address on `ifname` in the subnet of `lease`, else its first one there.
bool ServerAddress4(const std::string& ifname, in_addr lease, in_addr& server) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false, inSubnet = false;
    for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || ifname != a->ifa_name)
            continue;
        const in_addr addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
        const in_addr mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr;
        const bool same = ((addr.s_addr ^ lease.s_addr) & mask.s_addr) == 0;
        if (!found || (same && !inSubnet)) server = addr;
        found = true;
        inSubnet = inSubnet || same;
    }
    freeifaddrs(list);
    return found;
}

// The interface of this host with an address in the subnet of `address` (IPv4 or IPv6
// text), for a lease the lease log has no record of yet (its "add" still queued in
// dnsmasq); "" when no interface has one.
std::string InterfaceOf(const std::string& address) {
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
    if (!isV4 && inet_pton(AF_INET6, address.c_str(), &v6) != 1) return "";
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (struct ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
        if (isV4 && a->ifa_addr->sa_family == AF_INET) {
            const in_addr addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
            const in_addr mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr;
            if (mask.s_addr != 0 && ((addr.s_addr ^ v4.s_addr) & mask.s_addr) == 0)
                found = a->ifa_name;
        } else if (!isV4 && a->ifa_addr->sa_family == AF_INET6) {
            const uint8_t* addr = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr;
            const uint8_t* mask =
                reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr;
            bool same = mask[0] != 0;
            for (int i = 0; i < 16 && same; ++i) same = ((addr[i] ^ v6.s6_addr[i]) & mask[i]) == 0;
            if (same) found = a->ifa_name;
        }
    }
    freeifaddrs(list);
    return found;
}

// A datagram socket of `family` that sends through `ifname` only.
varo::core::UniqueFd InterfaceSocket(int family, const std::string& ifname, std::string& why) {
    varo::core::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        why = std::string("no socket: ") + strerror(errno);
        return fd;
    }
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                     static_cast<socklen_t>(ifname.size())) != 0) {
        why = "cannot send through " + ifname + ": " + strerror(errno);
        return varo::core::UniqueFd();
    }
    return fd;
}

bool Send(int fd, const Bytes& packet, const sockaddr* to, socklen_t toLen, std::string& why) {
    if (::sendto(fd, packet.data(), packet.size(), 0, to, toLen) ==
        static_cast<ssize_t>(packet.size()))
        return true;
    why = std::string("cannot send: ") + strerror(errno);
    return false;
}

bool Release4(const Request& r, std::string& why) {
    in_addr lease{};
    if (inet_pton(AF_INET, r.address.c_str(), &lease) != 1)
        return why = "not an IPv4 address", false;
    // "<type>-<hex>" for other hardware than Ethernet, as dnsmasq writes it.
    unsigned htype = 1;
    std::string mac = r.identifier;
    if (const size_t dash = mac.find('-'); dash != std::string::npos) {
        htype = static_cast<unsigned>(strtoul(mac.substr(0, dash).c_str(), nullptr, 16));
        mac = mac.substr(dash + 1);
    }
    Bytes chaddr, clientId;
    if (!HexBytes(mac, chaddr) || chaddr.size() > 16) return why = "not a hardware address", false;
    if (r.clientId != "*" && !HexBytes(r.clientId, clientId)) return why = "not a client id", false;
    in_addr server{};
    if (!ServerAddress4(r.ifname, lease, server))
        return why = "no IPv4 address on " + r.ifname, false;

    Bytes p(236, 0);
    p[0] = 1;  // BOOTREQUEST
    p[1] = static_cast<uint8_t>(htype);
    p[2] = static_cast<uint8_t>(chaddr.size());
    const uint32_t xid = RandomXid();
    memcpy(&p[4], &xid, 4);
    memcpy(&p[12], &lease, 4);  // ciaddr
    memcpy(&p[28], chaddr.data(), chaddr.size());
    for (uint8_t c : {99, 130, 83, 99}) p.push_back(c);  // the options' magic cookie
    for (uint8_t c : {53, 1, 7}) p.push_back(c);         // DHCPRELEASE
    p.insert(p.end(), {54, 4});
    const auto* s = reinterpret_cast<const uint8_t*>(&server);
    p.insert(p.end(), s, s + 4);
    if (!clientId.empty()) {
        if (clientId.size() > 255) return why = "client id too long", false;
        p.push_back(61);
        p.push_back(static_cast<uint8_t>(clientId.size()));
        p.insert(p.end(), clientId.begin(), clientId.end());
    }
    p.push_back(255);
    if (p.size() < kBootpMinimum) p.resize(kBootpMinimum, 0);

    const varo::core::UniqueFd fd = InterfaceSocket(AF_INET, r.ifname, why);
    if (!fd) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kServerPort4);
    to.sin_addr = server;
    return Send(fd.get(), p, reinterpret_cast<sockaddr*>(&to), sizeof to, why);
}

// This host's IPv6 address on `ifname` that is not link-local, the one in the prefix of
// `lease` when there is one (the first 64 bits alike).
bool SourceAddress6(const std::string& ifname, const in6_addr& lease, in6_addr& source) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false, inPrefix = false;
    for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6 || ifname != a->ifa_name)
            continue;
        const in6_addr addr = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&addr)) continue;
        const bool same = memcmp(addr.s6_addr, lease.s6_addr, 8) == 0;
        if (!found || (same && !inPrefix)) source = addr;
        found = true;
        inPrefix = inPrefix || same;
    }
    freeifaddrs(list);
    return found;
}

// A neighbour entry (NUD_PERMANENT) for one of this host's own IPv6 addresses on an
// interface, pointing at the interface's own hardware address, set for the life of the
// object and removed again. It is set with NLM_F_REPLACE, not added with exclusive create:
// a host holds no entry of its own for its own address, so one that is there was left by a
// run killed before its end, and this run takes it over and removes it. dnsmasq looks up the
// hardware address of every client message's sender in the neighbour table; a host never holds an
// entry for its own address, so without one dnsmasq asks, waits 100 ms, and asks again,
// five times over, for each release. An entry for a local address changes nothing else:
// packets to it never leave by the neighbour table.
class OwnNeighbour {
public:
    OwnNeighbour(const std::string& ifname, const in6_addr& address)
        : ifindex_(static_cast<int>(if_nametoindex(ifname.c_str()))), address_(address) {
        varo::core::UniqueFd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        struct ifreq ifr {};
        if (!probe || ifname.size() >= sizeof ifr.ifr_name || ifindex_ == 0) return;
        memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
        if (::ioctl(probe.get(), SIOCGIFHWADDR, &ifr) != 0) return;
        memcpy(mac_, ifr.ifr_hwaddr.sa_data, sizeof mac_);
        added_ = Change(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE);
    }
    ~OwnNeighbour() {
        if (added_) static_cast<void>(Change(RTM_DELNEIGH, 0));
    }
    OwnNeighbour(const OwnNeighbour&) = delete;
    OwnNeighbour& operator=(const OwnNeighbour&) = delete;

private:
    // One neighbour request to the kernel; true when it acknowledged it.
    bool Change(uint16_t type, uint16_t flags) const {
        varo::core::UniqueFd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!nl) return false;
        struct {
            nlmsghdr header;
            ndmsg neighbour;
            char attributes[64];
        } request{};
        request.header.nlmsg_type = type;
        request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
        request.neighbour.ndm_family = AF_INET6;
        request.neighbour.ndm_ifindex = ifindex_;
        request.neighbour.ndm_state = NUD_PERMANENT;
        const auto attribute = [&](uint16_t kind, const void* data, size_t size) {
            auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                NLMSG_ALIGN(request.header.nlmsg_len));
            a->rta_type = kind;
            a->rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
            memcpy(RTA_DATA(a), data, size);
            request.header.nlmsg_len =
                NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(a->rta_len);
        };
        attribute(NDA_DST, &address_, sizeof address_);
        if (type == RTM_NEWNEIGH) attribute(NDA_LLADDR, mac_, sizeof mac_);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(nl.get(), &request, request.header.nlmsg_len, 0,
                     reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return false;
        char answer[512];
        const ssize_t n = ::recv(nl.get(), answer, sizeof answer, 0);
        const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
        if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) ||
            reply->nlmsg_type != NLMSG_ERROR)
            return false;
        return static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error == 0;
    }

    int ifindex_;
    in6_addr address_;
    uint8_t mac_[6] = {};
    bool added_ = false;
};

// The neighbour entries the IPv6 releases of one run need, by interface and address.
using OwnNeighbours = std::map<std::string, std::unique_ptr<OwnNeighbour>>;

bool Release6(const Request& r, OwnNeighbours& neighbours, std::string& why) {
    in6_addr lease{};
    if (inet_pton(AF_INET6, r.address.c_str(), &lease) != 1)
        return why = "not an IPv6 address", false;
    Bytes client, server;
    if (!HexBytes(r.identifier, client) || client.empty()) return why = "not a client DUID", false;
    if (!HexBytes(r.serverDuid, server) || server.empty()) return why = "not a server DUID", false;
    const bool temporary = !r.iaid.empty() && r.iaid[0] == 'T';
    const std::string iaidText = temporary ? r.iaid.substr(1) : r.iaid;
    char* end = nullptr;
    errno = 0;
    const unsigned long iaid = strtoul(iaidText.c_str(), &end, 10);
    if (iaidText.empty() || *end != '\0' || errno != 0 || iaid > UINT32_MAX)
        return why = "not an IAID", false;
    const unsigned ifindex = if_nametoindex(r.ifname.c_str());
    if (ifindex == 0) return why = "no interface " + r.ifname, false;

    Bytes address(reinterpret_cast<const uint8_t*>(&lease),
                  reinterpret_cast<const uint8_t*>(&lease) + 16);
    Put32(address, 0);  // preferred lifetime
    Put32(address, 0);  // valid lifetime
    Bytes ia;
    Put32(ia, static_cast<uint32_t>(iaid));
    if (!temporary) {
        Put32(ia, 0);  // T1
        Put32(ia, 0);  // T2
    }
    PutOption6(ia, 5, address);  // IAADDR
    Bytes p;
    p.push_back(8);  // RELEASE
    const uint32_t xid = RandomXid();
    for (int shift : {16, 8, 0}) p.push_back(static_cast<uint8_t>(xid >> shift));
    PutOption6(p, 1, client);              // CLIENTID
    PutOption6(p, 2, server);              // SERVERID
    PutOption6(p, 8, Bytes{0, 0});         // ELAPSED_TIME
    PutOption6(p, temporary ? 4 : 3, ia);  // IA_TA or IA_NA
    // From this host's address in the lease's prefix, with a neighbour entry for it (see
    // OwnNeighbour). (Sent as a relay agent would forward it, with the client's
    // link-layer address, dnsmasq needs no lookup, but its reply goes to port 547 of this
    // host, its own socket, and costs it the lookup there.)
    in6_addr source{};
    if (!SourceAddress6(r.ifname, lease, source))
        return why = "no IPv6 address beside the link-local one on " + r.ifname, false;
    char sourceText[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &source, sourceText, sizeof sourceText);
    auto& neighbour = neighbours[r.ifname + ' ' + sourceText];
    if (!neighbour) neighbour = std::make_unique<OwnNeighbour>(r.ifname, source);

    const varo::core::UniqueFd fd = InterfaceSocket(AF_INET6, r.ifname, why);
    if (!fd) return false;
    const int index = static_cast<int>(ifindex);
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0)
        return why = std::string("cannot send multicast: ") + strerror(errno), false;
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    from.sin6_addr = source;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return why = std::string("cannot send from its address: ") + strerror(errno), false;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kServerPort6);
    inet_pton(AF_INET6, "ff02::1:2", &to.sin6_addr);  // every DHCPv6 server and relay
    to.sin6_scope_id = ifindex;
    return Send(fd.get(), p, reinterpret_cast<sockaddr*>(&to), sizeof to, why);
}

bool ParseRequest(const std::string& line, Request& r) {
    std::istringstream in(line);
    std::string family;
    r.line = line;
    if (!(in >> family >> r.ifname >> r.address >> r.identifier)) return false;
    if (family == "4") {
        r.family = 4;
        return static_cast<bool>(in >> r.clientId);
    }
    if (family == "6") {
        r.family = 6;
        return static_cast<bool>(in >> r.iaid >> r.serverDuid);
    }
    return false;
}

// Waits (up to `deadline`) until dnsmasq sleeps in its poll.
bool WaitForPoll(pid_t pid, Clock::time_point deadline) {
    while (!varo::dhcp::ActivityOf(pid).polling) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollPause);
    }
    return true;
}

// Waits until `leaseFile` holds none of `addresses` (each as " <address> ", the field of a
// lease line); the ones still there at the deadline are returned.
std::vector<std::string> WaitUntilGone(pid_t pid, const std::string& leaseFile,
                                       std::vector<std::string> addresses,
                                       Clock::time_point deadline) {
    std::string content;
    while (!addresses.empty()) {
        if (varo::dhcp::QuietRead(pid, leaseFile, content)) {
            std::vector<std::string> held;
            for (const std::string& a : addresses)
                if (content.find(' ' + a + ' ') != std::string::npos) held.push_back(a);
            addresses.swap(held);
            if (addresses.empty()) break;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPollPause);
    }
    return addresses;
}

int Usage() {
    fprintf(stderr, "usage: lease-release --pid PID [--wait-ms MS] REQUESTS LEASEFILE\n");
    return 2;
}

// A decimal option value within [0, max].
bool Number(const char* text, long max, long& out) {
    char* end = nullptr;
    errno = 0;
    out = strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && errno == 0 && out >= 0 && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
    long waitMs = 3000, pid = 0;
    int arg = 1;
    for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
        const bool known =
            (strcmp(argv[arg], "--wait-ms") == 0 && Number(argv[arg + 1], 600000, waitMs)) ||
            (strcmp(argv[arg], "--pid") == 0 && Number(argv[arg + 1], INT32_MAX, pid));
        if (!known) return Usage();
    }
    if (argc - arg != 2 || pid <= 0) return Usage();
    // The paths are the real ones: whoever runs this has mapped them.
    unsetenv("VARO_SYSROOT");
    std::ifstream file(argv[arg]);
    if (!file) {
        Complain(std::string("cannot read ") + argv[arg]);
        return 2;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        if (!line.empty()) lines.push_back(line);
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    int status = 0;
    std::vector<std::string> sent;
    OwnNeighbours neighbours;  // kept until dnsmasq has taken every release
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i % kBurst == 0 && i > 0)
            static_cast<void>(WaitForPoll(static_cast<pid_t>(pid), deadline));
        Request r;
        std::string why = "not a release request";
        const bool parsed = ParseRequest(lines[i], r);
        if (parsed && r.ifname == "-") r.ifname = InterfaceOf(r.address);
        if (parsed && r.ifname.empty()) {
            why = "no interface known for it (none in the lease log, none in its subnet)";
        } else if (parsed && (r.family == 4 ? Release4(r, why) : Release6(r, neighbours, why))) {
            sent.push_back(r.address);
            continue;
        }
        Complain("not released: " + lines[i] + ": " + why);
        status = 1;
    }
    for (const std::string& address :
         WaitUntilGone(static_cast<pid_t>(pid), argv[arg + 1], sent, deadline)) {
        Complain("dnsmasq still holds the lease of " + address + " after " +
                 std::to_string(waitMs) + " ms");
        status = 1;
    }
    return status;
}
