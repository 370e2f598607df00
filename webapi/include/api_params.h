// The module's API names and what each of its methods takes: one home, read by the API table
// (the names), by the server configuration's "set" and "delete" (their format templates and
// the limits they check) and by the host's API document (every method's parameters with
// their constraints). Header-only constant data: the host reads it when it is built, so it
// needs no symbol of the module and the module exports nothing more than its table.
//
// A method's parameters are one or more format templates in the words of IsJsonMatchFormat
// (varo/webapi.h: "string", "bool", "uint", "int", "double", "array", "object" and nested
// objects), a request matching at least one of them, with three additions for members that
// the handlers read one by one: a word ending in "?" marks a member that may be left out,
// "array<WORD>" an array whose elements are WORD, and a one-element array [{...}] an array
// of such objects. The templates of server "set" and "delete"
// are the very texts the handlers match, so they use neither. Beside the templates, a list of
// member rules says what the handlers (or the network library behind them) accept of each
// member beyond its type: ranges, choices, patterns and lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

namespace varo::api {

// ---- the API names ----------------------------------------------------------------------
inline constexpr char kServer[] = "VARO.Core.Network.DHCPServer";
inline constexpr char kWpad[] = "VARO.Core.Network.DHCPServer.WPAD";
inline constexpr char kReservation[] = "VARO.Core.Network.DHCPServer.Reservation";
inline constexpr char kClientList[] = "VARO.Core.Network.DHCPServer.ClientList";
inline constexpr char kHostname[] = "VARO.Core.Network.DHCPClient.Hostname";
inline constexpr char kClientID[] = "VARO.Core.Network.DHCPClient.ClientID";
inline constexpr char kClassID[] = "VARO.Core.Network.DHCPClient.ClassID";
inline constexpr char kOption[] = "VARO.Core.Network.DHCPClient.Option";

// ---- server configuration ---------------------------------------------------------------
// The "set" templates: an IPv4 part, an IPv6 part, or both may be present.
inline constexpr char kServerV4Format[] =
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
inline constexpr char kServerV6Format[] =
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
inline constexpr char kServerDeleteFormat[] = "{\"ifname\": \"string\"}";
static_assert(sizeof(kServerV4Format) - 1 == 271);
static_assert(sizeof(kServerV6Format) - 1 == 314);
static_assert(sizeof(kServerDeleteFormat) - 1 == 20);

// The largest IPv4 prefix length "set" takes: the record keeps it in 5 bits, so a larger one
// would be cut to its low bits (33 -> /1) and silently widen the network.
inline constexpr unsigned kServerMaxPrefix = 31;
// The IPv6 server types, by their stored number.
inline constexpr const char* kServerV6Types[] = {"ra-only", "ra-stateless", "stateful"};

// What the network library refuses when it stores a configuration (its refusal is a 4300
// whose reason names the value): prefix length 0, lease times and valid lifetimes outside
// 1 to 2^31-1 seconds (dnsmasq keeps them in signed 32 bits).
inline constexpr unsigned kServerMinPrefix = 1;
inline constexpr int64_t kMaxLeaseSeconds = 2147483647;

// ---- member rules -----------------------------------------------------------------------
inline constexpr int64_t kNoBound = std::numeric_limits<int64_t>::min();

// What one member accepts beyond its template type. `member` is a dotted path into the
// parameter object ("ipv4.prefix"); "[]" after a name stands for each element of that array
// ("reservationData[].ip", "ipv4[]").
struct MemberRule {
    const char* member;
    const char* description;
    const char* pattern;  // an ECMA-262 expression the whole text matches, or null
    int64_t minimum;      // integer bounds, kNoBound when open
    int64_t maximum;
    int64_t minLength;  // text length bounds, kNoBound when open
    int64_t maxLength;
    const char* const* values;  // the only texts taken, or null
    size_t valueCount;
};

constexpr MemberRule Described(const char* member, const char* description) {
    return {member, description, nullptr, kNoBound, kNoBound, kNoBound, kNoBound, nullptr, 0};
}
constexpr MemberRule Range(const char* member, const char* description, int64_t minimum,
                           int64_t maximum) {
    return {member, description, nullptr, minimum, maximum, kNoBound, kNoBound, nullptr, 0};
}
constexpr MemberRule Text(const char* member, const char* description, const char* pattern,
                          int64_t minLength, int64_t maxLength) {
    return {member, description, pattern, kNoBound, kNoBound, minLength, maxLength, nullptr, 0};
}
template <size_t N>
constexpr MemberRule OneOf(const char* member, const char* description,
                           const char* const (&values)[N]) {
    return {member, description, nullptr, kNoBound, kNoBound, kNoBound, kNoBound, values, N};
}

// The texts the rules share.
inline constexpr char kIpv4Pattern[] =
    R"(^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$)";
inline constexpr char kIpv4OrEmptyPattern[] =
    R"(^$|^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$)";
// IPv6 text as Boost.Asio reads it: hexadecimal groups, colons and an IPv4 tail, then an
// optional scope (an interface name or a number) after "%".
inline constexpr char kIpv6Pattern[] = R"(^[0-9A-Fa-f:.]{2,45}(%[A-Za-z0-9_.-]{1,15})?$)";
inline constexpr char kIpv6OrEmptyPattern[] = R"(^$|^[0-9A-Fa-f:.]{2,45}(%[A-Za-z0-9_.-]{1,15})?$)";
inline constexpr char kMacPattern[] = R"(^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$)";
// An IPv4 client's identifier as the client list gives it: a MAC address, or for other
// hardware than Ethernet its type in two hexadecimal digits, "-" and 1 to 16 bytes.
inline constexpr char kHardwareIdPattern[] =
    R"(^([0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}|[0-9A-Fa-f]{2}-[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){0,15})$)";
inline constexpr char kClientIdPattern[] = R"(^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){0,129}$)";
// An interface name the network library stores: 1 to 15 letters, digits, "_", "-", ".",
// not beginning with "-" or ".".
inline constexpr char kStoredIfnamePattern[] = R"(^[A-Za-z0-9_][A-Za-z0-9_.-]{0,14}$)";
// An interface name that becomes part of a file name and a dnsmasq line: no blank or
// control byte, "/", "," or '"', and no leading "!".
inline constexpr char kConfNamePattern[] = R"(^[^!\x00-\x20/,"][^\x00-\x20/,"]*$)";
inline constexpr char kDomainOrEmptyPattern[] =
    R"(^$|^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$)";
inline constexpr char kHostnameOrEmptyPattern[] =
    R"(^$|^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$)";
inline constexpr char kLeaseHostnamePattern[] =
    R"(^$|^[A-Za-z0-9][A-Za-z0-9_-]{0,62}(\.[A-Za-z0-9][A-Za-z0-9_-]{0,62})*$)";
inline constexpr char kUrlPattern[] = R"(^$|^[^\x00-\x1f" ]([^\x00-\x1f"]*[^\x00-\x1f" ])?$)";
inline constexpr int64_t kUrlMax = 255;
inline constexpr int64_t kHostnameMax = 253;

