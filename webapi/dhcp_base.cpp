// All web-API handlers of the module. Each handler reads and checks its parameters, calls
// one library function and answers; JSON is only read through const Json::Value& after
// isMember/type tests, so no JsonCpp exception leaves a handler by accident.
#include "dhcp_base.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <varo/core.h>
#include <varo/net.h>

#include "dhcp_internal.h"
#include "dhcp_log.h"
#include "varodhcp.h"

namespace {
constexpr char kLogUnit[] = "dhcp_base";
}  // namespace

using namespace dhcp_errors;

// ============================== server configuration ==============================
// Per-interface IPv4/IPv6 server configuration through varo::net::DhcpServer, one fresh
// library object per call. Version 2 of "set" and "delete" runs the version-1 handler as
// a polled task of the host.

namespace {

// The "set" templates: an IPv4 part, an IPv6 part, or both may be present.
constexpr char kServerV4Format[] =
    "{\n"
    "\t\t\"ifname\": \"string\",\n"
    "\t\t\"ipv4\": {\n"
    "\t\t\t\"enable\" : \"bool\",\n"
    "\t\t\t\"begin\" : \"string\",\n"
    "\t\t\t\"end\" : \"string\",\n"
    "\t\t\t\"prefix\" : \"uint\",\n"
    "\t\t\t\"gateway\" : \"string\",\n"
    "\t\t\t\"dns1\" : \"string\",\n"
    "\t\t\t\"dns2\" : \"string\",\n"
    "\t\t\t\"domain\" : \"string\",\n"
    "\t\t\t\"lease\" : \"uint\",\n"
    "\t\t\t\"use_host_dns\" : \"bool\"\n"
    "\t\t}\n"
    "\t}";
constexpr char kServerV6Format[] =
    "{\n"
    "\t\t\"ifname\": \"string\",\n"
    "\t\t\"ipv6\" : {\n"
    "\t\t\t\"enable\" : \"bool\",\n"
    "\t\t\t\"type\" : \"string\",\n"
    "\t\t\t\"prefix\" : \"string\",\n"
    "\t\t\t\"begin\" : \"string\",\n"
    "\t\t\t\"end\" : \"string\",\n"
    "\t\t\t\"gateway\" : \"string\",\n"
    "\t\t\t\"dns1\" : \"string\",\n"
    "\t\t\t\"dns2\" : \"string\",\n"
    "\t\t\t\"prefer_life_time\" : \"uint\",\n"
    "\t\t\t\"valid_life_time\" : \"uint\",\n"
    "\t\t\t\"use_host_dns\" : \"bool\"\n"
    "\t\t}\n"
    "\t}";
constexpr char kServerDeleteFormat[] = "{\"ifname\": \"string\"}";
static_assert(sizeof(kServerV4Format) - 1 == 271);
static_assert(sizeof(kServerV6Format) - 1 == 314);
static_assert(sizeof(kServerDeleteFormat) - 1 == 20);

constexpr char kServerTaskPrefix[] = "VARO_WEBAPI_DHCPSERVER_";
static_assert(sizeof(kServerTaskPrefix) - 1 == 23);

// The largest prefix length a 5-bit record field holds. A larger one would be cut to its
// low bits (33 -> /1, 32 -> /0) and silently widen the network, so it is refused.
constexpr unsigned kMaxServerPrefix = 31;

using DhcpConf4 = varo::net::DhcpServer::Conf4;
using DhcpConf6 = varo::net::DhcpServer::Conf6;

constexpr const char* kServerV6TypeNames[] = {"ra-only", "ra-stateless", "stateful"};

// A JSON string may hold a NUL; the C parsers would read only the text before it and
// accept what follows unseen, so such a text is refused outright.
void RefuseEmbeddedNul(const std::string& text) {
    if (text.find('\0') != std::string::npos)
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

}  // namespace

void DHCPGet(VARO::APIRequest*, VARO::APIResponse* response) {
    try {
        response->SetSuccess(ServerConfigList());
    } catch (const std::exception& e) {
        VARO_LOG_ERR("Failed to get dhcpserver: %s", e.what());
        response->SetError(kFailed);
    }
}

void DHCPSet(VARO::APIRequest* request, VARO::APIResponse* response) {
    Json::Value params = request->GetParam("", Json::Value());
    std::string v4Reason;
    const bool hasV4 = IsJsonMatchFormat(kServerV4Format, params, v4Reason);
    if (hasV4) {
        if (params["ipv4"]["dns2"].asString().empty()) params["ipv4"]["dns2"] = "0.0.0.0";
        const Json::Value& in = params;
        try {
            const varo::net::DhcpServer server;
            const std::string ifname = in["ifname"].asString();
            server.Set(ifname, ServerConf4FromJson(in["ipv4"]));
        } catch (const std::exception& e) {
            VARO_LOG_ERR("Failed to set dhcpserver v4: %s", e.what());
            response->SetError(kFailed);
            return;
        }
    }
    std::string v6Reason;
    const bool hasV6 = IsJsonMatchFormat(kServerV6Format, params, v6Reason);
    if (hasV6) {
        if (params["ipv6"]["dns2"].asString().empty()) params["ipv6"]["dns2"] = "::";
        const Json::Value& in = params;
        try {
            const varo::net::DhcpServer server;
            const std::string ifname = in["ifname"].asString();
            server.Set(ifname, ServerConf6FromJson(in["ipv6"]));
        } catch (const std::exception& e) {
            VARO_LOG_ERR("Failed to set dhcpserver v6: %s", e.what());
            response->SetError(kFailed);
            return;
        }
    }
    if (!hasV4 && !hasV6) {
        response->SetError(kBadParam, Json::Value(v4Reason + "," + v6Reason));
        return;
    }
    response->SetSuccess();
}

void DHCPDelete(VARO::APIRequest* request, VARO::APIResponse* response) {
    const Json::Value params = request->GetParam("", Json::Value());
    if (!IsJsonMatchFormat(kServerDeleteFormat, params)) {
        VARO_LOG_ERR("no ifname parameter");
        response->SetError(kBadParam);
        return;
    }
    try {
        const varo::net::DhcpServer server;
        server.Delete(params["ifname"].asString());
    } catch (const std::exception& e) {
        VARO_LOG_ERR("Failed to delete dhcpserver: %s", e.what());
        response->SetError(kFailed);
        return;
    }
    response->SetSuccess();
}

void DHCPSetV2(VARO::APIRequest* request, VARO::APIResponse* response) {
    PollingTemplate(kServerTaskPrefix, request, response, DHCPSet);
}

void DHCPDeleteV2(VARO::APIRequest* request, VARO::APIResponse* response) {
    PollingTemplate(kServerTaskPrefix, request, response, DHCPDelete);
}

// ===================================== WPAD =======================================
// Per interface, a settings file that remembers the switch and the URL for the
// administration interface, and a one-line fragment that hands the URL to the clients of
// the interface's first address range in option 252. "get" reads the settings only,
// falling back to the server-wide file; "set" writes both, each replaced whole, then
// restarts the service. The fragment line follows the request alone, never the stored
// settings. The interface name and the URL are checked before anything is read or
// written, so that neither can change the path or what dnsmasq reads from the line.

namespace {
namespace wpad {

constexpr char kPathPrefix[] = "/etc/dhcpd/wpad-";
constexpr char kServerWideSettings[] = "/etc/dhcpd/dhcpd-proxyserver-options.info";

Json::Value Desc(const char* text) {
    Json::Value desc(Json::objectValue);
    desc["desc"] = text;
    return desc;
}

std::string SettingsPath(const std::string& ifname) { return kPathPrefix + ifname + ".info"; }

std::string FragmentPath(const std::string& ifname) { return kPathPrefix + ifname + ".conf"; }

// The tag "<ifname>0" is the one of the interface's first numbered address range.
std::string FragmentLine(const std::string& ifname, bool enable, const std::string& url) {
    std::string line = "dhcp-option=tag:" + ifname + "0,252";
    if (enable) line += "," + url;
    line += '\n';
    return line;
}

// The checks both handlers begin with. Answers the refusal itself and returns false then.
bool ReadIfname(const Json::Value& params, VARO::APIResponse* response, std::string& ifname) {
    if (!params.isObject() || !params.isMember("ifname") || !params["ifname"].isString() ||
        params["ifname"].asString().empty()) {
        VARO_LOG_ERR("no ifname parameter");
        response->SetError(kBadParam, Desc("no ifname parameter"));
        return false;
    }
    ifname = params["ifname"].asString();
    if (!varo::dhcp::IsSafeConfName(ifname)) {
        response->SetError(kBadParam, Desc("bad ifname parameter"));
        return false;
    }
    return true;
}

Json::Value Answer(bool enable, const std::string& url) {
    Json::Value data(Json::objectValue);
    data["enable"] = enable;
    data["url"] = url;
    return data;
}

}  // namespace wpad
}  // namespace

void DHCPWpadGet(VARO::APIRequest* request, VARO::APIResponse* response) {
    const Json::Value params = request->GetParam("", Json::Value());
    std::string ifname;
    if (!wpad::ReadIfname(params, response, ifname)) return;

    std::string path = wpad::SettingsPath(ifname);
    const char* readFailed = "Failed to read config for wpad-{if}.info";
    if (!VLIBCFileExist(path.c_str())) {
        if (!VLIBCFileExist(wpad::kServerWideSettings)) {
            response->SetSuccess(wpad::Answer(false, ""));
            return;
        }
        path = wpad::kServerWideSettings;
        readFailed = "Failed to read config dhcpd-proxyserver-options.info";
    }
    varo::net::utils::ConfigNoSection config;
    config.SetName(path);
    if (config.Read() < 0) {
        VARO_LOG_ERR("Failed to read config [%s]", path.c_str());
        response->SetError(kFailed, wpad::Desc(readFailed));
        return;
    }
    response->SetSuccess(
        wpad::Answer(config.GetKeyValue("enable") == "yes", config.GetKeyValue("url")));
}

void DHCPWpadSet(VARO::APIRequest* request, VARO::APIResponse* response) {
    const Json::Value params = request->GetParam("", Json::Value());
    std::string ifname;
    if (!wpad::ReadIfname(params, response, ifname)) return;

    // Other JSON types convert by the JSON library's rules; the ones it cannot convert
    // (objects, arrays, a string as "enable") are refused instead of throwing.
    const bool hasEnable = params.isMember("enable");
    const bool hasUrl = params.isMember("url");
    if (hasEnable && !params["enable"].isConvertibleTo(Json::booleanValue)) {
        response->SetError(kBadParam, wpad::Desc("bad enable parameter"));
        return;
    }
    if (hasUrl && !params["url"].isConvertibleTo(Json::stringValue)) {
        response->SetError(kBadParam, wpad::Desc("bad url parameter"));
        return;
    }
    const bool enable = hasEnable && params["enable"].asBool();
    const std::string url = hasUrl ? params["url"].asString() : std::string();
    if (!varo::dhcp::IsSafeUrl(url)) {
        response->SetError(kBadParam, wpad::Desc("bad url parameter"));
        return;
    }

    const std::string settingsPath = wpad::SettingsPath(ifname);
    varo::net::utils::ConfigNoSection config;
    config.SetName(settingsPath);
    if (hasEnable) config.AddKeyValue("enable", enable);
    if (hasUrl) config.AddKeyValue("url", url);
    if (config.Write() < 0) {
        VARO_LOG_ERR("Failed to set file[%s]", settingsPath.c_str());
        response->SetError(kFailed, wpad::Desc("Failed to set file for wpad-option.info"));
        return;
    }
    const std::string fragmentPath = wpad::FragmentPath(ifname);
    if (!varo::core::ReplaceFile(fragmentPath, wpad::FragmentLine(ifname, enable, url))) {
        VARO_LOG_ERR("Cannot open file[%s]", fragmentPath.c_str());
        response->SetError(kFailed, wpad::Desc("Cannot open file for wpad-{if}.conf"));
        return;
    }
    if (VLIBCExec(varo::dhcp::paths::kRcNetwork, varo::dhcp::paths::kRcRestartArg, nullptr,
                  nullptr, nullptr) < 0) {
        VARO_LOG_ERR("Failed to execute /etc/rc.network nat-restart-dhcp");
        response->SetError(kFailed,
                           wpad::Desc("Failed to execute /etc/rc.network nat-restart-dhcp"));
        return;
    }
    response->SetSuccess();
}

// ================================= reservations ===================================
// Reservations live in the static-host file. "get" turns each stored record into an entry
// through the version's lease policy; "set" replaces the whole file and restarts the
// service. "set" refuses, before anything is written, every element whose line dnsmasq
// would refuse or read as something else than the reservation asked: one refused line
// would stop the whole DHCP service.

namespace {
namespace reservation {

constexpr char kLimitKey[] = "reservation_rule_max_count";
constexpr int kDefaultLimit = 500;
constexpr size_t kHostnameMax = 253;
constexpr char kLoadFailed[] = "Can not open DHCP static file";
constexpr char kSaveFailed[] = "Can not save DHCP static file";

struct Refusal {
    int code;
    Json::Value data;
};

Json::Value Desc(const char* text) {
    Json::Value desc(Json::objectValue);
    desc["desc"] = text;
    return desc;
}

// The whole value must be one base-10 integer (leading white space and a sign allowed);
// anything else keeps the default. A value beyond 32 bits is held at the nearest bound
// rather than wrapped into a different limit.
int ReadLimit() {
    char value[VLIBC_TEXT_MAX] = {};
    if (VLIBCFileGetKeyValue(varo::dhcp::paths::kVaroInfo, kLimitKey, value, sizeof(value), 0) <= 0)
        return kDefaultLimit;
    char* end = nullptr;
    const long long parsed = std::strtoll(value, &end, 10);
    if (end == value || *end != '\0') return kDefaultLimit;
    return static_cast<int>(std::clamp<long long>(parsed, INT32_MIN, INT32_MAX));
}

// First pass: "mac" counts as an IPv4 rule, else "clid" as an IPv6 rule.
std::optional<Refusal> CheckRuleCounts(const Json::Value& elements) {
    int v4 = 0;
    int v6 = 0;
    for (const Json::Value& element : elements) {
        if (element.isObject() && element.isMember("mac")) {
            ++v4;
        } else if (element.isObject() && element.isMember("clid")) {
            ++v6;
        } else {
            VARO_LOG_ERR("Bad client identifier");
            return Refusal{kBadParam, Json::Value()};
        }
    }
    const int limit = ReadLimit();
    if (v4 > limit) {
        VARO_LOG_ERR("exceed the max number [%d] of reservation ipv4 rules", limit);
        return Refusal{kTooManyV4Rules, Json::Value()};
    }
    if (v6 > limit) {
        VARO_LOG_ERR("exceed the max number [%d] of reservation ipv6 rules", limit);
        return Refusal{kTooManyV6Rules, Json::Value()};
    }
    return std::nullopt;
}

// The address's family and bytes, so that two spellings of one address are one key.
std::optional<std::string> AddressKey(const std::string& ip) {
    unsigned char bytes[sizeof(in6_addr)] = {};
    if (BlVLIBIsIpAddr(ip.c_str()) == 1 && inet_pton(AF_INET, ip.c_str(), bytes) == 1)
        return "4" + std::string(reinterpret_cast<char*>(bytes), sizeof(in_addr));
    if (BlVLIBIsv6IpAddrValid(ip.c_str()) == 1 && inet_pton(AF_INET6, ip.c_str(), bytes) == 1)
        return "6" + std::string(reinterpret_cast<char*>(bytes), sizeof(in6_addr));
    return std::nullopt;
}

// Second pass, one element: the identifier, address and host name become one static-host
// line, so each must be what dnsmasq reads back as exactly that reservation.
std::optional<Refusal> CheckElement(const Json::Value& element, std::set<std::string>& seen,
                                    std::vector<varo::dhcp::StaticFileRecord>& records) {
    const char* idKey = element.isMember("mac") ? "mac" : "clid";
    const Json::Value& id = element[idKey];
    if (!id.isString() || id.asString().empty()) {
        VARO_LOG_ERR("Bad client identifier");
        return Refusal{kBadParam, Json::Value()};
    }
    if (!element.isMember("ip") || !element["ip"].isString() || element["ip"].asString().empty())
        return Refusal{kBadParam, Json::Value()};
    if (element.isMember("hostname") && !element["hostname"].isString())
        return Refusal{kBadParam, Json::Value()};
    std::string identifier = id.asString();
    std::string ip = element["ip"].asString();
    std::string hostname = element.isMember("hostname") ? element["hostname"].asString() : "";
    if (hostname.size() > kHostnameMax) return Refusal{kBadParam, Json::Value(hostname)};
    if (!varo::dhcp::IsStaticHostField(identifier) || !varo::dhcp::IsStaticHostField(ip) ||
        !varo::dhcp::IsStaticHostField(hostname))
        return Refusal{kBadParam, Json::Value()};

    const std::optional<std::string> key = AddressKey(ip);
    if (!key) return Refusal{kBadParam, Json::Value()};
    // The line form follows the address: a MAC address for the IPv4 form, a client
    // identifier after "id:" for the IPv6 form.
    const bool v4Form = key->front() == '4';
    if (v4Form ? !varo::dhcp::IsMacAddress(identifier)
               : !varo::dhcp::IsClientIdentifier(identifier)) {
        VARO_LOG_ERR("Bad client identifier");
        return Refusal{kBadParam, Json::Value()};
    }
    if (!varo::dhcp::IsDnsmasqHostName(hostname)) return Refusal{kBadParam, Json::Value()};
    if (!seen.insert(*key).second) return Refusal{kBadParam, Json::Value()};

    if (!varo::dhcp::IsSystemReservedMac(identifier))
        records.emplace_back(std::move(identifier), std::move(ip), std::move(hostname));
    return std::nullopt;
}

// The new list: the stored records the system owns, then the request's reservations.
std::optional<Refusal> BuildRecords(const Json::Value& elements,
                                    std::vector<varo::dhcp::StaticFileRecord>& records) {
    std::vector<varo::dhcp::StaticFileRecord> stored;
    if (!varo::dhcp::StaticFileManager::Load(stored)) {
        VARO_LOG_ERR("Can not open DHCP static file");
        return Refusal{kFailed, Desc(kLoadFailed)};
    }
    std::set<std::string> seen;
    for (varo::dhcp::StaticFileRecord& record : stored) {
        if (!varo::dhcp::IsSystemReservedMac(record.identifier)) continue;
        if (std::optional<std::string> key = AddressKey(record.ip)) seen.insert(*key);
        records.push_back(std::move(record));
    }
    for (const Json::Value& element : elements) {
        if (std::optional<Refusal> refusal = CheckElement(element, seen, records)) return refusal;
    }
    return std::nullopt;
}

}  // namespace reservation
}  // namespace

template <class Policy>
void DHCPGetAddressReservation(VARO::APIRequest* /*request*/, VARO::APIResponse* response) {
    std::vector<varo::dhcp::StaticFileRecord> records;
    if (!varo::dhcp::StaticFileManager::Load(records)) {
        VARO_LOG_ERR("Can not open DHCP static file");
        response->SetError(kFailed, reservation::Desc(reservation::kLoadFailed));
        return;
    }
    Policy policy;
    for (const varo::dhcp::StaticFileRecord& record : records)
        policy(record.identifier, record.ip, record.hostname, std::string(), std::string());
    Json::Value data(Json::objectValue);
    data["reservationList"] = policy.Result();
    response->SetSuccess(data);
}

template VARO_EXPORT void DHCPGetAddressReservation<LeaseV4Only>(VARO::APIRequest*,
                                                                 VARO::APIResponse*);
template VARO_EXPORT void DHCPGetAddressReservation<LeaseV4V6>(VARO::APIRequest*,
                                                               VARO::APIResponse*);

void DHCPSetAddressReservation(VARO::APIRequest* request, VARO::APIResponse* response) {
    const VARO::APIParameter<Json::Value> data =
        request->GetAndCheckArray("reservationData", VARO::PARAM_OPTIONAL, nullptr);
    if (data.IsInvalid()) {
        VARO_LOG_ERR("bad reservation data");
        response->SetError(kBadParam, Json::Value());
        return;
    }
    std::vector<varo::dhcp::StaticFileRecord> records;
    std::optional<reservation::Refusal> refusal = reservation::CheckRuleCounts(data.Get());
    if (!refusal) refusal = reservation::BuildRecords(data.Get(), records);
    if (refusal) {
        response->SetError(refusal->code, refusal->data);
        return;
    }
    if (!varo::dhcp::StaticFileManager::Save(records)) {
        VARO_LOG_ERR("Can not save DHCP static file");
        response->SetError(kFailed, reservation::Desc(reservation::kSaveFailed));
        return;
    }
    restartDHCPServer();
    response->SetSuccess(Json::Value());
}

// ================================== client list ===================================
// "list" refreshes, prunes and reads the lease log while it holds the lease-log lock.
// "delete_devices" takes the same lock around its removal passes, so it never meets a
// list halfway through rewriting the log or the temporary copy both passes share.

namespace {
namespace clientlist {

constexpr int kLockTries = 10;

Json::Value Desc(const char* text) {
    Json::Value data(Json::objectValue);
    data["desc"] = text;
    return data;
}

// Up to ten tries one second apart; a sleep follows every failed try, the last one too.
varo::core::FileLock TakeLeaseLogLock() {
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        int fd = -1;
        if (VLIBCFileLockByFile(varo::dhcp::paths::kLeaseLock, 1, &fd) == 1 && fd >= 0)
            return varo::core::FileLock(fd);
        sleep(1);
    }
    return varo::core::FileLock();
}

void ReleaseLeaseLogLock(varo::core::FileLock& lock) {
    if (lock.Unlock() != 1) VARO_LOG_ERR("failed to free filelock");
}

// Refreshes and prunes the log, then hands every record of `ifname` ("all": of every
// interface, with its interface name) to `policy`. Returns the failure's error text, or
// null on success.
template <class Policy>
const char* CollectClients(const std::string& ifname, Policy& policy) {
    if (VARODHCPUpdateLease() < 0) {
        VARO_LOG_ERR("Updating leasetime failed");
        return "updating leasetime failed";
    }
    if (VARODHCPRemoveExpiredLease() < 0) {
        VARO_LOG_ERR("Cannot remove expired lease");
        return "cannot remove expired lease";
    }
    varo::core::FilePtr log(VLIBCSysFopen(varo::dhcp::paths::kLeaseLog, "r"));
    if (!log) {
        VARO_LOG_ERR("Can not open DHCP lease file");
        return "Can not open DHCP lease file";
    }
    varo::dhcp::ReservedHosts reserved;
    reserved.Load();
    const bool all = ifname == "all";
    char identifier[varo::dhcp::kLeaseTextSize];
    char ip[varo::dhcp::kLeaseIpSize];
    char hostname[varo::dhcp::kLeaseTextSize];
    char expire[varo::dhcp::kLeaseTextSize];
    char recordIfname[varo::dhcp::kLeaseIfnameSize];
    varo::core::SzListPtr fields;
    std::string line;
    while (varo::core::ReadLine(log.get(), line)) {
        // Emptied per record, so a line the reader leaves alone repeats no earlier record.
        identifier[0] = ip[0] = hostname[0] = expire[0] = recordIfname[0] = '\0';
        if (varo::dhcp::ReadClientRecord(identifier, ip, hostname, expire, recordIfname,
                                         line.c_str(), &reserved, &fields) < 0)
            continue;
        if (all)
            policy(identifier, ip, hostname, expire, recordIfname);
        else if (ifname == recordIfname)
            policy(identifier, ip, hostname, expire, "");
    }
    return nullptr;
}

enum class IdList { kOk, kNotArray, kBadElement };

// Collects params[member], when present, into `ids`; every element must be a string that
// `valid` accepts and that the system does not keep for itself.
IdList ReadDeviceIds(const Json::Value& params, const char* member, bool (*valid)(std::string_view),
                     std::set<std::string>& ids) {
    if (!params.isMember(member)) return IdList::kOk;
    const Json::Value& list = params[member];
    if (!list.isArray()) return IdList::kNotArray;
    for (const Json::Value& element : list) {
        if (!element.isString()) return IdList::kBadElement;
        const std::string id = element.asString();
        if (!valid(id) || varo::dhcp::IsSystemReservedMac(id)) return IdList::kBadElement;
        ids.insert(id);
    }
    return IdList::kOk;
}

// The removal passes under the lease-log lock. False after a failure (already logged).
bool RemoveDevices(const std::set<std::string>& v4, const std::set<std::string>& v6) {
    if (v4.empty() && v6.empty()) return true;
    varo::core::FileLock lock = TakeLeaseLogLock();
    if (!lock.held()) {
        VARO_LOG_ERR("get filelock failed");
        return false;
    }
    const bool removed = (v4.empty() || DHCPRemoveLeaseByMacs(v4, "ipv4") != -1) &&
                         (v6.empty() || DHCPRemoveLeaseByMacs(v6, "ipv6") != -1);
    ReleaseLeaseLogLock(lock);
    return removed;
}

}  // namespace clientlist
}  // namespace

