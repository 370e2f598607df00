/*
 * Joins the leases that the follower reads from the log with presence, manufacturer, history and
 * pool figures, and writes the result as JSON. Two threads run for the life of a DeviceFacts: one
 * follows the lease log and has Describe word its events, the other calls CheckPresence
 * periodically and publishes presence changes to the same event log. They share the last neighbour
 * table under presenceMutex_ and the cached lease context under contextMutex_. Queries such as
 * DevicesJson and Pool gather their figures when called. The constructor reads the neighbour table
 * and polls the log once before it starts the threads, and the destructor joins them before the
 * members go.
 */
#include "device_facts.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <unordered_map>

#include "varo/core.h"
#include "varo/webapi.h"

namespace varo::host {
namespace {

// The store's folder, made on first use (mode 0750: the history names the network's devices).
void MakeFolderOf(const std::string& systemPath) {
    // Starts past the leading slash and makes a folder at each later one, so for /a/b/c.db it
    // makes /a and /a/b but nothing for the file name. The result of mkdir is ignored because
    // folders that exist already fail too; a folder that is really missing shows when the store is
    // opened.
    const std::string path = core::SysPath(systemPath);
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        (void)::mkdir(path.substr(0, slash).c_str(), 0750);
}

// What is known of one lease beyond its record in the log.
struct LeaseFacts {
    Neighbour neighbour;
    Vendor vendor;
    // Times left empty are written as null: without history the first three stay empty, and so
    // they do for a device the history does not know.
    std::optional<int64_t> firstSeen, lastSeen, addressSince, remaining;
};

// `"name":`, after a comma unless it opens the object.
void AppendKey(std::string& out, std::string_view name) {
    // Looks at the last character, so `out` must not be empty. A finished value never ends in an
    // opening brace here, since the values are strings, numbers, true, false or null.
    if (out.back() != '{') out.push_back(',');
    VARO::AppendJsonString(out, name);
    out.push_back(':');
}

// Integer is deduced from a std::optional only, which is why callers wrap plain numbers such as
// the expiry and the family.
template <class Integer>
void AppendNumber(std::string& out, std::optional<Integer> n) {
    if (!n) {
        out.append("null");
        return;
    }
    // The longest 64-bit value takes 20 characters with its sign, so to_chars always has room and
    // its error code needs no check.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *n).ptr);
}

// One device's object, members in name order (the order of every answer the host writes
// from a JSON tree): the lease, its presence, its manufacturer and its history.
void AppendDevice(std::string& out, const std::string& address, const FollowedLease& lease,
                  const LeaseFacts& facts) {
    // The keys are written by hand, so a new member must be put at its sorted place to keep the
    // order.
    out.push_back('{');
    AppendKey(out, "address");
    VARO::AppendJsonString(out, address);
    AppendKey(out, "address_since");
    AppendNumber(out, facts.addressSince);
    AppendKey(out, "confirmed_ago");
    AppendNumber(out, ConfirmedAgo(facts.neighbour));
    AppendKey(out, "expiry");
    AppendNumber(out, std::optional<int64_t>(lease.expiry));
    AppendKey(out, "family");
    AppendNumber(out, std::optional<int>(FamilyOf(address)));
    AppendKey(out, "first_seen");
    AppendNumber(out, facts.firstSeen);
    AppendKey(out, "hostname");
    VARO::AppendJsonString(out, lease.hostname);
    AppendKey(out, "identifier");
    VARO::AppendJsonString(out, lease.identifier);
    AppendKey(out, "ifname");
    VARO::AppendJsonString(out, lease.ifname);
    AppendKey(out, "last_seen");
    AppendNumber(out, facts.lastSeen);
    AppendKey(out, "presence");
    VARO::AppendJsonString(out, PresenceName(facts.neighbour.presence));
    AppendKey(out, "private_address");
    out.append(facts.vendor.kind == VendorKind::kPrivate ? "true" : "false");
    AppendKey(out, "remaining");
    AppendNumber(out, facts.remaining);
    AppendKey(out, "vendor");
    if (facts.vendor.kind == VendorKind::kKnown)
        VARO::AppendJsonString(out, facts.vendor.name);
    else
        out.append("null");
    out.push_back('}');
}

// Event ids of one run start past every id of an earlier run (microseconds since the epoch
// fit a JavaScript number), so a page resuming with an old id is told it missed events.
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

// Members are built in the order the class declares them: pools_ copies the source before
// follower_ takes it by move, and the store and event log exist before the follower that is given
// them. The callback uses presenceMutex_ and neighbours_, which are declared after follower_, so
// it must not run before the constructor's body.
DeviceFacts::DeviceFacts(DeviceFactsOptions options, std::string& warning)
    : pools_(options.pools),
      vendors_(VendorIndex::Load(options.ieeeDataDir)),
      history_(
          options.historyPath.empty()
              ? nullptr
              : (MakeFolderOf(options.historyPath),
                 DeviceHistory::Open(core::SysPath(options.historyPath), options.limits, warning))),
      events_(FirstEventId()),
      follower_(events_, history_.get(), std::move(options.pools), UnixNow,
                [this](const std::string& address, const FollowedLease& lease) {
                    return Describe(address, lease);
                }) {
    // At this point `warning` holds the reason left by Open; it is put behind the path, and a
    // missing registry is added after a semicolon.
    if (!options.historyPath.empty() && !history_)
        warning = "device history " + options.historyPath + " not kept: " + warning;
    if (vendors_.size() == 0)
        warning += std::string(warning.empty() ? "" : "; ") + "no manufacturer registry in " +
                   options.ieeeDataDir;
    // The table first, so that the lease events of the log as it is describe its leases as
    // the kernel has them (the next check publishes what changed since).
    CheckPresence();
    // This first poll runs on the constructing thread, before either thread exists, so it cannot
    // overlap with the follower's own loop.
    follower_.Poll();
    thread_ = std::thread([this] { follower_.Run(stop_); });
    presenceThread_ = std::thread([this] {
        while (!stop_) {
            // The wait is cut into 50 sleeps of 100 ms, so the destructor waits for about one
            // slice and not for the full five seconds.
            for (int i = 0; i < kPresenceSeconds * 10 && !stop_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!stop_) CheckPresence();
        }
    });
}

// stop_ is set before anything is woken or joined, so that a woken thread finds it true. Both
// threads use this object's members and must have ended before those are destroyed.
DeviceFacts::~DeviceFacts() {
    stop_ = true;
    events_.WakeAll();
    if (thread_.joinable()) thread_.join();
    if (presenceThread_.joinable()) presenceThread_.join();
}

size_t DeviceFacts::CheckPresence() {
    // Read before the lock is taken, so Describe does not wait on presenceMutex_ while the
    // kernel's table is fetched.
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
        // Replaced only after the walk, which compares with the old map and table. The new map
        // holds just the leases walked, so the addresses of ended leases drop out of it.
        presence_ = std::move(now);
        neighbours_ = std::move(table);
    }
    // Published after presenceMutex_ is released, so a Describe on the follower's thread is not
    // held up by it.
    for (const Json::Value& change : changes)
        events_.Publish("presence", VARO::ToCompactJson(change));
    return changes.size();
}

void DeviceFacts::AddPresence(const Neighbour& n, Json::Value& entry) const {
    entry["presence"] = PresenceName(n.presence);
    const std::optional<uint32_t> ago = ConfirmedAgo(n);
    entry["confirmed_ago"] = ago ? Json::Value(*ago) : Json::Value(Json::nullValue);
}

dhcp::LeaseContext DeviceFacts::Context() const {
    const int64_t now = UnixNow();
    std::lock_guard<std::mutex> lock(contextMutex_);
    // Compares with != so that a clock set back also renews the context. The source is asked under
    // the lock: of 200 events described within one second, the first asks and the others copy its
    // answer.
    if (!context_ || now != contextAt_) {
        context_ = pools_ ? pools_(now).context : dhcp::LeaseContext();
        contextAt_ = now;
    }
    dhcp::LeaseContext context = *context_;
    context.now = now;
    return context;
}

std::string DeviceFacts::Describe(const std::string& address, const FollowedLease& lease) const {
    LeaseFacts facts;
    facts.vendor = vendors_.Lookup(lease.identifier);
    // Context() takes and releases contextMutex_ before presenceMutex_ is taken below, so the two
    // are not held together here.
    facts.remaining = dhcp::RemainingSeconds(address, lease, Context());
    {
        std::lock_guard<std::mutex> lock(presenceMutex_);
        // Uses the table of the last check, not a fresh read per event. CheckPresence relies on
        // this when it compares a new lease with that same table.
        facts.neighbour = neighbours_.Find(lease.ifname, address);
    }
    if (history_) {
        if (const std::optional<DeviceRecord> known = history_->Device(lease.identifier)) {
            facts.firstSeen = known->firstSeen;
            facts.lastSeen = known->lastSeen;
        }
        // Since when the device has held this address (the earliest sighting of the pair).
        for (const HoldingRecord& h : history_->Holdings(lease.identifier))
            if (h.address == address && (!facts.addressSince || h.firstSeen < *facts.addressSince))
                facts.addressSince = h.firstSeen;
    }
    std::string out;
    AppendDevice(out, address, lease, facts);
    return out;
}

// A private address has no name to give, so it gets a null vendor and a true private_address; a
// null vendor with false means the manufacturer is unknown.
void DeviceFacts::AddVendor(const std::string& identifier, Json::Value& entry) const {
    const Vendor vendor = vendors_.Lookup(identifier);
    entry["vendor"] = vendor.kind == VendorKind::kKnown ? Json::Value(std::string(vendor.name))
                                                        : Json::Value(Json::nullValue);
    entry["private_address"] = vendor.kind == VendorKind::kPrivate;
}

std::string DeviceFacts::DevicesJson() const {
    // The id first: every event up to it changed the leases before the walk below reads
    // them, so a page that resumes from it misses nothing (it may see a change twice).
    const uint64_t lastEvent = events_.LastId();
    // One fresh table, one context and one read of all sightings serve the whole walk. Every
    // remaining time is thus counted from the same moment, and the history is not queried per
    // lease as in Describe. The local table needs no presenceMutex_.
    const NeighbourTable neighbours = NeighbourTable::Read();
    const dhcp::LeaseContext context = Context();
    const std::unordered_map<std::string, DeviceSightings> sightings =
        history_ ? history_->Sightings() : std::unordered_map<std::string, DeviceSightings>();
    std::string out = "{\"devices\":[";
    follower_.ForEach([&](const std::string& address, const FollowedLease& lease) {
        LeaseFacts facts;
        facts.neighbour = neighbours.Find(lease.ifname, address);
        facts.vendor = vendors_.Lookup(lease.identifier);
        facts.remaining = dhcp::RemainingSeconds(address, lease, context);
        const auto known = sightings.find(lease.identifier);
        if (known != sightings.end()) {
            facts.firstSeen = known->second.firstSeen;
            facts.lastSeen = known->second.lastSeen;
            for (const auto& [held, since] : known->second.addressSince)
                if (held == address) facts.addressSince = since;
        }
        // The text ends in an opening bracket only before the first device; after that it ends in
        // a closing brace and needs a comma.
        if (out.back() != '[') out.push_back(',');
        AppendDevice(out, address, lease, facts);
    });
    out.append("],\"history\":").append(history_ ? "true" : "false");
    out.append(",\"last_event\":").append(std::to_string(lastEvent)).push_back('}');
    return out;
}

Json::Value DeviceFacts::Device(const std::string& identifier) const {
    // Null stands both for no history kept and for a device the history does not know.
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
    // The reference stays valid while the figures are added to `data`, because JsonCpp keeps an
    // object's members in a std::map.
    Json::Value& samples = data["samples"] = Json::arrayValue;
    for (const char* figure : {"used", "size", "leased", "reserved"})
        data[figure] = Json::nullValue;
    const PoolSource source = pools_ ? pools_(UnixNow()) : PoolSource();
    dhcp::LeaseFiles files;
    // The lease files are read only when both module answers are good. If any of the three fails,
    // the figures keep the nulls set above, so a failed read does not look like an empty pool.
    if (source.serversOk && source.reservationsOk && dhcp::ReadLeaseFiles(files))
        for (const dhcp::PoolRange& range : source.ranges) {
            if (range.ifname != ifname || range.family != family) continue;
            if (const auto usage = dhcp::UsageOf(range, files.leases, source.context)) {
                data["used"] = static_cast<Json::UInt64>(usage->used);
                data["size"] = static_cast<Json::UInt64>(usage->size);
                data["leased"] = static_cast<Json::UInt64>(usage->leased);
                data["reserved"] = static_cast<Json::UInt64>(usage->reserved);
            }
        }
    // Without a store the current figures are still answered, with an empty list of samples.
    if (!history_) return data;
    // The lower bound also keeps a zero or negative step out of the remainder below.
    step = std::max<int64_t>(step, 60);
    std::vector<PoolSample> merged;
    for (const PoolSample& s : history_->Samples(ifname, family, since)) {
        // Rounds down to the start of the step: with step 300, samples at 960, 1020 and 1080 all
        // fall to 900, and if they used 5, 9 and 7 addresses the one with 9 is kept. The first
        // time answered can therefore lie before `since`.
        const int64_t at = s.at - s.at % step;
        // Compares with the last merged entry only, so one entry per step depends on Samples
        // returning them in time order.
        if (!merged.empty() && merged.back().at == at) {
            // On equal use the later sample wins, so the size shown is the more recent one.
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

// An empty result means success. The reason is fetched from the store only after its Forget has
// returned false.
std::optional<DeviceFacts::ForgetFailure> DeviceFacts::Forget(const std::string& identifier) {
    if (!history_) return ForgetFailure{"no device history is kept", false};
    if (history_->Forget(identifier)) return std::nullopt;
    const DeviceHistory::Failure failure = history_->LastFailure();
    return ForgetFailure{failure.reason, failure.full};
}

// Three outcomes: empty when no store is open, otherwise true or false as the store reports, so
// callers can tell history that is off from history that is failing.
std::optional<bool> DeviceFacts::HistoryUp() const {
    if (!history_) return std::nullopt;
    return history_->Up();
}

}  // namespace varo::host