inline constexpr char kAnyIfname[] = "the interface name, or \"all\" for every interface";

// clang-format off
inline constexpr MemberRule kServerSetRules[] = {
    Text("ifname", "the interface to configure", kStoredIfnamePattern, 1, 15),
    Described("ipv4.enable", "serve DHCPv4 on the interface"),
    Text("ipv4.begin", "the first address of the range, a unicast address of the network",
         kIpv4Pattern, 7, 15),
    Text("ipv4.end", "the last address of the range, not before the first, in the network of "
         "the first", kIpv4Pattern, 7, 15),
    Range("ipv4.prefix", "the network's prefix length", kServerMinPrefix, kServerMaxPrefix),
    Text("ipv4.gateway", "the router handed out, an address of the network other than its "
         "network and broadcast addresses", kIpv4Pattern, 7, 15),
    Text("ipv4.dns1", "the first DNS server handed out (0.0.0.0 for none)", kIpv4Pattern, 7, 15),
    Text("ipv4.dns2", "the second DNS server; empty or 0.0.0.0 for none", kIpv4OrEmptyPattern, 0,
         15),
    Text("ipv4.domain", "the DNS domain handed out; empty for none", kDomainOrEmptyPattern, 0,
         253),
    Range("ipv4.lease", "the lease time in seconds", 1, kMaxLeaseSeconds),
    Described("ipv4.use_host_dns", "hand out this device as the DNS server"),
    Described("ipv6.enable", "serve DHCPv6 and router advertisements on the interface"),
    OneOf("ipv6.type", "ra-only: router advertisements only; ra-stateless: addresses by SLAAC "
          "and settings by DHCPv6; stateful: addresses from the range", kServerV6Types),
    Text("ipv6.prefix", "the /64 network prefix, written as an address (its last 64 bits zero)",
         kIpv6Pattern, 2, 61),
    Text("ipv6.begin", "the first address of the range, in the prefix's /64 (\"::\" for no range "
         "unless the type is stateful)", kIpv6Pattern, 2, 61),
    Text("ipv6.end", "the last address of the range, in the prefix's /64, not before the first",
         kIpv6Pattern, 2, 61),
    Text("ipv6.gateway", "the router", kIpv6Pattern, 2, 61),
    Text("ipv6.dns1", "the first DNS server (\"::\" for none)", kIpv6Pattern, 2, 61),
    Text("ipv6.dns2", "the second DNS server; empty or \"::\" for none", kIpv6OrEmptyPattern, 0,
         61),
    Range("ipv6.prefer_life_time", "the preferred lifetime in seconds, at most the valid "
          "lifetime", 0, kMaxLeaseSeconds),
    Range("ipv6.valid_life_time", "the valid lifetime in seconds", 1, kMaxLeaseSeconds),
    Described("ipv6.use_host_dns", "hand out this device as the DNS server"),
};
inline constexpr MemberRule kServerDeleteRules[] = {
    Text("ifname", "the interface whose configuration goes", kStoredIfnamePattern, 1, 15),
};
inline constexpr MemberRule kWpadGetRules[] = {
    Text("ifname", "the interface", kConfNamePattern, 1, kNoBound),
};
inline constexpr MemberRule kWpadSetRules[] = {
    Text("ifname", "the interface", kConfNamePattern, 1, kNoBound),
    Described("enable", "hand out the URL in option 252; left out: as stored"),
    Text("url", "the proxy auto-configuration URL, handed out as it is written: not text dnsmasq "
         "reads as a number, an address or hexadecimal bytes, and no \" #\"; left out: as stored",
         kUrlPattern, 0, kUrlMax),
};
inline constexpr MemberRule kReservationSetRules[] = {
    Described("reservationData", "every reservation, replacing the stored ones; at most the "
              "device's rule limit per family (6630, 6631 past it)"),
    Text("reservationData[].mac", "the client's MAC address, for an IPv4 reservation",
         kMacPattern, 17, 17),
    Text("reservationData[].clid", "the client's DHCPv6 client identifier, for an IPv6 "
         "reservation (used when \"mac\" is absent)", kClientIdPattern, 2, 389),
    Text("reservationData[].ip", "the reserved address, IPv4 for \"mac\", IPv6 for \"clid\"; "
         "each address once", R"(^[0-9A-Fa-f:.]{2,45}$)", 2, 45),
    Text("reservationData[].hostname", "the host name handed to the client: labels of "
         "letters, digits, \"-\" and \"_\", the last not all digits, not a lease time or "
         "\"ignore\"", kLeaseHostnamePattern, 0, kHostnameMax),
};
inline constexpr MemberRule kClientListRules[] = {
    Text("ifname", kAnyIfname, nullptr, 1, kNoBound),
};
inline constexpr MemberRule kDeleteDevicesRules[] = {
    Described("ipv4", "the identifiers of the IPv4 clients to remove, as the client list "
              "gives them"),
    Text("ipv4[]", "a MAC address, or another hardware's typed address "
         "(\"06-02:11:22:33:55:04\")", kHardwareIdPattern, 5, 50),
    Described("ipv6", "the DHCPv6 client identifiers of the IPv6 clients to remove"),
    Text("ipv6[]", "a DHCPv6 client identifier", kClientIdPattern, 2, 389),
};
inline constexpr MemberRule kClientIfnameRules[] = {
    Text("ifname", "the interface", nullptr, 1, kNoBound),
};
inline constexpr MemberRule kHostnameSetRules[] = {
    Text("ifname", "the interface", nullptr, 1, kNoBound),
    Text("hostname", "the host name: labels of letters, digits and inner \"-\", the last not all "
         "digits; empty for none", kHostnameOrEmptyPattern, 0, kHostnameMax),
};
inline constexpr MemberRule kClientIDSetRules[] = {
    Text("ifname", "the interface", nullptr, 1, kNoBound),
    Described("clientID", "the client identifier sent; empty for the default"),
};
inline constexpr MemberRule kClassIDSetRules[] = {
    Text("ifname", "the interface", nullptr, 1, kNoBound),
    Described("classID", "the vendor class identifier sent; empty for none"),
};
inline constexpr MemberRule kOptionSetRules[] = {
    Text("ifname", "the interface", nullptr, 1, kNoBound),
    Described("option", "the client option setting; empty for the default"),
};
// clang-format on