template <class Policy>
void DHCPGetClientList(VARO::APIRequest* request, VARO::APIResponse* response) {
    Policy policy;
    const auto ifname = request->GetAndCheckString("ifname", VARO::PARAM_OPTIONAL, nullptr);
    if (ifname.IsInvalid() || ifname.Get().empty()) {
        VARO_LOG_ERR("bad interface name");
        response->SetError(kBadParam, clientlist::Desc("bad interface name"));
        return;
    }
    Json::Value answer(Json::objectValue);
    if (!isDHCPServerEnable()) {
        answer["clientList"] = policy.Result();
        response->SetSuccess(answer);
        return;
    }
    varo::core::FileLock lock = clientlist::TakeLeaseLogLock();
    if (!lock.held()) {
        VARO_LOG_ERR("get filelock failed");
        response->SetError(kFailed, clientlist::Desc("get filelock failed"));
        return;
    }
    if (const char* failure = clientlist::CollectClients(ifname.Get(), policy)) {
        response->SetError(kFailed, clientlist::Desc(failure));
    } else {
        answer["clientList"] = policy.Result();
        response->SetSuccess(answer);
    }
    clientlist::ReleaseLeaseLogLock(lock);
}

template VARO_EXPORT void DHCPGetClientList<LeaseV4Only>(VARO::APIRequest*, VARO::APIResponse*);
template VARO_EXPORT void DHCPGetClientList<LeaseV4V6>(VARO::APIRequest*, VARO::APIResponse*);

