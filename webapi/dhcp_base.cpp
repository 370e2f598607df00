// All web-API handlers of the module, one section per API. A handler reads its parameters,
// calls the library and answers; checks and library steps longer than a few lines are named
// helpers of its section, and the acts several sections share are the helpers just below.
// A helper that can refuse returns std::optional<Refusal>: empty to go on, else the answer
// to give, already logged. JSON is only read through const Json::Value& after isMember/type
// tests, so no JsonCpp exception leaves a handler by accident.
#include "dhcp_base.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <varo/core.h>
#include <varo/net.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dhcp_internal.h"
#include "dhcp_log.h"
#include "varodhcp.h"

using namespace dhcp_errors;

namespace {

constexpr char kLogUnit[] = "dhcp_base";

// An answer other than success: the error code and the error's data.
struct Refusal {
    int code;
    Json::Value data;
};

Refusal BadParam(Json::Value data = Json::Value()) { return Refusal{kBadParam, std::move(data)}; }
Refusal Failed(Json::Value data = Json::Value()) { return Refusal{kFailed, std::move(data)}; }

void Refuse(VARO::APIResponse* response, const Refusal& refusal) {
    response->SetError(refusal.code, refusal.data);
}

// The error data {"desc": text}.
Json::Value Desc(const char* text) {
    Json::Value desc(Json::objectValue);
    desc["desc"] = text;
    return desc;
}

// The member `name` of `object`, or null when `object` is no object or lacks it: JsonCpp's
// const lookups throw on arrays and scalars.
const Json::Value* Member(const Json::Value& object, const char* name) {
    return object.isObject() ? object.find(name, name + std::strlen(name)) : nullptr;
}

// The member `name` of `object` when it is a string.
std::optional<std::string> StringMember(const Json::Value& object, const char* name) {
    const Json::Value* member = Member(object, name);
    if (!member || !member->isString()) return std::nullopt;
    return member->asString();
}

// A JSON string may hold a NUL; a C parser or check would read only the text before it
// and let what follows through unseen.
bool HasEmbeddedNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The "ifname" parameter of the client-list and DHCP client handlers: a non-empty string.
std::optional<std::string> InterfaceParam(const VARO::APIRequest& request) {
    const auto ifname = request.GetAndCheckString("ifname", VARO::PARAM_OPTIONAL, nullptr);
    if (ifname.IsInvalid() || ifname.Get().empty()) {
        VARO_LOG_ERR("bad interface name");
        return std::nullopt;
    }
    return ifname.Get();
}

}  // namespace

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

void SetServer4(const std::string& ifname, const Json::Value& v4) {
    const varo::net::DhcpServer server;
    server.Set(ifname, ServerConf4FromJson(v4));
}

void SetServer6(const std::string& ifname, const Json::Value& v6) {
    const varo::net::DhcpServer server;
    server.Set(ifname, ServerConf6FromJson(v6));
}

// One address family's part of "set": its template, its member, the address an empty
// "dns2" stands for, the log text of a failure and the library call.
struct ServerFamily {
    const char* format;
    const char* member;
    const char* noDns2;
    const char* setFailed;  // followed by ": " and what()
    void (*set)(const std::string& ifname, const Json::Value& part);
};

constexpr ServerFamily kServerV4{kServerV4Format, "ipv4", "0.0.0.0", "Failed to set dhcpserver v4",
                                 &SetServer4};
constexpr ServerFamily kServerV6{kServerV6Format, "ipv6", "::", "Failed to set dhcpserver v6",
                                 &SetServer6};

enum class ServerPart { kAbsent, kSet, kFailed };

