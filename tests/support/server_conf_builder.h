// Builds the fixed-layout fragment records of the DHCP library for tests: a plain
// description with sensible defaults, turned into a zeroed DhcpServerConf or
// DhcpPXEServerConf whose texts are copied in bounded.
#pragma once

#include <string.h>
#include <varo/core.h>

#include <string>

#include "varodhcp.h"

namespace varo::test {

struct ServerConfFields {
    std::string ifname = "eth0";
    std::string tag = "eth00";
    std::string startIp = "192.168.1.10";
    std::string endIp = "192.168.1.100";
    std::string netmask = "255.255.255.0";
    std::string router = "192.168.1.1";
    std::string dns1 = "8.8.8.8";
    std::string dns2;
    std::string domain;
    int leaseTime = 86400;
    std::string bootFile;  // PXE records only
};

inline DhcpServerConf MakeServerConf(const ServerConfFields& f) {
    DhcpServerConf conf;
    memset(&conf, 0, sizeof(conf));
    conf.leaseTime = f.leaseTime;
    core::CopyBounded(conf.ifname, sizeof(conf.ifname), f.ifname);
    core::CopyBounded(conf.tag, sizeof(conf.tag), f.tag);
    core::CopyBounded(conf.startIp, sizeof(conf.startIp), f.startIp);
    core::CopyBounded(conf.endIp, sizeof(conf.endIp), f.endIp);
    core::CopyBounded(conf.netmask, sizeof(conf.netmask), f.netmask);
    core::CopyBounded(conf.router, sizeof(conf.router), f.router);
    core::CopyBounded(conf.dns1, sizeof(conf.dns1), f.dns1);
    core::CopyBounded(conf.dns2, sizeof(conf.dns2), f.dns2);
    core::CopyBounded(conf.domain, sizeof(conf.domain), f.domain);
    return conf;
}

inline DhcpPXEServerConf MakePxeConf(const ServerConfFields& f) {
    DhcpPXEServerConf conf;
    memset(&conf, 0, sizeof(conf));
    conf.base = MakeServerConf(f);
    core::CopyBounded(conf.bootFile, sizeof(conf.bootFile), f.bootFile);
    return conf;
}

}  // namespace varo::test
