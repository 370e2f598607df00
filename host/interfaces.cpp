#include "interfaces.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "varo/core.h"

namespace varo::host {
namespace {

// Sends one dump request of `type` and hands each answer message to `each` until the kernel
// says it is done. False when the socket fails or the kernel answers with an error.
bool Dump(int fd, uint16_t type, uint32_t seq, const std::function<void(const nlmsghdr&)>& each) {
    struct {
        nlmsghdr header;
        rtgenmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.message.rtgen_family = AF_UNSPEC;
    if (send(fd, &request, request.header.nlmsg_len, 0) < 0) return false;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) return false;
        size_t left = static_cast<size_t>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            each(*h);
        }
    }
}

std::string MacText(const uint8_t* bytes) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    return text;
}

uint32_t Mask4(int prefix) { return prefix <= 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

// The host-order value of dotted IPv4 text, or false.
bool Parse4(const std::string& text, uint32_t& value) {
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    value = ntohl(a.s_addr);
    return true;
}

std::string Network(const InterfaceAddress& a) {
    unsigned char bytes[16] = {};
    const int af = a.family == 4 ? AF_INET : AF_INET6;
    if (inet_pton(af, a.address.c_str(), bytes) != 1) return {};
    const int total = a.family == 4 ? 4 : 16;
    for (int i = 0; i < total; ++i) {
        const int keep = std::min(8, std::max(0, a.prefix - 8 * i));
        bytes[i] &= static_cast<unsigned char>(0xff00u >> keep);
    }
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(af, bytes, text, sizeof text);
    return std::string(text) + "/" + std::to_string(a.prefix);
}

const Json::Value* Member(const Json::Value& object, const char* name) {
    return object.isObject() && object.isMember(name) ? &object[name] : nullptr;
}

}  // namespace

std::vector<NetInterface> ReadInterfaces() {
    std::map<int, NetInterface> byIndex;
    core::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return {};
    const bool links = Dump(fd.get(), RTM_GETLINK, 1, [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWLINK) return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
        NetInterface link;
        link.up = info->ifi_flags & IFF_UP;
        link.loopback = info->ifi_flags & IFF_LOOPBACK;
        int length = static_cast<int>(IFLA_PAYLOAD(&h));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == IFLA_IFNAME)
                link.name.assign(static_cast<const char*>(RTA_DATA(a)),
                                 strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
            else if (a->rta_type == IFLA_ADDRESS && RTA_PAYLOAD(a) == 6 &&
                     info->ifi_type == ARPHRD_ETHER)
                link.mac = MacText(static_cast<const uint8_t*>(RTA_DATA(a)));
        }
        if (!link.name.empty()) byIndex[info->ifi_index] = std::move(link);
    });
    if (!links) return {};
    const bool addresses = Dump(fd.get(), RTM_GETADDR, 2, [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWADDR) return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
        if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
        const auto link = byIndex.find(static_cast<int>(info->ifa_index));
        if (link == byIndex.end()) return;
        // IFA_LOCAL is the interface's own address on a point-to-point link, where
        // IFA_ADDRESS is the peer's; elsewhere they are the same.
        const void* local = nullptr;
        const void* address = nullptr;
        int length = static_cast<int>(IFA_PAYLOAD(&h));
        for (auto* a = IFA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
            if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
        }
        const void* own = local ? local : address;
        if (!own) return;
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(info->ifa_family, own, text, sizeof text);
        link->second.addresses.push_back(
            {info->ifa_family == AF_INET ? 4 : 6, text, info->ifa_prefixlen});
    });
    if (!addresses) return {};
    std::vector<NetInterface> out;
    out.reserve(byIndex.size());
    for (auto& [index, link] : byIndex) out.push_back(std::move(link));
    return out;
}

Json::Value InterfacesJson(const std::vector<NetInterface>& interfaces) {
    Json::Value list(Json::arrayValue);
    for (const NetInterface& link : interfaces) {
        Json::Value entry;
        entry["name"] = link.name;
        entry["up"] = link.up;
        entry["loopback"] = link.loopback;
        entry["mac"] = link.mac;
        entry["addresses"] = Json::Value(Json::arrayValue);
        for (const InterfaceAddress& a : link.addresses) {
            Json::Value address;
            address["family"] = a.family;
            address["address"] = a.address;
            address["prefix"] = a.prefix;
            address["network"] = Network(a);
            entry["addresses"].append(address);
        }
        list.append(entry);
    }
    Json::Value data;
    data["interfaces"] = list;
    return data;
}

std::string RangeRefusal(const std::vector<NetInterface>& interfaces, const Json::Value& params,
                         bool planned) {
    const Json::Value* ipv4 = Member(params, "ipv4");
    const Json::Value* ifname = Member(params, "ifname");
    if (!ipv4 || !ifname || !ifname->isString()) return {};
    const Json::Value* enable = Member(*ipv4, "enable");
    const Json::Value* begin = Member(*ipv4, "begin");
    const Json::Value* end = Member(*ipv4, "end");
    if (!enable || !enable->isBool() || !enable->asBool() || !begin || !begin->isString() || !end ||
        !end->isString())
        return {};
    uint32_t first = 0, last = 0;
    // The module refuses what is not an address, in its own words.
    if (!Parse4(begin->asString(), first) || !Parse4(end->asString(), last)) return {};

    const std::string name = ifname->asString();
    const NetInterface* link = nullptr;
    for (const NetInterface& candidate : interfaces)
        if (candidate.name == name) link = &candidate;
    if (!link) {
        if (planned) return {};
        return "the device has no interface " + name +
               "; say that it is planned to store a configuration for it";
    }
    std::string networks;
    for (const InterfaceAddress& a : link->addresses) {
        uint32_t own = 0;
        if (a.family != 4 || !Parse4(a.address, own)) continue;
        const uint32_t mask = Mask4(a.prefix);
        if ((first & mask) == (own & mask) && (last & mask) == (own & mask)) return {};
        networks += (networks.empty() ? "" : ", ") + Network(a);
    }
    const std::string range = begin->asString() + "-" + end->asString();
    if (networks.empty())
        return "the range " + range + " cannot be served on " + name +
               ": the interface has no IPv4 address";
    return "the range " + range + " lies outside " + networks + ", the IPv4 network" +
           (networks.find(',') == std::string::npos ? "" : "s") + " of " + name;
}

}  // namespace varo::host
