#include "device_history.h"

#include <utility>

#include "dhcp_log.h"

namespace varo::host {
namespace {

constexpr char kLogUnit[] = "device_history";

using Statement = std::unique_ptr<sqlite3_stmt, core::Closer<&sqlite3_finalize>>;

Statement Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    // On an error the pointer stays null and so does the returned Statement, which is why callers
    // test it before binding. The reason can still be read from the connection.
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    return Statement(statement);
}

void Bind(sqlite3_stmt* s, int at, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away before the statement
    // is stepped. Parameter numbers start at 1, column numbers at 0.
    sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
void Bind(sqlite3_stmt* s, int at, int64_t value) { sqlite3_bind_int64(s, at, value); }

std::string Text(sqlite3_stmt* s, int column) {
    // The text is fetched before its length, so the length counts the bytes of the UTF-8 form just
    // made. SQLite owns the buffer and reuses it at the next step, hence the copy. A NULL column
    // gives an empty string.
    const auto* text = sqlite3_column_text(s, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

// Runs a statement that returns no rows; true when it completed.
template <class... Args>
bool Run(sqlite3* db, const char* sql, const Args&... args) {
    Statement s = Prepare(db, sql);
    if (!s) return false;
    // The fold over the comma runs from left to right, so the first argument becomes ?1, the
    // second ?2 and so on. The order of the arguments must follow the numbers in the SQL.
    int at = 0;
    (Bind(s.get(), ++at, args), ...);
    return sqlite3_step(s.get()) == SQLITE_DONE;
}

// Schema version 1. WITHOUT ROWID tables keyed as they are searched.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS device(
  identifier TEXT PRIMARY KEY, first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS device_last_seen ON device(last_seen);
CREATE TABLE IF NOT EXISTS holding(
  identifier TEXT NOT NULL, address TEXT NOT NULL, hostname TEXT NOT NULL, ifname TEXT NOT NULL,
  first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL,
  PRIMARY KEY(identifier, address, hostname, ifname)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS pool_sample(
  ifname TEXT NOT NULL, family INTEGER NOT NULL, at INTEGER NOT NULL,
  used INTEGER NOT NULL, size INTEGER NOT NULL,
  PRIMARY KEY(ifname, family, at)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS setting(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
PRAGMA user_version = 1;
)";

}  // namespace

std::unique_ptr<DeviceHistory> DeviceHistory::Open(const std::string& realPath,
                                                   DeviceHistoryLimits limits, std::string& error) {
    sqlite3* raw = nullptr;
    // No locking inside SQLite: every use of the connection holds the store's own mutex,
    // and a lock taken again on each call to read a column is most of a large read.
    const int opened = sqlite3_open_v2(
        realPath.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
        nullptr);
    // SQLite can hand back a connection even when opening failed, and it must be closed all the
    // same. Owning it before the check covers both ways out, and the message is read while it is
    // still open.
    Db db(raw);
    if (opened != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : "out of memory";
        return nullptr;
    }
    // A lock held by another process is waited for up to 5 seconds before a statement fails as
    // busy.
    sqlite3_busy_timeout(db.get(), 5000);
    std::unique_ptr<DeviceHistory> history(new DeviceHistory(std::move(db), limits));
    // Opening does not read the file yet, so this first query is what finds out whether it is a
    // database. A new file answers 0 and gets version 1 from the schema below.
    Statement version = Prepare(history->db_.get(), "PRAGMA user_version");
    if (!version || sqlite3_step(version.get()) != SQLITE_ROW) {
        error = sqlite3_errmsg(history->db_.get());  // not a database ("file is not a database")
        return nullptr;
    }
    // Checked before anything is written, so the file of a newer schema is left as it was.
    if (sqlite3_column_int(version.get(), 0) > 1) {
        error = "written by a newer version of the program";
        return nullptr;
    }
    // Finalised first, since a statement that has not run to its end keeps a read transaction
    // open, and the journal mode cannot change inside one.
    version.reset();
    // The schema runs at every opening; its IF NOT EXISTS clauses leave existing tables and their
    // rows alone.
    if (!history->Exec("PRAGMA journal_mode=WAL") || !history->Exec("PRAGMA synchronous=NORMAL") ||
        !history->Exec(kSchema)) {
        error = sqlite3_errmsg(history->db_.get());
        return nullptr;
    }
    return history;
}

DeviceHistory::~DeviceHistory() = default;

bool DeviceHistory::Exec(const char* sql) {
    return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool DeviceHistory::Finish(bool ok) {
    if (ok && Exec("COMMIT")) return true;
    // The reason of the failed step, before the rollback's own result replaces it.
    failure_ = {sqlite3_errmsg(db_.get()), sqlite3_errcode(db_.get()) == SQLITE_FULL};
    Exec("ROLLBACK");
    return false;
}

bool DeviceHistory::Wrote(bool ok, const char* what, bool adds) {
    if (!ok) {
        if (up_.exchange(false))
            VARO_LOG_ERR("device history: %s failed: %s", what, failure_.reason.c_str());
    } else if (adds) {
        up_ = true;
    }
    return ok;
}

DeviceHistory::Failure DeviceHistory::LastFailure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

bool DeviceHistory::Record(const std::vector<LeaseSighting>& sightings,
                           const std::vector<PoolSample>& samples) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sightings.empty() && samples.empty()) return true;
    if (!Exec("BEGIN IMMEDIATE")) return Wrote(Finish(false), "recording sightings");
    Statement device = Prepare(db_.get(),
                               "INSERT INTO device VALUES(?1, ?2, ?2) ON CONFLICT(identifier) DO "
                               "UPDATE SET last_seen = max(last_seen, ?2), "
                               "first_seen = min(first_seen, ?2)");
    Statement holding = Prepare(db_.get(),
                                "INSERT INTO holding VALUES(?1, ?2, ?3, ?4, ?5, ?5) ON "
                                "CONFLICT(identifier, address, hostname, ifname) DO UPDATE SET "
                                "last_seen = max(last_seen, ?5), first_seen = min(first_seen, ?5)");
    Statement sample =
        Prepare(db_.get(), "INSERT OR REPLACE INTO pool_sample VALUES(?1, ?2, ?3, ?4, ?5)");
    bool ok = device && holding && sample;
    for (size_t i = 0; ok && i < sightings.size(); ++i) {
        const LeaseSighting& s = sightings[i];
        sqlite3_reset(device.get());
        Bind(device.get(), 1, s.identifier);
        Bind(device.get(), 2, s.seen);
        sqlite3_reset(holding.get());
        Bind(holding.get(), 1, s.identifier);
        Bind(holding.get(), 2, s.address);
        Bind(holding.get(), 3, s.hostname);
        Bind(holding.get(), 4, s.ifname);
        Bind(holding.get(), 5, s.seen);
        ok =
            sqlite3_step(device.get()) == SQLITE_DONE && sqlite3_step(holding.get()) == SQLITE_DONE;
    }
    for (size_t i = 0; ok && i < samples.size(); ++i) {
        const PoolSample& p = samples[i];
        sqlite3_reset(sample.get());
        Bind(sample.get(), 1, p.ifname);
        Bind(sample.get(), 2, static_cast<int64_t>(p.family));
        Bind(sample.get(), 3, p.at);
        Bind(sample.get(), 4, static_cast<int64_t>(p.used));
        Bind(sample.get(), 5, static_cast<int64_t>(p.size));
        ok = sqlite3_step(sample.get()) == SQLITE_DONE;
    }
    device.reset();
    holding.reset();
    sample.reset();
    return Wrote(Finish(ok), "recording sightings");
}

bool DeviceHistory::Prune(int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Exec("BEGIN IMMEDIATE")) return Wrote(Finish(false), "pruning", false);
    const int64_t deviceCutoff = now - limits_.maxAgeSeconds;
    const bool ok =
        Run(db_.get(), "DELETE FROM device WHERE last_seen < ?1", deviceCutoff) &&
        // Past the size bound, the devices seen longest ago go.
        Run(db_.get(),
            "DELETE FROM device WHERE identifier IN (SELECT identifier FROM device "
            "ORDER BY last_seen DESC, identifier LIMIT -1 OFFSET ?1)",
            static_cast<int64_t>(limits_.maxDevices)) &&
        Run(db_.get(),
            "DELETE FROM holding WHERE last_seen < ?1 OR identifier NOT IN "
            "(SELECT identifier FROM device)",
            deviceCutoff) &&
        // A device that changes its address or name often keeps its most recent pairs.
        Run(db_.get(),
            "DELETE FROM holding WHERE (identifier, address, hostname, ifname) IN ("
            "SELECT identifier, address, hostname, ifname FROM (SELECT identifier, address, "
            "hostname, ifname, row_number() OVER (PARTITION BY identifier ORDER BY last_seen "
            "DESC) AS n FROM holding) WHERE n > ?1)",
            static_cast<int64_t>(limits_.maxHoldingsPerDevice)) &&
        Run(db_.get(), "DELETE FROM pool_sample WHERE at < ?1", now - limits_.sampleAgeSeconds);
    return Wrote(Finish(ok), "pruning", false);
}

bool DeviceHistory::Forget(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool ok = Exec("BEGIN IMMEDIATE") &&
                    Run(db_.get(), "DELETE FROM device WHERE identifier = ?1", identifier) &&
                    Run(db_.get(), "DELETE FROM holding WHERE identifier = ?1", identifier);
    return Wrote(Finish(ok), "forgetting a device", false);
}

std::vector<DeviceRecord> DeviceHistory::Devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceRecord> devices;
    Statement s = Prepare(db_.get(), "SELECT identifier, first_seen, last_seen FROM device");
    // The query asks for no order, so callers must not count on one.
    while (s && sqlite3_step(s.get()) == SQLITE_ROW)
        devices.push_back(
            {Text(s.get(), 0), sqlite3_column_int64(s.get(), 1), sqlite3_column_int64(s.get(), 2)});
    return devices;
}

std::optional<DeviceRecord> DeviceHistory::Device(const std::string& identifier) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s = Prepare(
        db_.get(), "SELECT identifier, first_seen, last_seen FROM device WHERE identifier = ?1");
    if (!s) return std::nullopt;
    Bind(s.get(), 1, identifier);
    // No row and a failed step both give nullopt.
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    return DeviceRecord{Text(s.get(), 0), sqlite3_column_int64(s.get(), 1),
                        sqlite3_column_int64(s.get(), 2)};
}

std::vector<HoldingRecord> DeviceHistory::Holdings(const std::string& identifier) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HoldingRecord> holdings;
    Statement s = Prepare(db_.get(),
                          "SELECT address, hostname, ifname, first_seen, last_seen FROM holding "
                          "WHERE identifier = ?1 ORDER BY last_seen DESC, address LIMIT ?2");
    if (!s) return holdings;
    Bind(s.get(), 1, identifier);
    // Prune enforces the same maximum only when it runs. Between two runs a device can have more
    // rows, and the limit keeps the answer to the newest ones.
    Bind(s.get(), 2, static_cast<int64_t>(limits_.maxHoldingsPerDevice));
    while (sqlite3_step(s.get()) == SQLITE_ROW)
        holdings.push_back({Text(s.get(), 0), Text(s.get(), 1), Text(s.get(), 2),
                            sqlite3_column_int64(s.get(), 3), sqlite3_column_int64(s.get(), 4)});
    return holdings;
}