// ---- the methods ------------------------------------------------------------------------
struct MethodParams {
    const char* api;
    int64_t version;
    const char* method;
    const char* const* formats;  // a request matches at least one
    size_t formatCount;
    const MemberRule* rules;
    size_t ruleCount;
};

inline constexpr const char* kNoParams[] = {"{}"};
inline constexpr const char* kServerSetFormats[] = {kServerV4Format, kServerV6Format};
inline constexpr const char* kServerDeleteFormats[] = {kServerDeleteFormat};
inline constexpr const char* kIfnameFormats[] = {R"({"ifname": "string"})"};
inline constexpr const char* kWpadSetFormats[] = {
    R"({"ifname": "string", "enable": "bool?", "url": "string?"})"};
inline constexpr const char* kReservationSetFormats[] = {
    R"({"reservationData": [{"mac": "string?", "clid": "string?", "ip": "string",
        "hostname": "string?"}]})"};
inline constexpr const char* kDeleteDevicesFormats[] = {
    R"({"ipv4": "array<string>", "ipv6": "array<string>?"})",
    R"({"ipv4": "array<string>?", "ipv6": "array<string>"})"};
inline constexpr const char* kHostnameSetFormats[] = {
    R"({"ifname": "string", "hostname": "string"})"};
inline constexpr const char* kClientIDSetFormats[] = {
    R"({"ifname": "string", "clientID": "string"})"};
