// Server configuration: the JSON form of the network library's DhcpServer records and the
// "get", "set" and "delete" steps. The request's texts become addresses through inet_pton
// and Boost.Asio; a conversion error is a failure of the call, as the library's own
// errors are, and is logged with its reason.
#include "server_config.h"

#include <arpa/inet.h>
#include <varo/net.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <utility>

#include "api_params.h"
#include "dhcp_log.h"

namespace varo::webapi::serverconfig {
namespace {

// The "set" templates (an IPv4 part, an IPv6 part, or both may be present) and the "delete"
// template live with the API document's description of these methods.
using varo::api::kServerDeleteFormat;
using varo::api::kServerV4Format;
using varo::api::kServerV6Format;

// The largest prefix length a 5-bit record field holds. A larger one would be cut to its
// low bits (33 -> /1, 32 -> /0) and silently widen the network, so it is refused.
constexpr unsigned kMaxServerPrefix = varo::api::kServerMaxPrefix;

using DhcpConf4 = varo::net::DhcpServer::Conf4;
using DhcpConf6 = varo::net::DhcpServer::Conf6;

constexpr const auto& kServerV6TypeNames = varo::api::kServerV6Types;

void RefuseEmbeddedNul(const std::string& text) {
    if (HasEmbeddedNul(text))
        throw boost::system::system_error(EINVAL, boost::system::system_category());
}

// Dotted IPv4 text by inet_pton; anything else throws the system error EINVAL.
boost::asio::ip::address_v4 ServerAddress4(const Json::Value& value) {
    const std::string text = value.asString();
    RefuseEmbeddedNul(text);
    in_addr addr{};
    errno = 0;
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) {
        const int code = errno ? errno : EINVAL;
        throw boost::system::system_error(code, boost::system::system_category());
    }
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &addr, bytes.size());
    return boost::asio::ip::address_v4(bytes);
}

boost::asio::ip::address_v6 ServerAddress6(const Json::Value& value) {
    const std::string text = value.asString();
    RefuseEmbeddedNul(text);
    return boost::asio::ip::address_v6::from_string(text);
}

// Builds the record in the documented order, so the first bad field is the one reported.
DhcpConf4 ServerConf4FromJson(const Json::Value& v4) {
    DhcpConf4 conf;
    conf.enable = v4["enable"].asBool();
    conf.begin = ServerAddress4(v4["begin"]);
    conf.end = ServerAddress4(v4["end"]);
    const unsigned prefix = v4["prefix"].asUInt();
    if (prefix > kMaxServerPrefix) {
        throw std::out_of_range("prefix " + std::to_string(prefix) + " out of range 0-" +
                                std::to_string(kMaxServerPrefix));
    }
    conf.prefix = prefix;
    conf.gateway = ServerAddress4(v4["gateway"]);
    conf.dns1 = ServerAddress4(v4["dns1"]);
    conf.dns2 = ServerAddress4(v4["dns2"]);
    conf.lease = v4["lease"].asUInt();
    conf.domain = v4["domain"].asString();
    conf.use_host_dns = v4["use_host_dns"].asBool();
    return conf;
}

