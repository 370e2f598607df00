// The DHCP library that libwebapi-DHCPServer exports to other programs of the system:
// writers and readers of per-interface dnsmasq fragments, network-boot and placeholder
// fragments, the static-host file, the lease log's refresh and pruning, and service
// control. Plain functions keep C linkage; the classes and the two pruning helpers that
// take C++ types are exported under their C++ names.
//
// Results: fragment readers and writers 1 success / 0 failure; lease functions 0 success /
// negative failure; tests 0 "yes" / -1 "no". Every failure is logged by the function.
// The contract of each function stands beside it here, and only here.
#pragma once

#include <stddef.h>
#include <time.h>
#ifndef __cplusplus
#include <assert.h>  // static_assert in C11
#endif

#include "varo/export.h"

// A result the caller must look at: an ignored one is a warning, and the project builds
// with -Werror=unused-result, so there it does not compile. [[nodiscard]] for C++; the
// GNU attribute for C, which has no standard form before C23.
#if defined(__cplusplus)
#define VARODHCP_NODISCARD [[nodiscard]]
#elif defined(__GNUC__)
#define VARODHCP_NODISCARD __attribute__((warn_unused_result))
#else
#define VARODHCP_NODISCARD
#endif

// One fragment's settings, exchanged with other programs: the layout is an interface.
typedef struct DhcpServerConf DhcpServerConf;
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
static_assert(sizeof(DhcpServerConf) == 8360, "fixed layout");
static_assert(offsetof(DhcpServerConf, enable) == 0, "fixed layout");
static_assert(offsetof(DhcpServerConf, reserved1) == 4, "fixed layout");
static_assert(offsetof(DhcpServerConf, leaseTime) == 8, "fixed layout");
static_assert(offsetof(DhcpServerConf, startIp) == 12, "fixed layout");
static_assert(offsetof(DhcpServerConf, endIp) == 32, "fixed layout");
static_assert(offsetof(DhcpServerConf, ifname) == 52, "fixed layout");
static_assert(offsetof(DhcpServerConf, domain) == 68, "fixed layout");
static_assert(offsetof(DhcpServerConf, dns1) == 4164, "fixed layout");
static_assert(offsetof(DhcpServerConf, dns2) == 4184, "fixed layout");
static_assert(offsetof(DhcpServerConf, netmask) == 4204, "fixed layout");
static_assert(offsetof(DhcpServerConf, router) == 4224, "fixed layout");
static_assert(offsetof(DhcpServerConf, reserved2) == 4244, "fixed layout");
static_assert(offsetof(DhcpServerConf, tag) == 8340, "fixed layout");

// A network-boot fragment: a complete DhcpServerConf followed by the boot file.
typedef struct DhcpPXEServerConf DhcpPXEServerConf;
struct DhcpPXEServerConf {
    DhcpServerConf base;
    char bootFile[4096];  // empty means none
};
static_assert(sizeof(DhcpPXEServerConf) == 12456, "fixed layout");
static_assert(offsetof(DhcpPXEServerConf, base) == 0, "fixed layout");
static_assert(offsetof(DhcpPXEServerConf, bootFile) == 8360, "fixed layout");

