// The metrics page: two module answers and a look at the root's files turned into
// Prometheus gauges. The server configuration and the reservations are asked through the
// module's table rows exactly as a request would ask for them (both only read), so the page
// shows what the API shows. The leases are read from the lease log and dnsmasq's lease file
// as the client list reads them (each logged address with the end time of its last line in
// dnsmasq's file, a reserved client never ending), but in memory only: the client list's
// pass writes the refreshed, pruned log back, and a scrape must change nothing.
#include "metrics.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <varo/core.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "api_params.h"
#include "lease_files.h"
#include "module.h"
#include "neighbours.h"

#ifndef VARO_VERSION
#define VARO_VERSION "unknown"
#endif

namespace varo::host {

namespace {

constexpr char kServerSwitch[] = "/etc/dhcpd/dhcpd.info";
// The service script's state: the configuration in force, the last one it refused, the
// output of its last `dnsmasq --test`, written by every check, and the pid of the dnsmasq it
// started on the configuration in force.
constexpr char kActiveConf[] = "/var/lib/varo-dhcp/dnsmasq.conf";
constexpr char kRefusedConf[] = "/var/lib/varo-dhcp/dnsmasq.conf.refused";
constexpr char kCheckOutput[] = "/var/run/varo-dhcp/dnsmasq.test.out";
constexpr char kDnsmasqPid[] = "/var/run/varo-dhcp/dnsmasq.pid";

constexpr const char* kFamilies[] = {"ipv4", "ipv6"};

using Key = std::pair<std::string, std::string>;  // (ifname, family)

const APITableEntry* FindRow(const APITableEntry* table, const char* api, int64_t version,
                             const char* method) {
    for (const APITableEntry* row = table; row && row->api; ++row)
        if (std::string(row->api) == api && row->version == version &&
            std::string(row->method) == method)
            return row;
    return nullptr;
}

// The data of a success answer of (api, version, method) to {}, or null when the module
// has no such row or answered with an error.
Json::Value Ask(const APITableEntry* table, const char* api, int64_t version, const char* method,
                bool& ok) {
    const APITableEntry* row = FindRow(table, api, version, method);
    ok = false;
    if (row == nullptr) return Json::Value();
    const VARO::APIResponse response = CallRow(*row, Json::Value(Json::objectValue));
    ok = response.IsSuccess();
    return ok ? response.GetData() : Json::Value();
}

std::string Escape(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.17g", value);
    return text;
}

class Page {
public:
    void Family(const char* name, const char* help) {
        out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n";
    }
    void Sample(const char* name, const std::string& labels, double value) {
        out_ << name;
        if (!labels.empty()) out_ << '{' << labels << '}';
        out_ << ' ' << Number(value) << '\n';
    }
    // A family of one sample per key.
    void Samples(const char* name, const char* help, const std::map<Key, double>& values);
    std::string Text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

std::string Labels(const Key& key) {
    return "ifname=\"" + Escape(key.first) + "\",family=\"" + key.second + "\"";
}

void Page::Samples(const char* name, const char* help, const std::map<Key, double>& values) {
    Family(name, help);
    for (const auto& [key, value] : values) Sample(name, Labels(key), value);
}

// An address of either family as a 128-bit number, so that ranges compare as numbers; the
// scope of an IPv6 text ("%eth0") is not part of the address.
struct Address {
    std::string family;
    unsigned __int128 value = 0;
};

bool ParseAddress(std::string_view text, Address& out) {
    const std::string plain(text.substr(0, text.find('%')));
    in_addr a4{};
    if (inet_pton(AF_INET, plain.c_str(), &a4) == 1 && plain.size() == text.size()) {
        out = {"ipv4", ntohl(a4.s_addr)};
        return true;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, plain.c_str(), &a6) != 1) return false;
    out.family = "ipv6";
    out.value = 0;
    for (unsigned char byte : a6.s6_addr) out.value = (out.value << 8) | byte;
    return true;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// One lease of the log, with the end time dnsmasq's file gives it.
struct Lease {
    std::string identifier;
    std::string ifname;
    long expiry = 0;
};

// The log's leases by address (the last record of an address wins), with the end times of
// dnsmasq's lease file; false when a file exists but cannot be read.
bool ReadLeases(std::map<std::string, Lease>& leases, size_t& records) {
    std::string log;
    if (!varo::core::ReadFile(kLeaseLogPath, log) && errno != ENOENT) return false;
    const std::vector<std::string_view> lines = varo::core::SplitLines(log);
    records = lines.size();
    for (std::string_view line : lines) {
        LeaseLogLine record;
        if (!ParseLeaseLogLine(line, record)) continue;
        Lease& lease = leases[std::string(record.address)];
        lease.expiry = record.expiry;
        lease.identifier = std::string(record.identifier);
        lease.ifname = std::string(record.ifname);
    }
    std::string dnsmasq;
    if (!varo::core::ReadFile(kDnsmasqLeasesPath, dnsmasq) && errno != ENOENT) return false;
    for (std::string_view line : varo::core::SplitLines(dnsmasq)) {
        DnsmasqLeaseLine record;
        if (!ParseDnsmasqLeaseLine(line, record)) continue;
        const auto known = leases.find(std::string(record.address));
        if (known != leases.end()) known->second.expiry = record.expiry;
    }
    return true;
}

bool ModTime(const char* systemPath, timespec& time) {
    struct stat st {};
    if (stat(varo::core::SysPath(systemPath).c_str(), &st) != 0) return false;
    time = st.st_mtim;
    return true;
}

bool Later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// True when the pid file names a process that runs dnsmasq on this root's configuration
// (the file may be stale and its pid reused), as the service script itself tests it.
bool DnsmasqRuns() {
    std::string pidText;
    if (!varo::core::ReadFile(kDnsmasqPid, pidText)) return false;
    const long pid = std::strtol(pidText.c_str(), nullptr, 10);
    if (pid <= 0) return false;
    // /proc is the real system's, not a file of the root.
    const std::unique_ptr<FILE, int (*)(FILE*)> file(
        std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r"), &std::fclose);
    if (!file) return false;
    std::string cmdline;
    char buf[4096];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, file.get())) > 0;)
        cmdline.append(buf, got);
    // The script names the file by its physical path (it finds its root with pwd -P).
    std::string active = varo::core::SysPath(kActiveConf);
    if (char* real = ::realpath(active.c_str(), nullptr)) {
        active = real;
        ::free(real);
    }
    const std::string wanted = "--conf-file=" + active;
    for (std::string_view arg : varo::core::SplitFields(cmdline, '\0'))
        if (arg == wanted) return true;
    return false;
}

bool ServiceEnabled() {
    char value[VLIBC_TEXT_MAX] = {};
    return VLIBCFileGetKeyValue(kServerSwitch, "enable", value, sizeof(value), 0) > 0 &&
           std::string(value) == "yes";
}

// One range of a server configuration.
struct Pool {
    Address begin, end;
};

}  // namespace

