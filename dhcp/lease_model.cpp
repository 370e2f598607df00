// lease_model: the lease log's and dnsmasq's records read by the module's own split
// (lease_records), the active-lease rule, the remaining time and the pool figures. Relies on
// the core library for the system root and the file reads; it does not log.
#include "lease_model.h"

#include <arpa/inet.h>
#include <errno.h>
#include <varo/core.h>

#include <cctype>

#include "lease_records.h"
#include "paths.h"

namespace varo::dhcp {

namespace {

// Reservations keys its pairs on this form, so "AA:BB" and "aa:bb" name the same client. The cast
// to unsigned char is needed because tolower is undefined for negative char values.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An address of `family` as a 128-bit number, so that ranges compare as numbers; an IPv6
// text's scope ("%eth0") is dropped, an IPv4 text has none.
bool AddressValue(std::string_view text, int family, unsigned __int128& value) {
    // With no scope this is npos, and substr then keeps the whole text.
    const size_t scope = family == 6 ? text.find('%') : std::string_view::npos;
    const std::string plain(text.substr(0, scope));
    if (family == 4) {
        in_addr a4{};
        if (inet_pton(AF_INET, plain.c_str(), &a4) != 1) return false;
        value = ntohl(a4.s_addr);
        return true;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, plain.c_str(), &a6) != 1) return false;
    value = 0;
    // The bytes come most significant first, so "::1:0" becomes 65536.
    for (const unsigned char byte : a6.s6_addr) value = (value << 8) | byte;
    return true;
}

}  // namespace

bool IsAddressOf(std::string_view text, int family) {
    unsigned __int128 value = 0;
    return AddressValue(text, family, value);
}

bool ParseLeaseRecord(std::string_view line, std::string& address, LeaseRecord& out) {
    const RecordView fields = SplitRecord(line);
    // A record without a host name has four fields, one with it has five; anything else is
    // rejected before `address` or `out` is touched.
    if (fields.count != 4 && fields.count != 5) return false;
    const ClientFields client = ClientFieldsOf(fields);
    if (client.ip.empty()) return false;
    address.assign(client.ip);
    out.expiry = LeaseExpiryOf(fields.Item(0));
    out.identifier.assign(client.identifier);
    out.hostname.assign(client.hostname);
    out.ifname.assign(client.ifname);
    return true;
}

bool ParseDnsmasqLease(std::string_view line, DnsmasqLease& out) {
    const RecordView fields = SplitRecord(line);
    if (fields.count != 5 || fields.Item(0) == "duid") return false;
    out.expiry = LeaseExpiryOf(fields.Item(0));
    out.address = fields.Item(2);
    // In dnsmasq's file an IPv6 line carries the IAID in its second field and the client's DUID in
    // the fifth; an IPv4 line has the MAC address in the second.
    out.identifier = FamilyOf(out.address) == 6 ? fields.Item(4) : fields.Item(1);
    return true;
}

// A missing file counts as empty; any other read failure returns false, and `out` may by then
// already hold the log's records.
bool ReadLeaseFiles(LeaseFiles& out) {
    out = LeaseFiles();
    std::string log;
    if (!core::ReadFile(paths::kLeaseLog, log) && errno != ENOENT) return false;
    const std::vector<std::string_view> lines = core::SplitLines(log);
    // Counts damaged and repeated lines too, so it can exceed the number of leases.
    out.logLines = lines.size();
    std::string address;
    LeaseRecord record;
    for (const std::string_view line : lines)
        if (ParseLeaseRecord(line, address, record)) out.leases[address] = record;
    std::string dnsmasq;
    if (!core::ReadFile(paths::kDnsmasqLeases, dnsmasq) && errno != ENOENT) return false;
    for (const std::string_view line : core::SplitLines(dnsmasq)) {
        DnsmasqLease lease;
        if (!ParseDnsmasqLease(line, lease)) continue;
        // dnsmasq's file only updates end times: an address absent from the log is not added, and
        // the last line for an address wins.
        const auto known = out.leases.find(std::string(lease.address));
        if (known != out.leases.end()) known->second.expiry = lease.expiry;
    }
    return true;
}

// A repeated pair adds nothing, but one address reserved for two identifiers is listed twice;
// UsageOf's set merges those.
void Reservations::Add(std::string_view identifier, std::string_view address) {
    if (pairs_.emplace(Lower(identifier), std::string(address)).second)
        addresses_.emplace_back(address);
}

bool Reservations::Holds(std::string_view identifier, std::string_view address) const {
    return pairs_.count({Lower(identifier), std::string(address)}) > 0;
}

bool IsActiveLease(const std::string& address, const LeaseRecord& lease,
                   const LeaseContext& context) {
    // With the service off not even a reserved lease is active. An end equal to `now` has already
    // passed.
    return context.serviceOn &&
           (lease.expiry > context.now || context.reservations.Holds(lease.identifier, address));
}

// No value means the lease never ends, while 0 means it has ended; an end of 1000 at time 940
// gives 60.
std::optional<int64_t> RemainingSeconds(const std::string& address, const LeaseRecord& lease,
                                        const LeaseContext& context) {
    if (context.reservations.Holds(lease.identifier, address)) return std::nullopt;
    return lease.expiry > context.now ? lease.expiry - context.now : 0;
}

std::optional<PoolUsage> UsageOf(const PoolRange& range, const LeasesByAddress& leases,
                                 const LeaseContext& context) {
    unsigned __int128 begin = 0, end = 0;
    if (!AddressValue(range.begin, range.family, begin) ||
        !AddressValue(range.end, range.family, end) || begin > end)
        return std::nullopt;
    // On success `value` holds the parsed address, which the loops below insert, so this test must
    // run before each insert.
    const auto inside = [&](std::string_view address, unsigned __int128& value) {
        return FamilyOf(address) == range.family && AddressValue(address, range.family, value) &&
               value >= begin && value <= end;
    };
    // Numbers instead of texts, so two spellings of one IPv6 address count once.
    std::set<unsigned __int128> leased;
    unsigned __int128 value = 0;
    for (const auto& [address, lease] : leases)
        if (lease.ifname == range.ifname && inside(address, value) &&
            IsActiveLease(address, lease, context))
            leased.insert(value);
    // Reservations count whether or not their client holds a lease, and with the service off too.
    std::set<unsigned __int128> reserved;
    for (const std::string& address : context.reservations.Addresses())
        if (inside(address, value)) reserved.insert(value);
    // The union avoids counting a leased reservation twice: leases on .10 and .11 with
    // reservations on .11 and .12 give used 3, leased 2, reserved 2.
    std::set<unsigned __int128> held = leased;
    held.insert(reserved.begin(), reserved.end());
    PoolUsage usage;
    const unsigned __int128 span = end - begin;
    // Both ends belong to the range, so .100 to .199 has span 99 and size 100. A full IPv6 /64 has
    // span UINT64_MAX, where adding 1 would wrap to 0, so the size stops at the maximum.
    usage.size = span >= UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(span) + 1;
    usage.used = held.size();
    usage.leased = leased.size();
    usage.reserved = reserved.size();
    return usage;
}

}  // namespace varo::dhcp
