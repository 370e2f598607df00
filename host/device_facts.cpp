#include "device_facts.h"

#include <chrono>
#include <unordered_map>

#include "neighbours.h"
#include "varo/core.h"

namespace varo::host {
namespace {

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Event ids of one run start past every id of an earlier run (microseconds since the epoch
// fit a JavaScript number), so a page resuming with an old id is told it missed events.
uint64_t FirstEventId() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

DeviceFacts::DeviceFacts(DeviceFactsOptions options, std::string& warning)
    : vendors_(VendorIndex::Load(options.ieeeDataDir)),
      history_(options.historyPath.empty() ? nullptr
                                           : DeviceHistory::Open(core::SysPath(options.historyPath),
                                                                 options.limits, warning)),
      events_(FirstEventId()),
      follower_(events_, history_.get(), std::move(options.ranges), Now) {
    if (!options.historyPath.empty() && !history_)
        warning = "device history " + options.historyPath + " not kept: " + warning;
    if (vendors_.size() == 0)
        warning += std::string(warning.empty() ? "" : "; ") + "no manufacturer registry in " +
                   options.ieeeDataDir;
    follower_.Poll();
    thread_ = std::thread([this] { follower_.Run(stop_); });
}

DeviceFacts::~DeviceFacts() {
    stop_ = true;
    events_.WakeAll();
    if (thread_.joinable()) thread_.join();
}

void DeviceFacts::AddVendor(const std::string& identifier, Json::Value& entry) const {
    const Vendor vendor = vendors_.Lookup(identifier);
    entry["vendor"] = vendor.kind == VendorKind::kKnown ? Json::Value(std::string(vendor.name))
                                                        : Json::Value(Json::nullValue);
    entry["private_address"] = vendor.kind == VendorKind::kPrivate;
}

Json::Value DeviceFacts::Devices() const {
    const NeighbourTable neighbours = NeighbourTable::Read();
    std::unordered_map<std::string, DeviceRecord> seen;
    if (history_)
        for (DeviceRecord& d : history_->Devices()) seen.emplace(d.identifier, std::move(d));
    Json::Value list(Json::arrayValue);
    for (const auto& [address, lease] : follower_.Leases()) {
        Json::Value& entry = list.append(Json::objectValue);
        entry["address"] = address;
        entry["family"] = address.find(':') == std::string::npos ? 4 : 6;
        entry["ifname"] = lease.ifname;
        entry["identifier"] = lease.identifier;
        entry["hostname"] = lease.hostname;
        entry["expiry"] = static_cast<Json::Int64>(lease.expiry);
        const Neighbour n = neighbours.Find(lease.ifname, address);
        entry["presence"] = PresenceName(n.presence);
        entry["confirmed_ago"] = n.confirmedAgo && n.presence != Presence::kOffline
                                     ? Json::Value(*n.confirmedAgo)
                                     : Json::Value(Json::nullValue);
        AddVendor(lease.identifier, entry);
        const auto known = seen.find(lease.identifier);
        entry["first_seen"] = known == seen.end()
                                  ? Json::Value(Json::nullValue)
                                  : Json::Value(static_cast<Json::Int64>(known->second.firstSeen));
        entry["last_seen"] = known == seen.end()
                                 ? Json::Value(Json::nullValue)
                                 : Json::Value(static_cast<Json::Int64>(known->second.lastSeen));
    }
    Json::Value data(Json::objectValue);
    data["devices"] = std::move(list);
    data["history"] = history_ != nullptr;
    data["last_event"] = static_cast<Json::UInt64>(events_.LastId());
    return data;
}

Json::Value DeviceFacts::Device(const std::string& identifier) const {
    if (!history_) return Json::nullValue;
    const std::optional<DeviceRecord> device = history_->Device(identifier);
    if (!device) return Json::nullValue;
    Json::Value data(Json::objectValue);
    data["identifier"] = identifier;
    data["first_seen"] = static_cast<Json::Int64>(device->firstSeen);
    data["last_seen"] = static_cast<Json::Int64>(device->lastSeen);
    AddVendor(identifier, data);
    Json::Value& holdings = data["holdings"] = Json::arrayValue;
    for (const HoldingRecord& h : history_->Holdings(identifier)) {
        Json::Value& entry = holdings.append(Json::objectValue);
        entry["address"] = h.address;
        entry["hostname"] = h.hostname;
        entry["ifname"] = h.ifname;
        entry["first_seen"] = static_cast<Json::Int64>(h.firstSeen);
        entry["last_seen"] = static_cast<Json::Int64>(h.lastSeen);
    }
    return data;
}

Json::Value DeviceFacts::Pool(const std::string& ifname, int family, int64_t since) const {
    Json::Value data(Json::objectValue);
    data["ifname"] = ifname;
    data["family"] = family;
    Json::Value& samples = data["samples"] = Json::arrayValue;
    if (history_)
        for (const PoolSample& s : history_->Samples(ifname, family, since)) {
            Json::Value& row = samples.append(Json::arrayValue);
            row.append(static_cast<Json::Int64>(s.at));
            row.append(static_cast<Json::UInt64>(s.used));
            row.append(static_cast<Json::UInt64>(s.size));
        }
    return data;
}

bool DeviceFacts::Forget(const std::string& identifier) {
    return history_ && history_->Forget(identifier);
}

}  // namespace varo::host
