// Reservations: the checks of each "set" element (one static-host line each, so each
// field must be what dnsmasq reads back as exactly that reservation), the rule limit and
// the load and save of the static-host file through the DHCP library.
#include "reservation.h"

#include <arpa/inet.h>
#include <varo/core.h>

#include <optional>
#include <set>

#include "device_info.h"
#include "dhcp_log.h"
#include "service_state.h"
#include "static_hosts.h"
#include "validators.h"

namespace varo::webapi::reservation {

namespace {

constexpr size_t kHostnameMax = 253;

// Saves the records and restarts the service; a failure of either leaves the files as
// they were.
Outcome<> SaveInForce(const Records& records) {
    using varo::dhcp::ReservationsSave;
    int status = 0;
    switch (varo::dhcp::SaveReservationsInForce(records, status)) {
        case ReservationsSave::kDone:
            break;
        case ReservationsSave::kSaveFailed:
            VARO_LOG_ERR("Can not save DHCP static file");
            return Failed(Desc("Can not save DHCP static file"));
        case ReservationsSave::kRestartFailed:
            VARO_LOG_ERR("%s; the reservations are as they were",
                         varo::dhcp::RestartResultText(status).c_str());
            return Failed(Desc("Failed to restart DHCP SERVER"));
    }
    return Done{};
}

// First pass: "mac" counts as an IPv4 rule, else "clid" as an IPv6 rule.
Outcome<> CheckRuleCounts(const Json::Value& elements) {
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
    const int limit = varo::dhcp::ReservationRuleLimit();
    if (v4 > limit) {
        VARO_LOG_ERR("exceed the max number [%d] of reservation ipv4 rules", limit);
        return Refusal{dhcp_errors::kTooManyV4Rules, Json::Value()};
    }
    if (v6 > limit) {
        VARO_LOG_ERR("exceed the max number [%d] of reservation ipv6 rules", limit);
        return Refusal{dhcp_errors::kTooManyV6Rules, Json::Value()};
    }
    return Done{};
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
Outcome<> CheckElement(const Json::Value& element, std::set<std::string>& seen, Records& records) {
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
    return Done{};
}

// The new list: the stored records the system owns, then the request's reservations.
Outcome<Records> BuildRecords(const Json::Value& elements) {
    Outcome<Records> stored = Load();
    if (!stored.ok()) return stored;
    Records records;
    std::set<std::string> seen;
    for (varo::dhcp::StaticFileRecord& record : std::move(stored).value()) {
        if (!varo::dhcp::IsSystemReservedMac(record.identifier)) continue;
        if (std::optional<std::string> key = AddressKey(record.ip)) seen.insert(*key);
        records.push_back(std::move(record));
    }
    for (const Json::Value& element : elements) {
        Outcome<> checked = CheckElement(element, seen, records);
        if (!checked.ok()) return checked.refusal();
    }
    return records;
}

}  // namespace

Outcome<Records> Load() {
    Records records;
    if (varo::dhcp::StaticFileManager::Load(records)) return records;
    VARO_LOG_ERR("Can not open DHCP static file");
    return Failed(Desc("Can not open DHCP static file"));
}

Outcome<Json::Value> ParseSet(const VARO::APIRequest& request) {
    const VARO::APIParameter<Json::Value> data =
        request.GetAndCheckArray("reservationData", VARO::PARAM_OPTIONAL, nullptr);
    if (data.IsInvalid()) {
        VARO_LOG_ERR("bad reservation data");
        return BadParam();
    }
    return data.Get();
}

Outcome<> Replace(const Json::Value& elements) {
    Outcome<> counted = CheckRuleCounts(elements);
    if (!counted.ok()) return counted;
    Outcome<Records> records = BuildRecords(elements);
    if (!records.ok()) return records.refusal();
    return SaveInForce(records.value());
}

}  // namespace varo::webapi::reservation