void DHCPClientListDeleteDevices(VARO::APIRequest* request, VARO::APIResponse* response) {
    using clientlist::IdList;
    const Json::Value params = request->GetParam("", Json::Value());
    if (!params.isObject() || (!params.isMember("ipv4") && !params.isMember("ipv6"))) {
        VARO_LOG_ERR("Both ipv4 and ipv6 parameter is not exist");
        response->SetError(kBadParam);
        return;
    }
    std::set<std::string> v4;
    std::set<std::string> v6;
    switch (clientlist::ReadDeviceIds(params, "ipv4", varo::dhcp::IsMacAddress, v4)) {
        case IdList::kNotArray:
            VARO_LOG_ERR("Wrong ipv4 parameter");
            return response->SetError(kBadParam);
        case IdList::kBadElement:
            VARO_LOG_ERR("Wrong ipv4 mac list");
            return response->SetError(kBadParam);
        case IdList::kOk:
            break;
    }
    switch (clientlist::ReadDeviceIds(params, "ipv6", varo::dhcp::IsClientIdentifier, v6)) {
        case IdList::kNotArray:
            VARO_LOG_ERR("Wrong ipv6 parameter");
            return response->SetError(kBadParam);
        case IdList::kBadElement:
            VARO_LOG_ERR("Wrong ipv6 clientID list");
            return response->SetError(kBadParam);
        case IdList::kOk:
            break;
    }
    if (!clientlist::RemoveDevices(v4, v6)) return response->SetError(kFailed);
    restartDHCPServer();
    response->SetSuccess();
}

