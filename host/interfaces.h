// The device's network interfaces as the kernel has them now, read with one netlink dump of
// the links (RTM_GETLINK) and one of the addresses (RTM_GETADDR), as the neighbour table is
// (neighbours.h): which names a server configuration can serve, and on which networks. The
// host checks a server "set" against them (RangeRefusal) before the module stores it, so a
// range that no address of the interface can reach is refused with the network named, the
// way dnsmasq would otherwise only say "no address range available" at the first request.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varo::host {

struct InterfaceAddress {
    int family = 0;       // 4 or 6
    std::string address;  // as inet_ntop writes it
    int prefix = 0;       // its network's prefix length
};

struct NetInterface {
    std::string name;
    bool up = false;  // administratively up (IFF_UP)
    bool loopback = false;
    std::string mac;  // "aa:bb:..." for an Ethernet-like link, else empty
    std::vector<InterfaceAddress> addresses;
};

// Every interface of this network namespace, in index order; empty when netlink fails.
[[nodiscard]] std::vector<NetInterface> ReadInterfaces();

// {"interfaces":[{"name","up","loopback","mac","addresses":[{"family","address","prefix",
// "network"}]}]}: "network" is the address's network as "a.b.c.d/N" (IPv6: "x::/N").
[[nodiscard]] Json::Value InterfacesJson(const std::vector<NetInterface>& interfaces);

// The member of a server "set" that says the interface is planned (not on the device yet):
// taken out by the host before the module sees the parameters.
inline constexpr char kPlannedMember[] = "planned_interface";

// Why the server "set" `params` cannot be served on `interfaces`, or empty. Checked only for
// a switched-on IPv4 part ("ipv4" with "enable" true and a "begin" and "end"): the interface
// must exist (unless `planned`), and begin and end must lie in one IPv4 network of its
// addresses, which the reason names ("... lies outside 203.0.113.0/24, the network of eth7").
// A planned interface that does not exist yet is not checked further: it has no networks.
[[nodiscard]] std::string RangeRefusal(const std::vector<NetInterface>& interfaces,
                                       const Json::Value& params, bool planned);

}  // namespace varo::host
