// The per-interface DHCP server configuration store (varo::net::DhcpServer).
//
// Each interface's IPv4 record lives in /etc/varonet/dhcpserver/<ifname>.ipv4 and its
// IPv6 record in /etc/varonet/dhcpserver/<ifname>.ipv6, as key="value" lines. Two files
// keep a change of one family from rewriting the other; each is replaced atomically, so a
// crash leaves the old or the new record. Set refuses, before anything is written, a
// record that dnsmasq could not serve or that would not mean what it says (see net.h).
// Addresses are stored so that they read back exactly: IPv6 scope ids are kept as numbers,
// independent of which interfaces exist when the record is read.
//
// A change is also applied: Set and Delete run "/etc/rc.network nat-restart-dhcp", whose
// first step (the program dhcp-apply) turns the store into dnsmasq fragments. A change the
// script does not accept is put back (the core library's "apply, and put back on failure",
// by rename, so a full disk does not stop it) and reported as an Error.
#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "net_internal.h"
#include "varo/core.h"
#include "varo/net.h"

namespace varo::net {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using DirPtr = std::unique_ptr<DIR, varo::core::Closer<&closedir>>;
using Values = std::map<std::string, std::string>;

constexpr char kStoreDir[] = "/etc/varonet/dhcpserver";
// Held across a change and its application, so that a put-back never undoes another change.
constexpr char kStoreLock[] = "/tmp/varonet-dhcpserver.lock";
constexpr int kStoreLockWaitSeconds = 120;  // a restart may wait 60 s for its own lock
constexpr char kRcNetwork[] = "/etc/rc.network";
constexpr char kRestartArg[] = "nat-restart-dhcp";
constexpr char kSuffix4[] = ".ipv4";
constexpr char kSuffix6[] = ".ipv6";
// dnsmasq keeps lease times in signed 32-bit seconds.
constexpr uint32_t kMaxLeaseSeconds = 2147483647;

const char* const kType6Names[] = {"ra-only", "ra-stateless", "stateful"};

std::string StorePath(const std::string& ifname, const char* suffix) {
    return std::string(kStoreDir) + "/" + ifname + suffix;
}

// ---- validation ------------------------------------------------------------------------

uint32_t Mask4(unsigned prefix) { return prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix); }

std::string NetworkText(uint32_t network, unsigned prefix) {
    return address_v4(network).to_string() + "/" + std::to_string(prefix);
}

bool IsLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

void CheckLeaseSeconds(const char* what, uint32_t seconds) {
    if (seconds == 0 || seconds > kMaxLeaseSeconds)
        throw Error(std::string(what) + " " + std::to_string(seconds) +
                    " is out of range (1 to 2147483647 seconds)");
}

void CheckConf4(const DhcpServer::Conf4& c) {
    const unsigned prefix = c.prefix;
    if (prefix == 0) throw Error("IPv4 prefix length 0 leaves no network to serve");
    const uint32_t mask = Mask4(prefix);
    const uint32_t begin = c.begin.to_uint();
    const uint32_t end = c.end.to_uint();
    const uint32_t network = begin & mask;
    const uint32_t broadcast = network | ~mask;
    const std::string net = NetworkText(network, prefix);
    // Host addresses only: not 0.0.0.0/8, loopback, multicast or the reserved block.
    auto unicast = [](uint32_t a) {
        const uint32_t first = a >> 24;
        return first != 0 && first != 127 && first < 224;
    };
    // A network of two or fewer addresses has no network or broadcast address to avoid.
    auto edge = [&](uint32_t a) { return prefix <= 30 && (a == network || a == broadcast); };
    auto edgeName = [&](uint32_t a) { return a == network ? "network" : "broadcast"; };

    for (const auto& [name, addr] : {std::pair{"begin", c.begin}, std::pair{"end", c.end}}) {
        if (!unicast(addr.to_uint()))
            throw Error(std::string("IPv4 range ") + name + " " + addr.to_string() +
                        " is not a unicast host address");
    }
    if (begin > end)
        throw Error("IPv4 range begin " + c.begin.to_string() + " lies after its end " +
                    c.end.to_string());
    if ((end & mask) != network)
        throw Error("IPv4 range end " + c.end.to_string() + " lies outside the network " + net +
                    " of its begin");
    for (const auto& [name, addr] : {std::pair{"begin", begin}, std::pair{"end", end}}) {
        if (edge(addr))
            throw Error(std::string("IPv4 range ") + name + " " + address_v4(addr).to_string() +
                        " is the " + edgeName(addr) + " address of " + net);
    }
    // Every range hands out a router: dnsmasq refuses a router option without an address.
    const uint32_t gateway = c.gateway.to_uint();
    if ((gateway & mask) != network)
        throw Error("IPv4 gateway " + c.gateway.to_string() + " lies outside the network " + net);
    if (edge(gateway))
        throw Error("IPv4 gateway " + c.gateway.to_string() + " is the " + edgeName(gateway) +
                    " address of " + net);
    CheckLeaseSeconds("IPv4 lease time", c.lease);
    if (!c.domain.empty() && !DhcpServer::IsDomainName(c.domain))
        throw Error("domain " + detail::Quoted(c.domain) + " is not a valid domain name");
}

