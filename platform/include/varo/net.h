// Network library (libvaronet): the per-interface DHCP server configuration store, the
// device's own DHCP client settings, key-value config objects and the subnet test.
//
// Every operation reports failure by throwing an exception derived from std::exception
// (varo::net::Error) whose what() says why; only the Config objects answer with results.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "varo/export.h"

extern "C" {
// 1 when both IPv4 dotted texts lie in one subnet under the dotted netmask, else 0. The
// mask is applied bit by bit, as given; an unparsable text of any argument gives 0.
VARO_EXPORT int VARONetIsSameSubnet(const char* addr1, const char* addr2, const char* netmask);
}

namespace varo::net {

class VARO_EXPORT Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The per-interface DHCP server configuration store: one IPv4 and one IPv6 record per
// interface, kept under /etc/varonet/dhcpserver/ and read back exactly.
//
// Set refuses, throwing Error before anything is written:
// - an interface name that is empty, longer than 15 bytes, begins with '.' or '-', or holds
//   anything but letters, digits, '_', '-' and '.';
// - IPv4: a prefix of 0 (the 5-bit field cannot say /32, and /0 is no network); a begin or
//   end that is not a unicast host address, a begin after the end, an end outside the
//   network that the prefix gives the begin, a begin or end that is that network's network
//   or broadcast address; a gateway outside that network or on its network or broadcast
//   address (dnsmasq cannot hand out a range without a router); a lease of 0 or above
//   2147483647 seconds; a domain that is not a DNS name (empty means none). DNS servers are
//   free: a dns1 of 0.0.0.0 hands out the device itself, a dns2 of 0.0.0.0 none, and
//   use_host_dns hands out the device alone.
// - IPv6: a type other than 0-2; a prefix that is ::, multicast, loopback or has any of its
//   last 64 bits set (the served network is always the prefix's /64); for the stateful type,
//   and for the others whenever begin or end is not ::, a begin or end outside that /64 (or
//   equal to its first address) or a begin after the end; a valid lifetime of 0 or above
//   2147483647 seconds; a preferred lifetime above the valid one. Gateway and DNS servers
//   are free (:: for none; use_host_dns hands out the device). dnsmasq has no setting for
//   the gateway (the device announces itself as router) or the preferred lifetime: both are
//   kept but not served.
// Set and Delete also apply the change: they run "/etc/rc.network nat-restart-dhcp" (the
// service script, which turns the store into dnsmasq fragments through the program
// dhcp-apply and restarts the service). When the script cannot run or exits non-zero, the
// record is put back as it was, the script is run once more so the fragments follow it,
// and Error says the change was not applied. Delete of an interface without a
// configuration does nothing, runs nothing and succeeds. List4/List6 throw when a stored
// record is unreadable or damaged rather than leaving it out.
class VARO_EXPORT DhcpServer {
public:
    struct Conf4 {
        bool enable = false;
        boost::asio::ip::address_v4 begin;
        boost::asio::ip::address_v4 end;
        unsigned prefix : 5;
        boost::asio::ip::address_v4 gateway;
        boost::asio::ip::address_v4 dns1;
        boost::asio::ip::address_v4 dns2;  // 0.0.0.0 for none
        uint32_t lease = 0;
        std::string domain;
        bool use_host_dns = false;

        Conf4() : prefix(0) {}
    };

    struct Conf6 {
        enum Type : int32_t { RA_ONLY = 0, RA_STATELESS = 1, STATEFUL = 2 };
        bool enable = false;
        Type type = RA_ONLY;
        boost::asio::ip::address_v6 prefix;
        boost::asio::ip::address_v6 begin;
        boost::asio::ip::address_v6 end;
        uint32_t prefer_life_time = 0;
        uint32_t valid_life_time = 0;
        boost::asio::ip::address_v6 gateway;
        boost::asio::ip::address_v6 dns1;
        boost::asio::ip::address_v6 dns2;  // :: for none
        bool use_host_dns = false;
    };

    DhcpServer();
    ~DhcpServer();

    std::map<std::string, Conf4> List4() const;
    std::map<std::string, Conf6> List6() const;
    // Throws the Error that Set would throw for this record before writing anything.
    void Check(const std::string& ifname, const Conf4& conf) const;
    void Check(const std::string& ifname, const Conf6& conf) const;
    void Set(const std::string& ifname, const Conf4& conf) const;
    void Set(const std::string& ifname, const Conf6& conf) const;
    // Either record, or both as one change: both are checked before either is stored, the
    // service script runs once, and when any step fails both records are put back. Nothing
    // to set does nothing.
    void Set(const std::string& ifname, const std::optional<Conf4>& conf4,
             const std::optional<Conf6>& conf6) const;
    void Delete(const std::string& ifname) const;