inline constexpr const char* kClassIDSetFormats[] = {
    R"({"ifname": "string", "classID": "string"})"};
inline constexpr const char* kOptionSetFormats[] = {R"({"ifname": "string", "option": "string"})"};

template <size_t F, size_t R>
constexpr MethodParams Method(const char* api, int64_t version, const char* method,
                              const char* const (&formats)[F], const MemberRule (&rules)[R]) {
    return {api, version, method, formats, F, rules, R};
}
template <size_t F>
constexpr MethodParams Method(const char* api, int64_t version, const char* method,
                              const char* const (&formats)[F]) {
    return {api, version, method, formats, F, nullptr, 0};
}

// Every method of the API table, in the table's order.
inline constexpr MethodParams kMethodParams[] = {
    Method(kServer, 1, "get", kNoParams),
    Method(kServer, 1, "set", kServerSetFormats, kServerSetRules),
    Method(kServer, 2, "set", kServerSetFormats, kServerSetRules),
    Method(kServer, 1, "delete", kServerDeleteFormats, kServerDeleteRules),
    Method(kServer, 2, "delete", kServerDeleteFormats, kServerDeleteRules),
    Method(kWpad, 1, "get", kIfnameFormats, kWpadGetRules),
    Method(kWpad, 1, "set", kWpadSetFormats, kWpadSetRules),
    Method(kReservation, 1, "get", kNoParams),
    Method(kReservation, 2, "get", kNoParams),
    Method(kReservation, 1, "set", kReservationSetFormats, kReservationSetRules),
    Method(kClientList, 1, "list", kIfnameFormats, kClientListRules),
    Method(kClientList, 2, "list", kIfnameFormats, kClientListRules),
    Method(kClientList, 1, "delete_devices", kDeleteDevicesFormats, kDeleteDevicesRules),
    Method(kHostname, 1, "get", kIfnameFormats, kClientIfnameRules),
    Method(kHostname, 1, "set", kHostnameSetFormats, kHostnameSetRules),
    Method(kClientID, 1, "get", kIfnameFormats, kClientIfnameRules),
    Method(kClientID, 1, "set", kClientIDSetFormats, kClientIDSetRules),
    Method(kClassID, 1, "get", kIfnameFormats, kClientIfnameRules),
    Method(kClassID, 1, "set", kClassIDSetFormats, kClassIDSetRules),
    Method(kOption, 1, "get", kIfnameFormats, kClientIfnameRules),
    Method(kOption, 1, "set", kOptionSetFormats, kOptionSetRules),
};

// The description of (api, version, method), or null.
inline const MethodParams* FindMethodParams(const char* api, int64_t version, const char* method) {
    for (const MethodParams& params : kMethodParams)
        if (std::strcmp(params.api, api) == 0 && params.version == version &&
            std::strcmp(params.method, method) == 0)
            return &params;
    return nullptr;
}

}  // namespace varo::api