// ============================ DHCP client settings ================================
// The device's own DHCP client settings per interface, stored by the network library's
// DhcpClient. The eight handlers share two patterns, "get" and "set", and differ only in
// the DhcpClient operation, the parameter/answer member and their log texts, kept in one
// table row per setting. Each request makes one DhcpClient, calls one operation on it and
// destroys it before answering.

namespace {
namespace dhcpclient {

using Client = varo::net::internal::DhcpClient;

struct Setting {
    const char* member;  // value parameter of "set" and answer member of "get"
    std::string (Client::*get)(const std::string& ifname);
    void (Client::*set)(const std::string& ifname, const std::string& value);
    bool (*isValid)(const std::string& value);  // check of a non-empty "set" value, or null
    const char* badValue;                       // "set": the value is refused
    const char* getFailed;                      // followed by ": " and what()
    const char* setFailed;
};

// A NUL would hide the rest of the name from the C check and still reach the library.
bool IsHostname(const std::string& name) {
    return name.find('\0') == std::string::npos && BlVLIBIsHostname(name.c_str()) != 0;
}

constexpr Setting kHostname{"hostname",
                            &Client::GetHostname,
                            &Client::SetHostname,
                            &IsHostname,
                            "bad host name",
                            "Failed to get hostname",
                            "Failed to hostname"};
constexpr Setting kClientID{"clientID",
                            &Client::GetClientID,
                            &Client::SetClientID,
                            nullptr,
                            "bad client ID",
                            "Failed to get client id",
                            "Failed to set client Id"};
constexpr Setting kClassID{"classID",
                           &Client::GetClassID,
                           &Client::SetClassID,
                           nullptr,
                           "bad class ID",
                           "Failed to get class id",
                           "Failed to set class Id"};
constexpr Setting kOption{"option",
                          &Client::GetOption,
                          &Client::SetOption,
                          nullptr,
                          "bad dhcp client option",
                          "Failed to get options",
                          "Failed to set options"};

// Answers the refusal itself and returns false when "ifname" is invalid or empty.
bool CheckIfname(const VARO::APIParameter<std::string>& ifname, VARO::APIResponse* response) {
    if (!ifname.IsInvalid() && !ifname.Get().empty()) return true;
    VARO_LOG_ERR("bad interface name");
    response->SetError(kBadParam);
    return false;
}

void Get(const Setting& setting, VARO::APIRequest* request, VARO::APIResponse* response) {
    Json::Value answer;
    const auto ifname = request->GetAndCheckString("ifname", VARO::PARAM_OPTIONAL, nullptr);
    if (!CheckIfname(ifname, response)) return;
    try {
        const std::unique_ptr<Client> client = varo::net::DI<Client>::Make(nullptr);
        answer[setting.member] = ((*client).*setting.get)(ifname.Get());
    } catch (const std::exception& e) {
        VARO_LOG_ERR("%s: %s", setting.getFailed, e.what());
        response->SetError(kFailed);
        return;
    }
    response->SetSuccess(answer);
}

void Set(const Setting& setting, VARO::APIRequest* request, VARO::APIResponse* response) {
    const auto ifname = request->GetAndCheckString("ifname", VARO::PARAM_OPTIONAL, nullptr);
    const auto value = request->GetAndCheckString(setting.member, VARO::PARAM_OPTIONAL, nullptr);
    if (!CheckIfname(ifname, response)) return;
    if (value.IsInvalid() ||
        (setting.isValid && !value.Get().empty() && !setting.isValid(value.Get()))) {
        VARO_LOG_ERR("%s", setting.badValue);
        response->SetError(kBadParam);
        return;
    }
    try {
        const std::unique_ptr<Client> client = varo::net::DI<Client>::Make(nullptr);
        ((*client).*setting.set)(ifname.Get(), value.Get());
    } catch (const std::exception& e) {
        VARO_LOG_ERR("%s: %s", setting.setFailed, e.what());
        response->SetError(kFailed);
        return;
    }
    response->SetSuccess();
}

}  // namespace dhcpclient
}  // namespace