std::unordered_map<std::string, DeviceSightings> DeviceHistory::Sightings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unordered_map<std::string, DeviceSightings> sightings;
    // Both tables are kept in identifier order, so the join walks them side by side and the
    // rows of one device come together.
    Statement s = Prepare(db_.get(),
                          "SELECT d.identifier, d.first_seen, d.last_seen, h.address, "
                          "min(h.first_seen) FROM device d LEFT JOIN holding h "
                          "ON h.identifier = d.identifier GROUP BY d.identifier, h.address");
    // Remembers the entry of the current device from row to row. A device with two addresses gives
    // two rows: the first creates the entry and sets its times, the second only adds an address.
    // Pointers to the values of an unordered_map stay valid when it grows, so later insertions do
    // not break this one.
    DeviceSightings* device = nullptr;
    std::string identifier;
    while (s && sqlite3_step(s.get()) == SQLITE_ROW) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        // Compared as a view into SQLite's buffer, so a string is copied only when the device
        // changes. The view ends with the next step, which is why `identifier` keeps a copy of its
        // own.
        const std::string_view id(text ? text : "",
                                  static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)));
        if (!device || id != identifier) {
            identifier = id;
            device = &sightings[identifier];
            device->firstSeen = sqlite3_column_int64(s.get(), 1);
            device->lastSeen = sqlite3_column_int64(s.get(), 2);
        }
        // The left join keeps a device without holdings as a single row with a NULL address; it
        // gets its times and an empty list.
        if (sqlite3_column_type(s.get(), 3) != SQLITE_NULL)
            device->addressSince.emplace_back(Text(s.get(), 3), sqlite3_column_int64(s.get(), 4));
    }
    return sightings;
}