// Stores the family's part when the request matches its template; `absentReason` says why
// it does not. A failure is logged.
ServerPart SetServerPart(const ServerFamily& family, const Json::Value& params,
                         std::string& absentReason) {
    if (!IsJsonMatchFormat(family.format, params, absentReason)) return ServerPart::kAbsent;
    Json::Value part = params[family.member];
    if (part["dns2"].asString().empty()) part["dns2"] = family.noDns2;
    try {
        family.set(params["ifname"].asString(), part);
    } catch (const std::exception& e) {
        VARO_LOG_ERR("%s: %s", family.setFailed, e.what());
        return ServerPart::kFailed;
    }
    return ServerPart::kSet;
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
    const Json::Value params = request->GetParam("", Json::Value());
    std::string v4Reason;
    std::string v6Reason;
    const ServerPart v4 = SetServerPart(kServerV4, params, v4Reason);
    if (v4 == ServerPart::kFailed) return Refuse(response, Failed());
    const ServerPart v6 = SetServerPart(kServerV6, params, v6Reason);
    if (v6 == ServerPart::kFailed) return Refuse(response, Failed());
    if (v4 == ServerPart::kAbsent && v6 == ServerPart::kAbsent)
        return Refuse(response, BadParam(Json::Value(v4Reason + "," + v6Reason)));
    response->SetSuccess();
}

void DHCPDelete(VARO::APIRequest* request, VARO::APIResponse* response) {
    const Json::Value params = request->GetParam("", Json::Value());
    if (!IsJsonMatchFormat(kServerDeleteFormat, params)) {
        VARO_LOG_ERR("no ifname parameter");
        return Refuse(response, BadParam());
    }
    try {
        const varo::net::DhcpServer server;
        server.Delete(params["ifname"].asString());
    } catch (const std::exception& e) {
        VARO_LOG_ERR("Failed to delete dhcpserver: %s", e.what());
        return Refuse(response, Failed());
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

// What "set" asks for; a member the request leaves out is not written to the settings.
struct Setting {
    std::optional<bool> enable;
    std::optional<std::string> url;
};

std::string SettingsPath(const std::string& ifname) { return kPathPrefix + ifname + ".info"; }

std::string FragmentPath(const std::string& ifname) { return kPathPrefix + ifname + ".conf"; }

// The tag "<ifname>0" is the one of the interface's first numbered address range.
std::string FragmentLine(const std::string& ifname, const Setting& setting) {
    std::string line = "dhcp-option=tag:" + ifname + "0,252";
    if (setting.enable.value_or(false)) line += "," + setting.url.value_or(std::string());
    line += '\n';
    return line;
}

Json::Value Answer(bool enable, const std::string& url) {
    Json::Value data(Json::objectValue);
    data["enable"] = enable;
    data["url"] = url;
    return data;
}

// The "ifname" both handlers begin with.
std::optional<Refusal> ReadIfname(const Json::Value& params, std::string& ifname) {
    std::optional<std::string> value = StringMember(params, "ifname");
    if (!value || value->empty()) {
        VARO_LOG_ERR("no ifname parameter");
        return BadParam(Desc("no ifname parameter"));
    }
    if (!varo::dhcp::IsSafeConfName(*value)) return BadParam(Desc("bad ifname parameter"));
    ifname = std::move(*value);
    return std::nullopt;
}

// Other JSON types convert by the JSON library's rules; the ones it cannot convert
// (objects, arrays, a string as "enable") are refused instead of throwing.
std::optional<Refusal> ReadSetting(const Json::Value& params, Setting& setting) {
    const Json::Value* enable = Member(params, "enable");
    const Json::Value* url = Member(params, "url");
    if (enable && !enable->isConvertibleTo(Json::booleanValue))
        return BadParam(Desc("bad enable parameter"));
    if (url && !url->isConvertibleTo(Json::stringValue)) return BadParam(Desc("bad url parameter"));
    if (enable) setting.enable = enable->asBool();
    if (url) setting.url = url->asString();
    if (!varo::dhcp::IsSafeUrl(setting.url.value_or(std::string())))
        return BadParam(Desc("bad url parameter"));
    return std::nullopt;
}

// The interface's settings, else the server-wide ones, else switched off.
std::optional<Refusal> ReadSettings(const std::string& ifname, Json::Value& answer) {
    std::string path = SettingsPath(ifname);
    const char* readFailed = "Failed to read config for wpad-{if}.info";
    if (!VLIBCFileExist(path.c_str())) {
        if (!VLIBCFileExist(kServerWideSettings)) {
            answer = Answer(false, "");
            return std::nullopt;
        }
        path = kServerWideSettings;
        readFailed = "Failed to read config dhcpd-proxyserver-options.info";
    }
    varo::net::utils::ConfigNoSection config;
    config.SetName(path);
    if (config.Read() < 0) {
        VARO_LOG_ERR("Failed to read config [%s]", path.c_str());
        return Failed(Desc(readFailed));
    }
    answer = Answer(config.GetKeyValue("enable") == "yes", config.GetKeyValue("url"));
    return std::nullopt;
}

// Settings file, fragment, restart: the first failure stops the rest.
std::optional<Refusal> WriteSetting(const std::string& ifname, const Setting& setting) {
    const std::string settingsPath = SettingsPath(ifname);
    varo::net::utils::ConfigNoSection config;
    config.SetName(settingsPath);
    if (setting.enable) config.AddKeyValue("enable", *setting.enable);
    if (setting.url) config.AddKeyValue("url", *setting.url);
    if (config.Write() < 0) {
        VARO_LOG_ERR("Failed to set file[%s]", settingsPath.c_str());
        return Failed(Desc("Failed to set file for wpad-option.info"));
    }
    const std::string fragmentPath = FragmentPath(ifname);
    if (!varo::core::ReplaceFile(fragmentPath, FragmentLine(ifname, setting))) {
        VARO_LOG_ERR("Cannot open file[%s]", fragmentPath.c_str());
        return Failed(Desc("Cannot open file for wpad-{if}.conf"));
    }
    if (VLIBCExec(varo::dhcp::paths::kRcNetwork, varo::dhcp::paths::kRcRestartArg, nullptr, nullptr,
                  nullptr) < 0) {
        VARO_LOG_ERR("Failed to execute /etc/rc.network nat-restart-dhcp");
        return Failed(Desc("Failed to execute /etc/rc.network nat-restart-dhcp"));
    }
    return std::nullopt;
}

}  // namespace wpad
}  // namespace