// The 64-bit network part of an IPv6 address (its first eight bytes).
uint64_t High64(const address_v6& a) {
    const address_v6::bytes_type b = a.to_bytes();
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return v;
}

uint64_t Low64(const address_v6& a) {
    const address_v6::bytes_type b = a.to_bytes();
    uint64_t v = 0;
    for (int i = 8; i < 16; ++i) v = (v << 8) | b[i];
    return v;
}

void CheckConf6(const DhcpServer::Conf6& c) {
    const int type = static_cast<int>(c.type);
    if (type < DhcpServer::Conf6::RA_ONLY || type > DhcpServer::Conf6::STATEFUL)
        throw Error("unknown IPv6 type " + std::to_string(type));
    const std::string prefix = c.prefix.to_string();
    if (c.prefix.is_unspecified() || c.prefix.is_multicast() || c.prefix.is_loopback())
        throw Error("IPv6 prefix " + prefix + " is not a network prefix");
    if (Low64(c.prefix) != 0)
        throw Error("IPv6 prefix " + prefix + " is not a /64 prefix: its last 64 bits are set");
    // The range is used by a stateful server only; the other types may leave it at ::.
    const bool hasRange = !c.begin.is_unspecified() || !c.end.is_unspecified();
    if (type == DhcpServer::Conf6::STATEFUL || hasRange) {
        for (const auto& [name, addr] : {std::pair{"begin", c.begin}, std::pair{"end", c.end}}) {
            if (High64(addr) != High64(c.prefix) || Low64(addr) == 0)
                throw Error(std::string("IPv6 range ") + name + " " + addr.to_string() +
                            " lies outside the /64 network of prefix " + prefix);
        }
        if (Low64(c.begin) > Low64(c.end))
            throw Error("IPv6 range begin " + c.begin.to_string() + " lies after its end " +
                        c.end.to_string());
    }
    CheckLeaseSeconds("IPv6 valid lifetime", c.valid_life_time);
    if (c.prefer_life_time > c.valid_life_time)
        throw Error("IPv6 preferred lifetime " + std::to_string(c.prefer_life_time) +
                    " exceeds the valid lifetime " + std::to_string(c.valid_life_time));
}

// ---- text form -------------------------------------------------------------------------

// IPv6 text with the scope id as a number, so it reads back to the same scope whether or
// not an interface of that index exists then.
std::string Text6(const address_v6& a) {
    address_v6 plain = a;
    plain.scope_id(0);
    std::string text = plain.to_string();
    if (a.scope_id() != 0) text += "%" + std::to_string(a.scope_id());
    return text;
}