std::vector<PoolSample> DeviceHistory::Samples(const std::string& ifname, int family,
                                               int64_t since) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PoolSample> samples;
    Statement s = Prepare(db_.get(),
                          "SELECT at, used, size FROM pool_sample WHERE ifname = ?1 AND "
                          "family = ?2 AND at >= ?3 ORDER BY at");
    if (!s) return samples;
    Bind(s.get(), 1, ifname);
    Bind(s.get(), 2, static_cast<int64_t>(family));
    Bind(s.get(), 3, since);
    // Rows come in ascending time, with `since` itself included. DeviceFacts::Pool needs this
    // order to merge neighbouring samples.
    while (sqlite3_step(s.get()) == SQLITE_ROW)
        samples.push_back({ifname, family, sqlite3_column_int64(s.get(), 0),
                           static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1)),
                           static_cast<uint64_t>(sqlite3_column_int64(s.get(), 2))});
    return samples;
}

std::optional<std::string> DeviceHistory::Setting(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s = Prepare(db_.get(), "SELECT value FROM setting WHERE key = ?1");
    if (!s) return std::nullopt;
    Bind(s.get(), 1, key);
    // A key that was never set gives nullopt, which keeps it apart from one stored with an empty
    // value.
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    return Text(s.get(), 0);
}

bool DeviceHistory::SetSetting(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool ok = Exec("BEGIN IMMEDIATE") &&
                    Run(db_.get(), "INSERT OR REPLACE INTO setting VALUES(?1, ?2)", key, value);
    return Wrote(Finish(ok), "saving the lease log position");
}

}  // namespace varo::host
