// Sample records of the network library's DHCP server store (varo::net::DhcpServer): one
// valid IPv4 and one valid IPv6 configuration that tests start from and change as they need.
#pragma once

#include <varo/net.h>

namespace varo::test {

// 192.168.1.100-200/24 through 192.168.1.1, DNS 8.8.8.8, a day's lease, domain home.example.
inline varo::net::DhcpServer::Conf4 SampleConf4() {
    using boost::asio::ip::make_address_v4;
    varo::net::DhcpServer::Conf4 c;
    c.enable = true;
    c.begin = make_address_v4("192.168.1.100");
    c.end = make_address_v4("192.168.1.200");
    c.prefix = 24;
    c.gateway = make_address_v4("192.168.1.1");
    c.dns1 = make_address_v4("8.8.8.8");
    c.dns2 = make_address_v4("0.0.0.0");
    c.lease = 86400;
    c.domain = "home.example";
    c.use_host_dns = false;
    return c;
}

// Prefix fd00:1:2:3::/64 with the range ::100-::1ff, gateway fe80::1 (no scope), DNS
// 2001:db8::53, lifetimes of an hour (preferred) and two (valid).
inline varo::net::DhcpServer::Conf6 SampleConf6(varo::net::DhcpServer::Conf6::Type type) {
    using boost::asio::ip::make_address_v6;
    varo::net::DhcpServer::Conf6 c;
    c.enable = true;
    c.type = type;
    c.prefix = make_address_v6("fd00:1:2:3::");
    c.begin = make_address_v6("fd00:1:2:3::100");
    c.end = make_address_v6("fd00:1:2:3::1ff");
    c.prefer_life_time = 3600;
    c.valid_life_time = 7200;
    c.gateway = make_address_v6("fe80::1");
    c.dns1 = make_address_v6("2001:db8::53");
    c.dns2 = make_address_v6("::");
    c.use_host_dns = false;
    return c;
}

}  // namespace varo::test