bool ParseUint32(const std::string& text, uint32_t& out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool Parse4(const std::string& text, address_v4& out) {
    boost::system::error_code ec;
    out = boost::asio::ip::make_address_v4(text, ec);
    return !ec;
}

bool Parse6(const std::string& text, address_v6& out) {
    const size_t pct = text.find('%');
    uint32_t scope = 0;
    if (pct != std::string::npos && !ParseUint32(text.substr(pct + 1), scope)) return false;
    boost::system::error_code ec;
    out = boost::asio::ip::make_address_v6(text.substr(0, pct), ec);
    if (ec) return false;
    out.scope_id(scope);
    return true;
}

bool ParseBool(const std::string& text, bool& out) {
    if (text != "yes" && text != "no") return false;
    out = text == "yes";
    return true;
}

// Reads the members of one stored record; the first missing or malformed one stops it.
class RecordReader {
public:
    RecordReader(const Values& values, std::string what)
        : values_(values), what_(std::move(what)) {}

    template <class T>
    void Get(const char* key, bool (*parse)(const std::string&, T&), T& out) const {
        auto it = values_.find(key);
        if (it == values_.end() || !parse(it->second, out))
            throw Error(what_ + " is damaged: \"" + key + "\" is missing or malformed");
    }

private:
    const Values& values_;
    std::string what_;
};

std::string Format4(const DhcpServer::Conf4& c) {
    using detail::FormatKeyValueLine;
    return FormatKeyValueLine("enable", c.enable ? "yes" : "no") +
           FormatKeyValueLine("begin", c.begin.to_string()) +
           FormatKeyValueLine("end", c.end.to_string()) +
           FormatKeyValueLine("prefix", std::to_string(c.prefix)) +
           FormatKeyValueLine("gateway", c.gateway.to_string()) +
           FormatKeyValueLine("dns1", c.dns1.to_string()) +
           FormatKeyValueLine("dns2", c.dns2.to_string()) +
           FormatKeyValueLine("lease", std::to_string(c.lease)) +
           FormatKeyValueLine("domain", c.domain) +
           FormatKeyValueLine("use_host_dns", c.use_host_dns ? "yes" : "no");
}

DhcpServer::Conf4 ParseConf4(const Values& values, const std::string& what) {
    const RecordReader r(values, what);
    DhcpServer::Conf4 c;
    uint32_t prefix = 0;
    r.Get("enable", ParseBool, c.enable);
    r.Get("begin", Parse4, c.begin);
    r.Get("end", Parse4, c.end);
    r.Get("prefix", ParseUint32, prefix);
    if (prefix > 31) throw Error(what + " is damaged: \"prefix\" is missing or malformed");
    c.prefix = prefix;
    r.Get("gateway", Parse4, c.gateway);
    r.Get("dns1", Parse4, c.dns1);
    r.Get("dns2", Parse4, c.dns2);
    r.Get("lease", ParseUint32, c.lease);
    auto domain = values.find("domain");
    c.domain = domain == values.end() ? std::string() : domain->second;
    // Checked as Set checks it: the domain goes into dnsmasq lines as it is, so a damaged
    // record must not bring in a line break or a line dnsmasq reads as two.
    if (!c.domain.empty() && !DhcpServer::IsDomainName(c.domain))
        throw Error(what + " is damaged: \"domain\" is missing or malformed");
    r.Get("use_host_dns", ParseBool, c.use_host_dns);
    return c;
}

bool ParseType6(const std::string& text, DhcpServer::Conf6::Type& out) {
    for (int i = 0; i < 3; ++i) {
        if (text == kType6Names[i]) {
            out = static_cast<DhcpServer::Conf6::Type>(i);
            return true;
        }
    }
    return false;
}

std::string Format6(const DhcpServer::Conf6& c) {
    using detail::FormatKeyValueLine;
    return FormatKeyValueLine("enable", c.enable ? "yes" : "no") +
           FormatKeyValueLine("type", kType6Names[c.type]) +
           FormatKeyValueLine("prefix", Text6(c.prefix)) +
           FormatKeyValueLine("begin", Text6(c.begin)) + FormatKeyValueLine("end", Text6(c.end)) +
           FormatKeyValueLine("prefer_life_time", std::to_string(c.prefer_life_time)) +
           FormatKeyValueLine("valid_life_time", std::to_string(c.valid_life_time)) +
           FormatKeyValueLine("gateway", Text6(c.gateway)) +
           FormatKeyValueLine("dns1", Text6(c.dns1)) + FormatKeyValueLine("dns2", Text6(c.dns2)) +
           FormatKeyValueLine("use_host_dns", c.use_host_dns ? "yes" : "no");
}

DhcpServer::Conf6 ParseConf6(const Values& values, const std::string& what) {
    const RecordReader r(values, what);
    DhcpServer::Conf6 c;
    r.Get("enable", ParseBool, c.enable);
    r.Get("type", ParseType6, c.type);
    r.Get("prefix", Parse6, c.prefix);
    r.Get("begin", Parse6, c.begin);
    r.Get("end", Parse6, c.end);
    r.Get("prefer_life_time", ParseUint32, c.prefer_life_time);
    r.Get("valid_life_time", ParseUint32, c.valid_life_time);
    r.Get("gateway", Parse6, c.gateway);
    r.Get("dns1", Parse6, c.dns1);
    r.Get("dns2", Parse6, c.dns2);
    r.Get("use_host_dns", ParseBool, c.use_host_dns);
    return c;
}

// ---- files -----------------------------------------------------------------------------

void Store(const std::string& ifname, const char* suffix, const std::string& content,
           const char* family) {
    detail::MakeSystemDirs(kStoreDir);
    const std::string path = StorePath(ifname, suffix);
    if (!varo::core::ReplaceFile(path, content))
        throw Error(std::string("cannot store the ") + family + " configuration of " + ifname +
                    " in " + path + ": " + detail::ErrnoText(errno));
}

// Every stored record of one family, by interface name.
template <class Conf>
std::map<std::string, Conf> List(const char* suffix, const char* family,
                                 Conf (*parse)(const Values&, const std::string&)) {
    std::map<std::string, Conf> records;
    DirPtr dir(::opendir(varo::core::SysPath(kStoreDir).c_str()));
    if (!dir) {
        if (errno == ENOENT) return records;
        throw Error(std::string("cannot list ") + kStoreDir + ": " + detail::ErrnoText(errno));
    }
    const std::string_view ending(suffix);
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name.size() <= ending.size() || name.substr(name.size() - ending.size()) != ending)
            continue;
        // Skips the temporary files of a replace in progress (they begin with '.').
        const std::string ifname(name.substr(0, name.size() - ending.size()));
        if (!detail::IsValidIfname(ifname)) continue;
        const std::string path = StorePath(ifname, suffix);
        std::string text;
        if (!varo::core::ReadFile(path, text)) {
            if (errno == ENOENT) continue;  // deleted meanwhile
            throw Error("cannot read " + path + ": " + detail::ErrnoText(errno));
        }
        const std::string what =
            std::string("stored ") + family + " configuration of " + ifname + " (" + path + ")";
        records.emplace(ifname, parse(detail::ToMap(detail::ParseKeyValueLines(text)), what));
    }
    return records;
}