void DHCPGetHostname(VARO::APIRequest* request, VARO::APIResponse* response) {
    dhcpclient::Get(dhcpclient::kHostname, request, response);
}

void DHCPSetHostname(VARO::APIRequest* request, VARO::APIResponse* response) {
    dhcpclient::Set(dhcpclient::kHostname, request, response);
}

void DHCPGetClientID(VARO::APIRequest* request, VARO::APIResponse* response) {
    dhcpclient::Get(dhcpclient::kClientID, request, response);
}

void DHCPSetClientID(VARO::APIRequest* request, VARO::APIResponse* response) {
    dhcpclient::Set(dhcpclient::kClientID, request, response);
}

void DHCPGetClassID(VARO::APIRequest* request, VARO::APIResponse* response) {
    dhcpclient::Get(dhcpclient::kClassID, request, response);
}

void DHCPSetClassID(VARO::APIRequest* request, VARO::APIResponse* response) {
    dhcpclient::Set(dhcpclient::kClassID, request, response);
}

void DHCPGetOption(VARO::APIRequest* request, VARO::APIResponse* response) {
    dhcpclient::Get(dhcpclient::kOption, request, response);
}

void DHCPSetOption(VARO::APIRequest* request, VARO::APIResponse* response) {
    dhcpclient::Set(dhcpclient::kOption, request, response);
}