void DHCPWpadGet(VARO::APIRequest* request, VARO::APIResponse* response) {
    const Json::Value params = request->GetParam("", Json::Value());
    std::string ifname;
    Json::Value answer;
    std::optional<Refusal> refusal = wpad::ReadIfname(params, ifname);
    if (!refusal) refusal = wpad::ReadSettings(ifname, answer);
    if (refusal) return Refuse(response, *refusal);
    response->SetSuccess(answer);
}

void DHCPWpadSet(VARO::APIRequest* request, VARO::APIResponse* response) {
    const Json::Value params = request->GetParam("", Json::Value());
    std::string ifname;
    wpad::Setting setting;
    std::optional<Refusal> refusal = wpad::ReadIfname(params, ifname);
    if (!refusal) refusal = wpad::ReadSetting(params, setting);
    if (!refusal) refusal = wpad::WriteSetting(ifname, setting);
    if (refusal) return Refuse(response, *refusal);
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

using Records = std::vector<varo::dhcp::StaticFileRecord>;

std::optional<Refusal> LoadRecords(Records& records) {
    if (varo::dhcp::StaticFileManager::Load(records)) return std::nullopt;
    VARO_LOG_ERR("Can not open DHCP static file");
    return Failed(Desc("Can not open DHCP static file"));
}

std::optional<Refusal> SaveRecords(const Records& records) {
    if (varo::dhcp::StaticFileManager::Save(records)) return std::nullopt;
    VARO_LOG_ERR("Can not save DHCP static file");
    return Failed(Desc("Can not save DHCP static file"));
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
        if (Member(element, "mac")) {
            ++v4;
        } else if (Member(element, "clid")) {
            ++v6;
        } else {
            VARO_LOG_ERR("Bad client identifier");
            return BadParam();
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

// Second pass, one element (an object, after the first pass): the identifier, address and
// host name become one static-host line, so each must be what dnsmasq reads back as
// exactly that reservation.
std::optional<Refusal> CheckElement(const Json::Value& element, std::set<std::string>& seen,
                                    Records& records) {
    std::optional<std::string> identifier =
        StringMember(element, Member(element, "mac") ? "mac" : "clid");
    if (!identifier || identifier->empty()) {
        VARO_LOG_ERR("Bad client identifier");
        return BadParam();
    }
    std::optional<std::string> ip = StringMember(element, "ip");
    if (!ip || ip->empty()) return BadParam();
    const Json::Value* hostMember = Member(element, "hostname");
    if (hostMember && !hostMember->isString()) return BadParam();
    std::string hostname = hostMember ? hostMember->asString() : std::string();
    if (hostname.size() > kHostnameMax) return BadParam(Json::Value(hostname));
    if (!varo::dhcp::IsStaticHostField(*identifier) || !varo::dhcp::IsStaticHostField(*ip) ||
        !varo::dhcp::IsStaticHostField(hostname))
        return BadParam();

    const std::optional<std::string> key = AddressKey(*ip);
    if (!key) return BadParam();
    // The line form follows the address: a MAC address for the IPv4 form, a client
    // identifier after "id:" for the IPv6 form.
    const bool v4Form = key->front() == '4';
    if (v4Form ? !varo::dhcp::IsMacAddress(*identifier)
               : !varo::dhcp::IsClientIdentifier(*identifier)) {
        VARO_LOG_ERR("Bad client identifier");
        return BadParam();
    }
    if (!varo::dhcp::IsDnsmasqHostName(hostname)) return BadParam();
    if (!seen.insert(*key).second) return BadParam();

    if (!varo::dhcp::IsSystemReservedMac(*identifier))
        records.emplace_back(std::move(*identifier), std::move(*ip), std::move(hostname));
    return std::nullopt;
}

// The new list: the stored records the system owns, then the request's reservations.
std::optional<Refusal> BuildRecords(const Json::Value& elements, Records& records) {
    Records stored;
    if (std::optional<Refusal> refusal = LoadRecords(stored)) return refusal;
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
    reservation::Records records;
    if (std::optional<Refusal> refusal = reservation::LoadRecords(records))
        return Refuse(response, *refusal);
    Policy policy;
    for (const varo::dhcp::StaticFileRecord& record : records)
        policy(record.identifier, record.ip, record.hostname, std::string(), std::string());
    Json::Value data(Json::objectValue);
    data["reservationList"] = std::move(policy).TakeResult();
    response->SetSuccess(std::move(data));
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
        return Refuse(response, BadParam());
    }
    reservation::Records records;
    std::optional<Refusal> refusal = reservation::CheckRuleCounts(data.Get());
    if (!refusal) refusal = reservation::BuildRecords(data.Get(), records);
    if (!refusal) refusal = reservation::SaveRecords(records);
    if (refusal) return Refuse(response, *refusal);
    restartDHCPServer();
    response->SetSuccess();
}

// ================================== client list ===================================
// "list" refreshes, prunes and reads the lease log while it holds the lease-log lock.
// "delete_devices" takes the same lock around its removal passes, so it never meets a
// list halfway through rewriting the log or the temporary copy both passes share.

namespace {
namespace clientlist {

constexpr int kLockTries = 10;

// Up to ten tries one second apart; a sleep follows every failed try, the last one too.
// A lock not taken is logged.
varo::core::FileLock TakeLeaseLogLock() {
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        int fd = -1;
        if (VLIBCFileLockByFile(varo::dhcp::paths::kLeaseLock, 1, &fd) == 1 && fd >= 0)
            return varo::core::FileLock(fd);
        sleep(1);
    }
    VARO_LOG_ERR("get filelock failed");
    return varo::core::FileLock();
}

void ReleaseLeaseLogLock(varo::core::FileLock& lock) {
    if (lock.Unlock() != 1) VARO_LOG_ERR("failed to free filelock");
}

// Refreshes and prunes the log, then hands every record of `ifname` ("all": of every
// interface, with its interface name) to `policy`.
template <class Policy>
std::optional<Refusal> CollectClients(const std::string& ifname, Policy& policy) {
    if (VARODHCPUpdateLease() < 0) {
        VARO_LOG_ERR("Updating leasetime failed");
        return Failed(Desc("updating leasetime failed"));
    }
    if (VARODHCPRemoveExpiredLease() < 0) {
        VARO_LOG_ERR("Cannot remove expired lease");
        return Failed(Desc("cannot remove expired lease"));
    }
    varo::core::FilePtr log(VLIBCSysFopen(varo::dhcp::paths::kLeaseLog, "r"));
    if (!log) {
        VARO_LOG_ERR("Can not open DHCP lease file");
        return Failed(Desc("Can not open DHCP lease file"));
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
    return std::nullopt;
}

// The entries of "list", collected under the lease-log lock; none while the server is off.
template <class Policy>
std::optional<Refusal> ListClients(const std::string& ifname, Policy& policy) {
    if (!isDHCPServerEnable()) return std::nullopt;
    varo::core::FileLock lock = TakeLeaseLogLock();
    if (!lock.held()) return Failed(Desc("get filelock failed"));
    std::optional<Refusal> refusal = CollectClients(ifname, policy);
    ReleaseLeaseLogLock(lock);
    return refusal;
}

// One identifier list of "delete_devices": its member, the check of each element and the
// log texts of its two refusals.
struct DeviceList {
    const char* member;
    bool (*isValid)(std::string_view id);
    const char* notArray;
    const char* badElement;
};

constexpr DeviceList kV4Devices{"ipv4", &varo::dhcp::IsMacAddress, "Wrong ipv4 parameter",
                                "Wrong ipv4 mac list"};
constexpr DeviceList kV6Devices{"ipv6", &varo::dhcp::IsClientIdentifier, "Wrong ipv6 parameter",
                                "Wrong ipv6 clientID list"};

// A string that the list's check accepts and that the system does not keep for itself.
bool IsDeviceId(const DeviceList& list, const Json::Value& element) {
    if (!element.isString()) return false;
    const std::string id = element.asString();
    return list.isValid(id) && !varo::dhcp::IsSystemReservedMac(id);
}

// Collects the list, when present, into `ids`.
std::optional<Refusal> ReadDeviceIds(const Json::Value& params, const DeviceList& list,
                                     std::set<std::string>& ids) {
    const Json::Value* elements = Member(params, list.member);
    if (!elements) return std::nullopt;
    if (!elements->isArray()) {
        VARO_LOG_ERR("%s", list.notArray);
        return BadParam();
    }
    for (const Json::Value& element : *elements) {
        if (!IsDeviceId(list, element)) {
            VARO_LOG_ERR("%s", list.badElement);
            return BadParam();
        }
        ids.insert(element.asString());
    }
    return std::nullopt;
}

// At least one of the two lists must be present.
std::optional<Refusal> ReadDevices(const Json::Value& params, std::set<std::string>& v4,
                                   std::set<std::string>& v6) {
    if (!Member(params, kV4Devices.member) && !Member(params, kV6Devices.member)) {
        VARO_LOG_ERR("Both ipv4 and ipv6 parameter is not exist");
        return BadParam();
    }
    std::optional<Refusal> refusal = ReadDeviceIds(params, kV4Devices, v4);
    if (!refusal) refusal = ReadDeviceIds(params, kV6Devices, v6);
    return refusal;
}

// The removal passes under the lease-log lock.
std::optional<Refusal> RemoveDevices(const std::set<std::string>& v4,
                                     const std::set<std::string>& v6) {
    if (v4.empty() && v6.empty()) return std::nullopt;
    varo::core::FileLock lock = TakeLeaseLogLock();
    if (!lock.held()) return Failed();
    const bool removed = (v4.empty() || DHCPRemoveLeaseByMacs(v4, "ipv4") != -1) &&
                         (v6.empty() || DHCPRemoveLeaseByMacs(v6, "ipv6") != -1);
    ReleaseLeaseLogLock(lock);
    if (!removed) return Failed();
    return std::nullopt;
}

}  // namespace clientlist
}  // namespace

template <class Policy>
void DHCPGetClientList(VARO::APIRequest* request, VARO::APIResponse* response) {
    const std::optional<std::string> ifname = InterfaceParam(*request);
    if (!ifname) return Refuse(response, BadParam(Desc("bad interface name")));
    Policy policy;
    if (std::optional<Refusal> refusal = clientlist::ListClients(*ifname, policy))
        return Refuse(response, *refusal);
    Json::Value answer(Json::objectValue);
    answer["clientList"] = std::move(policy).TakeResult();
    response->SetSuccess(std::move(answer));
}

template VARO_EXPORT void DHCPGetClientList<LeaseV4Only>(VARO::APIRequest*, VARO::APIResponse*);
template VARO_EXPORT void DHCPGetClientList<LeaseV4V6>(VARO::APIRequest*, VARO::APIResponse*);

void DHCPClientListDeleteDevices(VARO::APIRequest* request, VARO::APIResponse* response) {
    const Json::Value params = request->GetParam("", Json::Value());
    std::set<std::string> v4;
    std::set<std::string> v6;
    std::optional<Refusal> refusal = clientlist::ReadDevices(params, v4, v6);
    if (!refusal) refusal = clientlist::RemoveDevices(v4, v6);
    if (refusal) return Refuse(response, *refusal);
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

bool IsHostname(const std::string& name) {
    return !HasEmbeddedNul(name) && BlVLIBIsHostname(name.c_str()) != 0;
}

// One member per line: the rows read as the table they are.
// clang-format off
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
// clang-format on

bool IsValidValue(const Setting& setting, const VARO::APIParameter<std::string>& value) {
    if (value.IsInvalid()) return false;
    return !setting.isValid || value.Get().empty() || setting.isValid(value.Get());
}

void Get(const Setting& setting, VARO::APIRequest* request, VARO::APIResponse* response) {
    const std::optional<std::string> ifname = InterfaceParam(*request);
    if (!ifname) return Refuse(response, BadParam());
    Json::Value answer;
    try {
        const std::unique_ptr<Client> client = varo::net::DI<Client>::Make(nullptr);
        answer[setting.member] = ((*client).*setting.get)(*ifname);
    } catch (const std::exception& e) {
        VARO_LOG_ERR("%s: %s", setting.getFailed, e.what());
        return Refuse(response, Failed());
    }
    response->SetSuccess(answer);
}

void Set(const Setting& setting, VARO::APIRequest* request, VARO::APIResponse* response) {
    const std::optional<std::string> ifname = InterfaceParam(*request);
    if (!ifname) return Refuse(response, BadParam());
    const auto value = request->GetAndCheckString(setting.member, VARO::PARAM_OPTIONAL, nullptr);
    if (!IsValidValue(setting, value)) {
        VARO_LOG_ERR("%s", setting.badValue);
        return Refuse(response, BadParam());
    }
    try {
        const std::unique_ptr<Client> client = varo::net::DI<Client>::Make(nullptr);
        ((*client).*setting.set)(*ifname, value.Get());
    } catch (const std::exception& e) {
        VARO_LOG_ERR("%s: %s", setting.setFailed, e.what());
        return Refuse(response, Failed());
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