std::string MetricsText(const APITableEntry* table) {
    Page page;
    page.Family("varo_build_info", "1, labelled with the version of varo-webapi.");
    page.Sample("varo_build_info", "version=\"" + Escape(VARO_VERSION) + "\"", 1);
    page.Family("varo_dhcp_dnsmasq_up",
                "1 when the dnsmasq the service script started for this root runs, else 0.");
    page.Sample("varo_dhcp_dnsmasq_up", "", DnsmasqRuns() ? 1 : 0);
    const bool serviceOn = ServiceEnabled();
    page.Family("varo_dhcp_service_enabled", "1 when the DHCP service is switched on, else 0.");
    page.Sample("varo_dhcp_service_enabled", "", serviceOn ? 1 : 0);

    bool serverOk = false, reservationOk = false;
    const Json::Value servers = Ask(table, varo::api::kServer, 1, "get", serverOk);
    const Json::Value reservations = Ask(table, varo::api::kReservation, 2, "get", reservationOk);
    std::map<std::string, Lease> leaseLog;
    size_t records = 0;
    const bool leasesOk = ReadLeases(leaseLog, records);

    // Reserved (identifier, address) pairs and the reserved addresses of each family.
    std::set<std::pair<std::string, std::string>> reservedPairs;
    std::vector<Address> reservedAddresses;
    if (reservationOk) {
        page.Family("varo_dhcp_reservations", "Address reservations, per family.");
        for (const char* family : kFamilies) {
            const Json::Value& list = reservations["reservationList"][family];
            page.Sample("varo_dhcp_reservations", std::string("family=\"") + family + "\"",
                        list.isArray() ? list.size() : 0);
            for (const Json::Value& r : list) {
                const std::string ip = r["ip"].isString() ? r["ip"].asString() : "";
                reservedPairs.insert({Lower(r["clid"].isString() ? r["clid"].asString() : ""), ip});
                Address a;
                if (ParseAddress(ip, a)) reservedAddresses.push_back(a);
            }
        }
    }

    // Active leases: the client list's, so none while the service is switched off.
    std::map<Key, std::set<std::string>> active;
    std::map<Key, std::vector<Address>> activeAddresses;
    // Of those, the clients the kernel's neighbour table has confirmed on the link lately.
    std::map<Key, double> online;
    if (leasesOk && serviceOn) {
        const NeighbourTable neighbours = NeighbourTable::Read();
        const long now = static_cast<long>(std::time(nullptr));
        for (const auto& [ip, lease] : leaseLog) {
            Address a;
            if (!ParseAddress(ip, a)) continue;
            const bool reserved = reservedPairs.count({Lower(lease.identifier), ip}) > 0;
            if (!reserved && lease.expiry <= now) continue;
            const Key key{lease.ifname, a.family};
            if (!active[key].insert(ip).second) continue;
            activeAddresses[key].push_back(a);
            online[key] += neighbours.Find(lease.ifname, ip).presence == Presence::kOnline ? 1 : 0;
        }
    }

    std::map<Key, double> enabled, leases, sizes, used, ratios;
    std::map<Key, Pool> pools;
    if (serverOk) {
        for (const Json::Value& entry : servers["data"]) {
            const std::string ifname = entry["ifname"].isString() ? entry["ifname"].asString() : "";
            for (const char* family : kFamilies) {
                const Json::Value& conf = entry[family];
                if (!conf.isObject()) continue;
                const Key key{ifname, family};
                enabled[key] = conf["enable"].isBool() && conf["enable"].asBool() ? 1 : 0;
                leases[key] = 0;  // a configured interface has a series, 0 without leases
                const bool hasRange =
                    family == std::string("ipv4") ||
                    (conf["type"].isString() && conf["type"].asString() == "stateful");
                Pool pool;
                if (hasRange && conf["begin"].isString() && conf["end"].isString() &&
                    ParseAddress(conf["begin"].asString(), pool.begin) &&
                    ParseAddress(conf["end"].asString(), pool.end) && pool.begin.family == family &&
                    pool.end.family == family && pool.begin.value <= pool.end.value)
                    pools[key] = pool;
            }
        }
    }
    for (const auto& [key, ips] : active) leases[key] = static_cast<double>(ips.size());
    // Every series of the leases also has its online count, 0 included.
    for (const auto& entry : leases) online.emplace(entry.first, 0);
    for (const auto& item : pools) {
        // Named, not a structured binding: clang 14 cannot capture those in a lambda.
        const Key& key = item.first;
        const Pool& pool = item.second;
        const auto inside = [&](const Address& a) {
            return a.family == pool.begin.family && a.value >= pool.begin.value &&
                   a.value <= pool.end.value;
        };
        std::set<unsigned __int128> held;
        for (const Address& a : activeAddresses[key])
            if (inside(a)) held.insert(a.value);
        for (const Address& a : reservedAddresses)
            if (inside(a)) held.insert(a.value);
        const double size = static_cast<double>(pool.end.value - pool.begin.value) + 1;
        sizes[key] = size;
        used[key] = static_cast<double>(held.size());
        ratios[key] = used[key] / size;
    }

    if (serverOk) {
        page.Samples("varo_dhcp_server_enabled",
                     "1 when the interface's DHCP server of the family is switched on.", enabled);
        page.Samples("varo_dhcp_pool_size", "Addresses in the interface's range, per family.",
                     sizes);
    }
    if (leasesOk) {
        page.Samples("varo_dhcp_leases",
                     "Active leases (not ended, or of a reserved client), per interface and "
                     "family.",
                     leases);
        page.Samples("varo_dhcp_clients_online",
                     "Active leases whose client the kernel's neighbour table holds as reachable "
                     "now, per interface and family.",
                     online);
    }
    if (serverOk && leasesOk && reservationOk) {
        page.Samples("varo_dhcp_pool_used",
                     "Addresses of the interface's range held by an active lease of the "
                     "interface or by a reservation.",
                     used);
        page.Samples("varo_dhcp_pool_usage_ratio",
                     "Used addresses of the interface's range divided by its size.", ratios);
    }

    timespec checked{};
    if (ModTime(kCheckOutput, checked)) {
        timespec activeConf{}, refused{};
        const bool hasActive = ModTime(kActiveConf, activeConf);
        const bool passed =
            hasActive && (!ModTime(kRefusedConf, refused) || Later(activeConf, refused));
        page.Family("varo_dhcp_service_check_success",
                    "1 when the last configuration the service script assembled passed its "
                    "check, else 0.");
        page.Sample("varo_dhcp_service_check_success", "", passed ? 1 : 0);
        page.Family("varo_dhcp_service_check_timestamp_seconds",
                    "When the service script last checked a configuration (Unix time).");
        page.Sample("varo_dhcp_service_check_timestamp_seconds", "",
                    static_cast<double>(checked.tv_sec) + checked.tv_nsec / 1e9);
    }

    if (leasesOk) {
        page.Family("varo_dhcp_lease_log_records", "Records in the lease log.");
        page.Sample("varo_dhcp_lease_log_records", "", static_cast<double>(records));
    }

    page.Family("varo_dhcp_source_up", "1 when the metrics could read that source, else 0.");
    page.Sample("varo_dhcp_source_up", "source=\"server\"", serverOk ? 1 : 0);
    page.Sample("varo_dhcp_source_up", "source=\"reservation\"", reservationOk ? 1 : 0);
    page.Sample("varo_dhcp_source_up", "source=\"leases\"", leasesOk ? 1 : 0);
    return page.Text();
}

std::string MetricsPage::Text() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (text_.empty() || now - madeAt_ >= maxAge_) {
        text_ = MetricsText(table_);
        madeAt_ = now;
    }
    return text_;
}

}  // namespace varo::host