    // The domain rule Set applies to Conf4::domain (an empty domain aside): dot-separated
    // labels of 1 to 63 letters, digits and inner hyphens, 253 characters at most.
    static bool IsDomainName(const std::string& domain);
};

namespace internal {

// File access object handed to the factories; an empty pointer selects the library's own,
// which reads and replaces files of the system root through the core library. A caller
// may hand its own to place the store elsewhere or to observe failures.
class VARO_EXPORT FileIO {
public:
    virtual ~FileIO();
    // The whole content of a system file. False with errno set (ENOENT: no such file).
    virtual bool ReadFile(const std::string& systemPath, std::string& out);
    // Replaces a system file atomically, creating its directory when missing. False with
    // errno set; the old file is then untouched.
    virtual bool ReplaceFile(const std::string& systemPath, const std::string& content);
};

// The device's own DHCP client settings per interface. The virtual table order is part
// of the interface: destructor, three operations the web-API module never calls, then
// the eight operations below.
//
// The settings are stored in /etc/varonet/dhcpclient/<ifname>.conf; a Get of a setting
// never set answers "". Renew and Release signal the interface's running busybox udhcpc
// (pid file /run/udhcpc.<ifname>.pid; SIGUSR1 renews, SIGUSR2 releases) and throw when no
// such client runs; IsEnabled tells whether one runs. Every operation throws Error for an
// interface name the store refuses (the DhcpServer rule), a Set for a value holding a line
// break or a NUL.
class VARO_EXPORT DhcpClient {
public:
    virtual ~DhcpClient();
    virtual void Renew(const std::string& ifname) = 0;
    virtual void Release(const std::string& ifname) = 0;
    virtual bool IsEnabled(const std::string& ifname) = 0;

    virtual std::string GetClassID(const std::string& ifname) = 0;
    virtual std::string GetOption(const std::string& ifname) = 0;
    virtual std::string GetClientID(const std::string& ifname) = 0;
    virtual std::string GetHostname(const std::string& ifname) = 0;
    virtual void SetClassID(const std::string& ifname, const std::string& value) = 0;
    virtual void SetOption(const std::string& ifname, const std::string& value) = 0;
    virtual void SetClientID(const std::string& ifname, const std::string& value) = 0;
    virtual void SetHostname(const std::string& ifname, const std::string& value) = 0;
};

}  // namespace internal

template <class T>
struct DI;

template <>
struct VARO_EXPORT DI<internal::DhcpClient> {
    static std::unique_ptr<internal::DhcpClient> Make(std::shared_ptr<internal::FileIO> io);
};

namespace utils {

// A key-value settings file of key="value" lines (a value may also stand bare when read;
// inside quotes \" and \\ stand for a quote and a backslash, so any value without a line
// break round-trips). Write merges: it keeps the lines of keys that the object does not
// hold, replaces the object's keys in place and adds the new ones at the end, because a
// settings file may carry keys that other parts of the system own. Write refuses (returns
// negative, errno EINVAL, file untouched) a key that is empty or holds '=', '"', '#', white
// space or a control byte, and a value holding a line break or a NUL. The file is replaced
// atomically, and its directory is created when missing.
class VARO_EXPORT Config {
public:
    virtual ~Config();
    void SetName(const std::string& path);

    // Negative: the file cannot be read; otherwise the object holds exactly its keys.
    virtual int Read() = 0;
    // Negative: failure; otherwise the file holds the object's keys.
    virtual int Write() = 0;

    // The key's value, or "" when the object does not hold it.
    std::string GetKeyValue(const std::string& key) const;
    bool HasKey(const std::string& key) const;
    // Sets the key; negative when Write would refuse it (the key is held all the same, so
    // that Write fails instead of writing the file without it).
    // A true boolean is held as "yes", a false one as "no".
    int AddKeyValue(const std::string& key, bool value);
    int AddKeyValue(const std::string& key, const std::string& value);
    // Without this overload a string literal would pick the bool form.
    int AddKeyValue(const std::string& key, const char* value);

protected:
    std::string name_;
    std::map<std::string, std::string> values_;
};

// A settings file of key="value" lines with no sections.
class VARO_EXPORT ConfigNoSection : public Config {
public:
    ConfigNoSection();
    ~ConfigNoSection() override;
    int Read() override;
    int Write() override;
};

}  // namespace utils
}  // namespace varo::net
