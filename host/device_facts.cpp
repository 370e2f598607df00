#include "device_facts.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "varo/core.h"
#include "varo/webapi.h"

namespace varo::host {
namespace {

// Event ids of one run start past every id of an earlier run (microseconds since the epoch
// fit a JavaScript number), so a page resuming with an old id is told it missed events.
// The store's folder, made on first use (mode 0750: the history names the network's devices).
void MakeFolderOf(const std::string& systemPath) {
    const std::string path = core::SysPath(systemPath);
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        (void)::mkdir(path.substr(0, slash).c_str(), 0750);
}

uint64_t FirstEventId() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<PoolRange> PoolRangesOf(const Json::Value& servers) {
    std::vector<PoolRange> ranges;
    if (!servers.isObject() || !servers["data"].isArray()) return ranges;
    for (const Json::Value& entry : servers["data"]) {
        if (!entry.isObject() || !entry["ifname"].isString()) continue;
        for (const auto& [member, family] : {std::pair{"ipv4", 4}, std::pair{"ipv6", 6}}) {
            const Json::Value& conf = entry[member];
            if (!conf.isObject() || !conf["enable"].isBool() || !conf["enable"].asBool() ||
                !conf["begin"].isString() || !conf["end"].isString())
                continue;
            const std::string begin = conf["begin"].asString(), end = conf["end"].asString();
            ranges.push_back({entry["ifname"].asString(), family, begin.substr(0, begin.find('%')),
                              end.substr(0, end.find('%'))});
        }
    }
    return ranges;
}

DeviceFacts::DeviceFacts(DeviceFactsOptions options, std::string& warning)
    : vendors_(VendorIndex::Load(options.ieeeDataDir)),
      history_(
          options.historyPath.empty()
              ? nullptr
              : (MakeFolderOf(options.historyPath),
                 DeviceHistory::Open(core::SysPath(options.historyPath), options.limits, warning))),
      events_(FirstEventId()),
      follower_(events_, history_.get(), std::move(options.ranges), UnixNow,
                [this](Json::Value& entry) { Describe(entry); }) {
    if (!options.historyPath.empty() && !history_)
        warning = "device history " + options.historyPath + " not kept: " + warning;
    if (vendors_.size() == 0)
        warning += std::string(warning.empty() ? "" : "; ") + "no manufacturer registry in " +
                   options.ieeeDataDir;
    // The table first, so that the lease events of the log as it is describe its leases as
    // the kernel has them (the next check publishes what changed since).
    CheckPresence();
    follower_.Poll();
    thread_ = std::thread([this] { follower_.Run(stop_); });
    presenceThread_ = std::thread([this] {
        while (!stop_) {
            for (int i = 0; i < kPresenceSeconds * 10 && !stop_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!stop_) CheckPresence();
        }
    });
}

DeviceFacts::~DeviceFacts() {
    stop_ = true;
    events_.WakeAll();
    if (thread_.joinable()) thread_.join();
    if (presenceThread_.joinable()) presenceThread_.join();
}

size_t DeviceFacts::CheckPresence() {
    NeighbourTable table = NeighbourTable::Read();
    std::unordered_map<std::string, Presence> now;
    std::vector<Json::Value> changes;
    {
        std::lock_guard<std::mutex> lock(presenceMutex_);
        follower_.ForEach([&](const std::string& address, const FollowedLease& lease) {
            const Neighbour n = table.Find(lease.ifname, address);
            now.emplace(address, n.presence);
            // A lease seen for the first time was described by its own lease event, with the
            // table the last check read: a change since then is news too.
            const auto before = presence_.find(address);
            const Presence was = before != presence_.end()
                                     ? before->second
                                     : neighbours_.Find(lease.ifname, address).presence;
            if (was == n.presence) return;
            Json::Value change(Json::objectValue);
            change["address"] = address;
            change["ifname"] = lease.ifname;
            change["identifier"] = lease.identifier;
            AddPresence(n, change);
            changes.push_back(std::move(change));
        });
        presence_ = std::move(now);
        neighbours_ = std::move(table);
    }
    for (const Json::Value& change : changes)
        events_.Publish("presence", VARO::ToCompactJson(change));
    return changes.size();
}

void DeviceFacts::AddPresence(const Neighbour& n, Json::Value& entry) const {
    entry["presence"] = PresenceName(n.presence);
    entry["confirmed_ago"] = n.confirmedAgo && n.presence != Presence::kOffline
                                 ? Json::Value(*n.confirmedAgo)
                                 : Json::Value(Json::nullValue);
}

void DeviceFacts::Describe(Json::Value& entry) const {
    const std::string identifier = entry["identifier"].asString();
    AddVendor(identifier, entry);
    {
        std::lock_guard<std::mutex> lock(presenceMutex_);
        AddPresence(neighbours_.Find(entry["ifname"].asString(), entry["address"].asString()),
                    entry);
    }
    const std::optional<DeviceRecord> known =
        history_ ? history_->Device(identifier) : std::nullopt;
    entry["first_seen"] =
        known ? Json::Value(static_cast<Json::Int64>(known->firstSeen)) : Json::Value();
    entry["last_seen"] =
        known ? Json::Value(static_cast<Json::Int64>(known->lastSeen)) : Json::Value();
    // Since when the device has held this address (the earliest sighting of the pair).
    Json::Value since;
    if (history_)
        for (const HoldingRecord& h : history_->Holdings(identifier))
            if (h.address == entry["address"].asString() &&
                (since.isNull() || h.firstSeen < since.asInt64()))
                since = static_cast<Json::Int64>(h.firstSeen);
    entry["address_since"] = since;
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
    std::unordered_map<std::string, int64_t> since;
    if (history_) {
        for (DeviceRecord& d : history_->Devices()) seen.emplace(d.identifier, std::move(d));
        since = history_->AddressesSince();
    }
    const auto time = [](const auto& map, const std::string& key, auto field) {
        const auto at = map.find(key);
        return at == map.end() ? Json::Value()
                               : Json::Value(static_cast<Json::Int64>(field(at->second)));
    };
    Json::Value list(Json::arrayValue);
    for (const auto& [address, lease] : follower_.Leases()) {
        Json::Value& entry = list.append(LeaseValue(address, lease));
        AddPresence(neighbours.Find(lease.ifname, address), entry);
        AddVendor(lease.identifier, entry);
        entry["first_seen"] =
            time(seen, lease.identifier, [](const DeviceRecord& d) { return d.firstSeen; });
        entry["last_seen"] =
            time(seen, lease.identifier, [](const DeviceRecord& d) { return d.lastSeen; });
        entry["address_since"] =
            time(since, lease.identifier + " " + address, [](int64_t t) { return t; });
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

Json::Value DeviceFacts::Pool(const std::string& ifname, int family, int64_t since,
                              int64_t step) const {
    Json::Value data(Json::objectValue);
    data["ifname"] = ifname;
    data["family"] = family;
    Json::Value& samples = data["samples"] = Json::arrayValue;
    if (!history_) return data;
    step = std::max<int64_t>(step, 60);
    std::vector<PoolSample> merged;
    for (const PoolSample& s : history_->Samples(ifname, family, since)) {
        const int64_t at = s.at - s.at % step;
        if (!merged.empty() && merged.back().at == at) {
            if (s.used >= merged.back().used) merged.back() = {ifname, family, at, s.used, s.size};
        } else {
            merged.push_back({ifname, family, at, s.used, s.size});
        }
    }
    for (const PoolSample& s : merged) {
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