void RemoveRecord(const std::string& ifname, const char* suffix) {
    const std::string path = StorePath(ifname, suffix);
    if (VLIBCSysRemove(path.c_str()) != 0 && errno != ENOENT)
        throw Error("cannot remove " + path + ": " + detail::ErrnoText(errno));
}

// What a record file was before a change, to put it back when the change is not applied:
// the core library's backup by link (every writer of the store replaces a record by rename,
// and List skips the second name, ".<ifname>.<family>.previous").
void KeepRecord(varo::core::FileBackup& backup, const std::string& ifname, const char* suffix) {
    if (!backup.Take(StorePath(ifname, suffix)))
        throw Error("cannot read " + StorePath(ifname, suffix) + ": " + detail::ErrnoText(errno));
}

// Best effort: the error that led here is the one reported.
void PutBack(std::initializer_list<varo::core::FileBackup*> backups) {
    for (varo::core::FileBackup* backup : backups) static_cast<void>(backup->Restore());
}

// Has the service script turn the store into the running service; when it fails, the store
// is put back as it was (and applied again, so the fragments follow it), and the change is
// reported as not made: a stored record the service refused would otherwise show as the
// configuration in force.
void ApplyOrPutBack(std::initializer_list<varo::core::FileBackup*> before,
                    const std::string& change) {
    const int rc = varo::core::ApplyOrPutBack(
        [] { return VLIBCExec(kRcNetwork, kRestartArg, nullptr, nullptr, nullptr); }, before);
    if (rc == 0) return;
    std::string why = std::string(kRcNetwork) + " " + kRestartArg;
    if (rc < 0)
        why += " could not be run: " + detail::ErrnoText(errno);
    else
        why += " exited with status " + std::to_string(rc);
    throw Error(change + " was not applied (" + why + "); the previous configuration is kept");
}

}  // namespace