#ifdef __cplusplus
extern "C" {
#endif

// ---- static-host file ------------------------------------------------------------------
// Appends one reservation line to /etc/dhcpd/dhcpdStatic.ori (created when missing), made
// by `format` of identifier, host name, address and a lease time of 86400; the format must
// take exactly %s %s %s %d in that order (the forms are "dhcp-host=%s,%s,%s,%d" and
// "dhcp-host=id:%s,%s,[%s],%d"). A field holding a comma, "=", a line break or a NUL is
// refused; a line over 1023 characters is cut. 0 done, -1 refused or not written.
VARO_EXPORT int writeStaticConf(const char* identifier, const char* ip, const char* hostname,
                                const char* format);
// Reads one reservation line into identifier (1024 bytes; 20 in the IPv4 form), ip (46;
// 20) and hostname (1024), each cut to fit; the IPv6 form loses its "id:" and brackets.
// 0 read; -1 for a null argument, fewer than four fields or an IPv6 address without its
// brackets (the buffers are then left untouched).
VARO_EXPORT int readStaticConf(char* identifier, char* ip, char* hostname, const char* line);

// ---- lease log -------------------------------------------------------------------------
// Refreshes /etc/dhcpd/dhcpd-leases.log from dnsmasq's lease file: each logged address
// takes the end time of its last line there; damaged records are dropped. The log is
// replaced whole. The caller holds the lease-log lock.
VARO_EXPORT int VARODHCPUpdateLease(void);
// Reads one lease-log record into identifier (1024), ip (46), hostname (1024), expireTime
// (1024: "unlimited" for a reserved client, "expired", or "days,hours,minutes") and ifname
// (16), each cut to fit; a four-field record has no host name.
VARO_EXPORT int readClientList(char* identifier, char* ip, char* hostname, char* expireTime,
                               char* ifname, const char* record);
// The remaining-time text of a lease ending at `expiry` into szExpireTime (1024 bytes):
// "unlimited" when szMac's reservation names szIP, else "expired" or "days,hours,minutes".
// -1 for a null argument or when the reservation test fails (an address of neither family).
VARO_EXPORT int getExpireTime(char* szExpireTime, time_t expiry, const char* szMac,
                              const char* szIP);
// Deletes the log's records whose lease ended an hour ago or earlier (reservations never
// end). The caller holds the lease-log lock.
VARO_EXPORT int VARODHCPRemoveExpiredLease(void);

// ---- per-interface fragments -----------------------------------------------------------
// Writes the flag file /etc/dhcpd/dhcpd-IF-TAG.info (enable="yes" or "no") and, when
// switching on, the fragment /etc/dhcpd/dhcpd-IF-TAG.conf; switching off leaves the
// fragment for a later switch-on. A record that would make an unsafe path or a fragment
// dnsmasq refuses is refused before anything is written.
VARO_EXPORT int VARODHCPSetDhcpServerConfigFiles(const DhcpServerConf* conf, int enable);
// Reads the fragment of (ifname, tag) and its flag file back into `conf` (cleared first);
// an option written without a value reads back as an empty member, a range without a
// lease time as -1, and the domain at most 254 characters.
VARO_EXPORT int VARODHCPGetDhcpServerConf(const char* tag, const char* ifname,
                                          DhcpServerConf* conf);
// 0 when the flag file of (ifname, tag) says enable="yes", else -1.
VARO_EXPORT int isIfTagEnable(const char* ifname, const char* tag);
// Whether `ip` lies in the access point's subnet (fragment lbr0-lbr0) under `netmask` or
// the fragment's own netmask: 1 yes, 0 no or no such fragment, -1 a null argument or a
// fragment that cannot be read back.
VARO_EXPORT int isSameApSubnet(const char* ip, const char* netmask);

// ---- network boot ----------------------------------------------------------------------
// As VARODHCPSetDhcpServerConfigFiles, plus the boot file and the PXE vendor-class rule
// when a boot file is set; unlike it, this one rewrites the fragment also when switching
// off.
VARO_EXPORT int VARONetSetDhcpPXEServerConfigFiles(const DhcpPXEServerConf* conf, int enable);
// As VARODHCPGetDhcpServerConf, plus the boot file of the "dhcp-boot" line (empty when
// there is none).
VARO_EXPORT int VARONetGetDhcpPXEServerConf(const char* tag, const char* ifname,
                                            DhcpPXEServerConf* conf);

// ---- placeholders ----------------------------------------------------------------------
// While the process "named" runs, writes the DNS placeholder that switches dnsmasq's DNS
// service off; otherwise removes it.
VARO_EXPORT int VARODHCPDecideDisableDNS(void);
// Rebuilds the static placeholder, switched on, that hands dnsmasq every line of the
// static-host file.
VARO_EXPORT int VARODHCPGenFakeStaticFile(void);

// ---- service control -------------------------------------------------------------------
// Runs "/etc/rc.network nat-restart-dhcp" and returns its exit status (negative when it
// could not be run): anything but 0 means the configuration on file is not in force.
VARODHCP_NODISCARD VARO_EXPORT int restartDHCPServer(void);
// Switches off every numbered flag file of the interface (IF0, IF1, ... up to the first
// missing one) and its PXE flag file: 1 when there was one, 0 none, -1 a bad name.
VARO_EXPORT int disableDHCPServer(const char* ifname);
// 0 when one of those flag files is switched on, else -1.
VARO_EXPORT int isDHCPDActivate(const char* ifname);
// Removes the numbered fragments (.conf) or flag files (.info) from index `first` up to
// the first missing one: 0, or -1 for a bad name.
VARO_EXPORT int removeUnusedConf(const char* ifname, int first);
VARO_EXPORT int removeUnusedInfo(const char* ifname, int first);

#ifdef __cplusplus
}  // extern "C"

#include <set>
#include <string>
#include <vector>

// ---- lease pruning helpers with C++ parameter types ------------------------------------
// Deletes the log's records of the given identifiers and, for family "ipv4" or "ipv6", the
// same leases in dnsmasq's lease file (rewritten in place: dnsmasq keeps it open). The log
// is written first; when it cannot be, nothing is removed. The caller holds the lock.
VARO_EXPORT int DHCPRemoveLeaseByMacs(const std::set<std::string>& identifiers, const char* family);
// readClientList without the reservation test: a lease's end reads as it is.
VARO_EXPORT int DHCPExtractLeaseRecord(char* szMac, char* szIP, char* hostname, char* szExpireTime,
                                       char* ifname, const char* record);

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

#endif  // __cplusplus
