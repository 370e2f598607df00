// The DHCP library that libwebapi-DHCPServer exports to other programs of the system:
// writers and readers of per-interface dnsmasq fragments, network-boot and placeholder
// fragments, the static-host file, the lease log's refresh and pruning, and service
// control. Plain functions keep C linkage; the classes and the two pruning helpers that
// take C++ types are exported under their C++ names.
//
// Results: fragment readers and writers 1 success / 0 failure; lease functions 0 success /
// negative failure; tests 0 "yes" / -1 "no". Every failure is logged by the function.
#pragma once

#include <stddef.h>
#include <time.h>

#define VARO_EXPORT __attribute__((visibility("default")))

// One fragment's settings, exchanged with other programs: the layout is an interface.
struct DhcpServerConf {
    int enable;     // 1 when the flag file says "yes"; set by the reader only
    int reserved1;  // not used; the reader clears it
    int leaseTime;  // fifth field of the range; -1 when absent
    char startIp[20];
    char endIp[20];
    char ifname[16];
    char domain[4096];
    char dns1[20];
    char dns2[20];
    char netmask[20];
    char router[20];
    char reserved2[4096];  // not used; the reader clears it
    char tag[20];
};
static_assert(sizeof(DhcpServerConf) == 8360);
static_assert(offsetof(DhcpServerConf, enable) == 0);
static_assert(offsetof(DhcpServerConf, reserved1) == 4);
static_assert(offsetof(DhcpServerConf, leaseTime) == 8);
static_assert(offsetof(DhcpServerConf, startIp) == 12);
static_assert(offsetof(DhcpServerConf, endIp) == 32);
static_assert(offsetof(DhcpServerConf, ifname) == 52);
static_assert(offsetof(DhcpServerConf, domain) == 68);
static_assert(offsetof(DhcpServerConf, dns1) == 4164);
static_assert(offsetof(DhcpServerConf, dns2) == 4184);
static_assert(offsetof(DhcpServerConf, netmask) == 4204);
static_assert(offsetof(DhcpServerConf, router) == 4224);
static_assert(offsetof(DhcpServerConf, reserved2) == 4244);
static_assert(offsetof(DhcpServerConf, tag) == 8340);

// A network-boot fragment: a complete DhcpServerConf followed by the boot file.
struct DhcpPXEServerConf {
    DhcpServerConf base;
    char bootFile[4096];  // empty means none
};
static_assert(sizeof(DhcpPXEServerConf) == 12456);
static_assert(offsetof(DhcpPXEServerConf, base) == 0);
static_assert(offsetof(DhcpPXEServerConf, bootFile) == 8360);

extern "C" {

// ---- static-host file ------------------------------------------------------------------
VARO_EXPORT int writeStaticConf(const char* identifier, const char* ip, const char* hostname,
                                const char* format);
VARO_EXPORT int readStaticConf(char* identifier, char* ip, char* hostname, const char* line);

// ---- lease log -------------------------------------------------------------------------
VARO_EXPORT int VARODHCPUpdateLease(void);
VARO_EXPORT int readClientList(char* identifier, char* ip, char* hostname, char* expireTime,
                               char* ifname, const char* record);
VARO_EXPORT int getExpireTime(char* szExpireTime, time_t expiry, const char* szMac,
                              const char* szIP);
VARO_EXPORT int VARODHCPRemoveExpiredLease(void);

// ---- per-interface fragments -----------------------------------------------------------
VARO_EXPORT int VARODHCPSetDhcpServerConfigFiles(const DhcpServerConf* conf, int enable);
VARO_EXPORT int VARODHCPGetDhcpServerConf(const char* tag, const char* ifname,
                                          DhcpServerConf* conf);
VARO_EXPORT int isIfTagEnable(const char* ifname, const char* tag);
VARO_EXPORT int isSameApSubnet(const char* ip, const char* netmask);

// ---- network boot ----------------------------------------------------------------------
VARO_EXPORT int VARONetSetDhcpPXEServerConfigFiles(const DhcpPXEServerConf* conf, int enable);
VARO_EXPORT int VARONetGetDhcpPXEServerConf(const char* tag, const char* ifname,
                                            DhcpPXEServerConf* conf);

// ---- placeholders ----------------------------------------------------------------------
VARO_EXPORT int VARODHCPDecideDisableDNS(void);
VARO_EXPORT int VARODHCPGenFakeStaticFile(void);

// ---- service control -------------------------------------------------------------------
VARO_EXPORT int restartDHCPServer(void);
VARO_EXPORT int disableDHCPServer(const char* ifname);
VARO_EXPORT int isDHCPDActivate(const char* ifname);
VARO_EXPORT int removeUnusedConf(const char* ifname, int first);
VARO_EXPORT int removeUnusedInfo(const char* ifname, int first);

}  // extern "C"

#include <set>
#include <string>
#include <vector>

// ---- lease pruning helpers with C++ parameter types ------------------------------------
VARO_EXPORT int DHCPRemoveLeaseByMacs(const std::set<std::string>& identifiers,
                                      const char* family);
VARO_EXPORT int DHCPExtractLeaseRecord(char* szMac, char* szIP, char* hostname,
                                       char* szExpireTime, char* ifname, const char* record);

namespace varo::dhcp {

// One reservation: a client (MAC address or DHCPv6 client identifier) bound to an address.
class VARO_EXPORT StaticFileRecord {
public:
    StaticFileRecord(std::string identifier, std::string ip, std::string hostname);
    bool isIpV4() const;

    std::string identifier;
    std::string ip;
    std::string hostname;
};

// Loads and saves the whole static-host file "/etc/dhcpd/dhcpdStatic.ori".
class VARO_EXPORT StaticFileManager {
public:
    static bool Exist();
    static bool Load(std::vector<StaticFileRecord>& records);
    static bool Save(const std::vector<StaticFileRecord>& records);
};

// Reservations the system itself owns; none in this system.
VARO_EXPORT bool IsSystemReservedMac(const std::string& identifier);

}  // namespace varo::dhcp
