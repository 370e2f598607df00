// Network library (libvaronet): the per-interface DHCP server configuration store, the
// device's own DHCP client settings, key-value config objects and the subnet test.
//
// Every operation reports failure by throwing an exception derived from std::exception
// (varo::net::Error) whose what() says why.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#define VARO_EXPORT __attribute__((visibility("default")))

extern "C" {
// 1 when both IPv4 dotted texts lie in one subnet under the dotted netmask, else 0.
VARO_EXPORT int VARONetIsSameSubnet(const char* addr1, const char* addr2, const char* netmask);
}

namespace varo::net {

class VARO_EXPORT Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    void Set(const std::string& ifname, const Conf4& conf) const;
    void Set(const std::string& ifname, const Conf6& conf) const;
    void Delete(const std::string& ifname) const;
};

namespace internal {

// File access object handed to the factories; an empty pointer selects the library's own.
class VARO_EXPORT FileIO {
public:
    virtual ~FileIO();
};

// The device's own DHCP client settings per interface. The virtual table order is part
// of the interface: destructor, three operations the web-API module never calls, then
// the eight operations below.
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

// A key-value settings file.
class VARO_EXPORT Config {
public:
    virtual ~Config();
    void SetName(const std::string& path);
    const std::string& GetName() const { return name_; }

    // Negative: the file cannot be read; otherwise its keys replace the object's.
    virtual int Read() = 0;
    // Negative: failure; otherwise the file holds the object's keys.
    virtual int Write() = 0;

    // The key's value, or "" when the object does not hold it.
    std::string GetKeyValue(const std::string& key) const;
    bool HasKey(const std::string& key) const;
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