// The client's text goes into a log line: control characters are written as \xHH so that
// a line feed in the request cannot start a forged log line.
std::string ServerTextForLog(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

DhcpConf6::Type ServerV6TypeFromText(const std::string& text) {
    for (size_t i = 0; i < std::size(kServerV6TypeNames); ++i) {
        if (text == kServerV6TypeNames[i]) return static_cast<DhcpConf6::Type>(i);
    }
    throw std::invalid_argument("Unknown v6 type: " + ServerTextForLog(text));
}

DhcpConf6 ServerConf6FromJson(const Json::Value& v6) {
    DhcpConf6 conf;
    conf.enable = v6["enable"].asBool();
    conf.type = ServerV6TypeFromText(v6["type"].asString());
    conf.prefix = ServerAddress6(v6["prefix"]);
    conf.begin = ServerAddress6(v6["begin"]);
    conf.end = ServerAddress6(v6["end"]);
    conf.prefer_life_time = v6["prefer_life_time"].asUInt();
    conf.valid_life_time = v6["valid_life_time"].asUInt();
    conf.gateway = ServerAddress6(v6["gateway"]);
    conf.dns1 = ServerAddress6(v6["dns1"]);
    conf.dns2 = ServerAddress6(v6["dns2"]);
    conf.use_host_dns = v6["use_host_dns"].asBool();
    return conf;
}

Json::Value ServerConf4ToJson(const DhcpConf4& conf) {
    Json::Value v4(Json::objectValue);
    v4["enable"] = conf.enable;
    v4["begin"] = conf.begin.to_string();
    v4["end"] = conf.end.to_string();
    v4["gateway"] = conf.gateway.to_string();
    v4["dns1"] = conf.dns1.to_string();
    v4["dns2"] = conf.dns2.to_string();
    v4["prefix"] = static_cast<Json::UInt>(conf.prefix);
    v4["lease"] = static_cast<Json::UInt>(conf.lease);
    v4["domain"] = conf.domain;
    v4["use_host_dns"] = conf.use_host_dns;
    return v4;
}

Json::Value ServerConf6ToJson(const DhcpConf6& conf) {
    const auto type = static_cast<int32_t>(conf.type);
    if (type < 0 || type >= static_cast<int32_t>(std::size(kServerV6TypeNames))) {
        throw std::invalid_argument("Unknown v6 type: " + std::to_string(type));
    }
    Json::Value v6(Json::objectValue);
    v6["enable"] = conf.enable;
    v6["type"] = kServerV6TypeNames[type];
    v6["prefix"] = conf.prefix.to_string();
    v6["begin"] = conf.begin.to_string();
    v6["end"] = conf.end.to_string();
    v6["gateway"] = conf.gateway.to_string();
    v6["dns1"] = conf.dns1.to_string();
    v6["dns2"] = conf.dns2.to_string();
    v6["prefer_life_time"] = static_cast<Json::UInt>(conf.prefer_life_time);
    v6["valid_life_time"] = static_cast<Json::UInt>(conf.valid_life_time);
    v6["use_host_dns"] = conf.use_host_dns;
    return v6;
}

// {"data": [entries in byte order of interface name]}; throws on a library failure or a
// stored IPv6 type without a name, so nothing partial is ever answered.
Json::Value ServerConfigList() {
    const auto list4 = varo::net::DhcpServer().List4();
    const auto list6 = varo::net::DhcpServer().List6();
    std::map<std::string, Json::Value> entries;
    for (const auto& [ifname, conf] : list4) {
        Json::Value& entry = entries[ifname];
        entry["ifname"] = ifname;
        entry["ipv4"] = ServerConf4ToJson(conf);
    }
    for (const auto& [ifname, conf] : list6) {
        Json::Value& entry = entries[ifname];
        entry["ifname"] = ifname;
        entry["ipv6"] = ServerConf6ToJson(conf);
    }
    Json::Value result(Json::objectValue);
    Json::Value& data = result["data"] = Json::Value(Json::arrayValue);
    for (auto& [ifname, entry] : entries) data.append(std::move(entry));
    return result;
}

// One address family's part of "set": its template, its member, the address an empty
// "dns2" stands for and the log text of a failure.
struct ServerFamily {
    const char* format;
    const char* member;
    const char* noDns2;
    const char* setFailed;  // followed by ": " and what()
};

constexpr ServerFamily kServerV4{kServerV4Format, "ipv4", "0.0.0.0", "Failed to set dhcpserver v4"};
constexpr ServerFamily kServerV6{kServerV6Format, "ipv6", "::", "Failed to set dhcpserver v6"};

// The family's part when the request matches its template; `absentReason` says why it
// does not.
std::optional<Json::Value> ServerPart(const ServerFamily& family, const Json::Value& params,
                                      std::string& absentReason) {
    if (!IsJsonMatchFormat(family.format, params, absentReason)) return std::nullopt;
    Json::Value part = params[family.member];
    if (part["dns2"].asString().empty()) part["dns2"] = family.noDns2;
    return part;
}

// Converts one part into its record and checks it as the library's Set would, so that a
// refusal of either part comes before anything is stored; a failure is logged with the
// family's text.
template <class Conf>
Outcome<> ConvertServerPart(const ServerFamily& family, const std::string& ifname,
                            const std::optional<Json::Value>& part,
                            Conf (*convert)(const Json::Value&), std::optional<Conf>& conf) {
    if (!part) return Done{};
    try {
        conf = convert(*part);
        varo::net::DhcpServer().Check(ifname, *conf);
    } catch (const std::exception& e) {
        VARO_LOG_ERR("%s: %s", family.setFailed, e.what());
        return Failed();
    }
    return Done{};
}

}  // namespace

Outcome<Json::Value> List() {
    try {
        return ServerConfigList();
    } catch (const std::exception& e) {
        VARO_LOG_ERR("Failed to get dhcpserver: %s", e.what());
        return Failed();
    }
}

Outcome<SetRequest> ParseSet(const Json::Value& params) {
    std::string v4Reason;
    std::string v6Reason;
    SetRequest request;
    request.v4 = ServerPart(kServerV4, params, v4Reason);
    request.v6 = ServerPart(kServerV6, params, v6Reason);
    if (!request.v4 && !request.v6) return BadParam(Json::Value(v4Reason + "," + v6Reason));
    request.ifname = params["ifname"].asString();
    return request;
}

Outcome<> Set(const SetRequest& request) {
    std::optional<DhcpConf4> conf4;
    std::optional<DhcpConf6> conf6;
    Outcome<> v4 =
        ConvertServerPart(kServerV4, request.ifname, request.v4, &ServerConf4FromJson, conf4);
    if (!v4.ok()) return v4;
    Outcome<> v6 =
        ConvertServerPart(kServerV6, request.ifname, request.v6, &ServerConf6FromJson, conf6);
    if (!v6.ok()) return v6;
    try {
        varo::net::DhcpServer().Set(request.ifname, conf4, conf6);
    } catch (const std::exception& e) {
        // Both parts passed their checks: the store or the service script failed the change
        // as a whole (what() says which), logged with the first part's text.
        VARO_LOG_ERR("%s: %s", (conf4 ? kServerV4 : kServerV6).setFailed, e.what());
        return Failed();
    }
    return Done{};
}

Outcome<std::string> ParseDelete(const Json::Value& params) {
    if (!IsJsonMatchFormat(kServerDeleteFormat, params)) {
        VARO_LOG_ERR("no ifname parameter");
        return BadParam();
    }
    return params["ifname"].asString();
}

Outcome<> Delete(const std::string& ifname) {
    try {
        const varo::net::DhcpServer server;
        server.Delete(ifname);
    } catch (const std::exception& e) {
        VARO_LOG_ERR("Failed to delete dhcpserver: %s", e.what());
        return Failed();
    }
    return Done{};
}

}  // namespace varo::webapi::serverconfig