DhcpServer::DhcpServer() = default;
DhcpServer::~DhcpServer() = default;

// Anything else could change the dnsmasq line the domain becomes.
bool DhcpServer::IsDomainName(const std::string& domain) {
    if (domain.empty() || domain.size() > 253) return false;
    size_t start = 0;
    while (start <= domain.size()) {
        size_t dot = domain.find('.', start);
        if (dot == std::string::npos) dot = domain.size();
        const size_t len = dot - start;
        if (len == 0 || len > 63) return false;
        if (domain[start] == '-' || domain[dot - 1] == '-') return false;
        for (size_t i = start; i < dot; ++i)
            if (!IsLabelChar(domain[i])) return false;
        start = dot + 1;
    }
    return true;
}

std::map<std::string, DhcpServer::Conf4> DhcpServer::List4() const {
    return List<Conf4>(kSuffix4, "IPv4", ParseConf4);
}

std::map<std::string, DhcpServer::Conf6> DhcpServer::List6() const {
    return List<Conf6>(kSuffix6, "IPv6", ParseConf6);
}

void DhcpServer::Check(const std::string& ifname, const Conf4& conf) const {
    detail::CheckIfname(ifname);
    CheckConf4(conf);
}

void DhcpServer::Check(const std::string& ifname, const Conf6& conf) const {
    detail::CheckIfname(ifname);
    CheckConf6(conf);
}

void DhcpServer::Set(const std::string& ifname, const Conf4& conf) const {
    Set(ifname, conf, std::nullopt);
}

void DhcpServer::Set(const std::string& ifname, const Conf6& conf) const {
    Set(ifname, std::nullopt, conf);
}

void DhcpServer::Set(const std::string& ifname, const std::optional<Conf4>& conf4,
                     const std::optional<Conf6>& conf6) const {
    if (conf4) Check(ifname, *conf4);
    if (conf6) Check(ifname, *conf6);
    if (!conf4 && !conf6) return;
    const varo::core::FileLock lock = detail::LockExclusive(kStoreLock, kStoreLockWaitSeconds);
    varo::core::FileBackup before4;
    varo::core::FileBackup before6;
    if (conf4) KeepRecord(before4, ifname, kSuffix4);
    if (conf6) KeepRecord(before6, ifname, kSuffix6);
    try {
        if (conf4) Store(ifname, kSuffix4, Format4(*conf4), "IPv4");
        if (conf6) Store(ifname, kSuffix6, Format6(*conf6), "IPv6");
    } catch (const Error&) {
        PutBack({&before4, &before6});  // the IPv4 record, when the IPv6 one failed
        throw;
    }
    const char* family = !conf6 ? "IPv4" : !conf4 ? "IPv6" : "IPv4 and IPv6";
    ApplyOrPutBack({&before4, &before6},
                   std::string("the ") + family + " configuration of " + ifname);
}

void DhcpServer::Delete(const std::string& ifname) const {
    detail::CheckIfname(ifname);
    const varo::core::FileLock lock = detail::LockExclusive(kStoreLock, kStoreLockWaitSeconds);
    varo::core::FileBackup before4;
    varo::core::FileBackup before6;
    KeepRecord(before4, ifname, kSuffix4);
    KeepRecord(before6, ifname, kSuffix6);
    if (!before4.existed() && !before6.existed()) return;  // nothing to remove or apply
    try {
        RemoveRecord(ifname, kSuffix4);
        RemoveRecord(ifname, kSuffix6);
    } catch (const Error&) {
        PutBack({&before4, &before6});
        throw;
    }
    ApplyOrPutBack({&before4, &before6}, "the removal of the configuration of " + ifname);
}

}  // namespace varo::net
