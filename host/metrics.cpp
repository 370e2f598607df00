// The metrics page: two module answers and the lease model's reading of the root's files
// turned into Prometheus gauges. The server configuration and the reservations are asked
// through the module's table rows exactly as a request would ask for them (both only read,
// pool_source.h), so the page shows what the API shows. The leases, "active", "pool used"
// and the service's state are the lease model's (dhcp/lease_model.h, service_state.h): read
// in memory only, since the client list's pass writes the refreshed, pruned log back, and a
// scrape must change nothing.
#include "metrics.h"

#include <varo/core.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "device_facts.h"
#include "lease_model.h"
#include "neighbours.h"
#include "pool_source.h"
#include "service_state.h"

#ifndef VARO_VERSION
#define VARO_VERSION "unknown"
#endif

namespace varo::host {

namespace {

constexpr const char* kFamilies[] = {"ipv4", "ipv6"};

using Key = std::pair<std::string, std::string>;  // (ifname, family)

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

// The shortest text that reads back as the same double (0.7, not 0.69999999999999996), in
// the exposition format's words for the values that are not finite.
std::string Number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    const std::to_chars_result end = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, end.ptr);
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

const char* FamilyName(int family) { return family == 6 ? "ipv6" : "ipv4"; }

}  // namespace

std::string MetricsText(const APITableEntry* table, std::optional<bool> historyUp) {
    Page page;
    page.Family("varo_build_info", "1, labelled with the version of varo-webapi.");
    page.Sample("varo_build_info", "version=\"" + Escape(VARO_VERSION) + "\"", 1);
    page.Family("varo_dhcp_dnsmasq_up",
                "1 when the dnsmasq the service script started for this root runs, else 0.");
    page.Sample("varo_dhcp_dnsmasq_up", "", dhcp::IsDhcpServiceRunning() ? 1 : 0);
    // One sample per mode, 1 for the one the root runs in: a check-mode root never runs
    // dnsmasq, so "down" means something only beside serve.
    const dhcp::ServiceMode mode = dhcp::ConfiguredServiceMode();
    page.Family("varo_dhcp_service_mode",
                "1 for the mode the service script runs in (check: assemble and check only, "
                "serve: also run dnsmasq), 0 for the other; both 0 when its settings name "
                "neither.");
    page.Sample("varo_dhcp_service_mode", "mode=\"check\"", mode == dhcp::ServiceMode::kCheck);
    page.Sample("varo_dhcp_service_mode", "mode=\"serve\"", mode == dhcp::ServiceMode::kServe);

    const PoolSource source = ReadPoolSource(table, static_cast<int64_t>(std::time(nullptr)));
    const dhcp::LeaseContext& context = source.context;
    page.Family("varo_dhcp_service_enabled", "1 when the DHCP service is switched on, else 0.");
    page.Sample("varo_dhcp_service_enabled", "", context.serviceOn ? 1 : 0);
    dhcp::LeaseFiles files;
    const bool leasesOk = dhcp::ReadLeaseFiles(files);

    if (source.reservationsOk) {
        page.Family("varo_dhcp_reservations", "Address reservations, per family.");
        const Json::Value& reservations = source.reservations;
        for (const char* family : kFamilies) {
            const Json::Value& list = reservations["reservationList"][family];
            page.Sample("varo_dhcp_reservations", std::string("family=\"") + family + "\"",
                        list.isArray() ? list.size() : 0);
        }
    }

    // Active leases, and of those the clients the kernel's neighbour table has confirmed on
    // the link lately.
    std::map<Key, double> leases, online;
    if (leasesOk && context.serviceOn) {
        const NeighbourTable neighbours = NeighbourTable::Read();
        for (const auto& [ip, lease] : files.leases) {
            const int family = dhcp::FamilyOf(ip);
            if (!dhcp::IsAddressOf(ip, family) || !dhcp::IsActiveLease(ip, lease, context))
                continue;
            const Key key{lease.ifname, FamilyName(family)};
            leases[key] += 1;
            online[key] += neighbours.Find(lease.ifname, ip).presence == Presence::kOnline ? 1 : 0;
        }
    }

    std::map<Key, double> enabled, sizes, used, ratios;
    if (source.serversOk) {
        for (const Json::Value& entry : source.servers["data"]) {
            const std::string ifname = entry["ifname"].isString() ? entry["ifname"].asString() : "";
            for (const char* family : kFamilies) {
                const Json::Value& conf = entry[family];
                if (!conf.isObject()) continue;
                const Key key{ifname, family};
                enabled[key] = conf["enable"].isBool() && conf["enable"].asBool() ? 1 : 0;
                leases.emplace(key, 0);  // a configured interface has a series, 0 without leases
            }
        }
        for (const dhcp::PoolRange& range : source.ranges) {
            const std::optional<dhcp::PoolUsage> usage =
                dhcp::UsageOf(range, files.leases, context);
            if (!usage) continue;
            const Key key{range.ifname, FamilyName(range.family)};
            sizes[key] = static_cast<double>(usage->size);
            used[key] = static_cast<double>(usage->used);
            ratios[key] = used[key] / sizes[key];
        }
    }
    // Every series of the leases also has its online count, 0 included.
    for (const auto& entry : leases) online.emplace(entry.first, 0);

    if (source.serversOk) {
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
    if (source.serversOk && leasesOk && source.reservationsOk) {
        page.Samples("varo_dhcp_pool_used",
                     "Addresses of the interface's range held by an active lease of the "
                     "interface or by a reservation.",
                     used);
        page.Samples("varo_dhcp_pool_usage_ratio",
                     "Used addresses of the interface's range divided by its size.", ratios);
    }

    if (const std::optional<dhcp::ApplyOutcome> outcome = dhcp::LastApplyOutcome()) {
        page.Family("varo_dhcp_service_check_success",
                    "1 when the service script's last restart put its configuration in force, "
                    "0 when the check or dnsmasq's start refused it.");
        page.Sample("varo_dhcp_service_check_success", "", outcome->passed ? 1 : 0);
        page.Family("varo_dhcp_service_check_timestamp_seconds",
                    "When the service script left that result (Unix time).");
        page.Sample("varo_dhcp_service_check_timestamp_seconds", "",
                    static_cast<double>(outcome->at.tv_sec) + outcome->at.tv_nsec / 1e9);
    }

    if (leasesOk) {
        page.Family("varo_dhcp_lease_log_records", "Records in the lease log.");
        page.Sample("varo_dhcp_lease_log_records", "", static_cast<double>(files.logLines));
    }

    page.Family("varo_dhcp_source_up", "1 when the metrics could read that source, else 0.");
    page.Sample("varo_dhcp_source_up", "source=\"server\"", source.serversOk ? 1 : 0);
    page.Sample("varo_dhcp_source_up", "source=\"reservation\"", source.reservationsOk ? 1 : 0);
    page.Sample("varo_dhcp_source_up", "source=\"leases\"", leasesOk ? 1 : 0);
    if (historyUp) page.Sample("varo_dhcp_source_up", "source=\"history\"", *historyUp ? 1 : 0);
    return page.Text();
}

std::string MetricsPage::Text() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (text_.empty() || now - madeAt_ >= maxAge_) {
        text_ = MetricsText(table_, facts_ ? facts_->HistoryUp() : std::nullopt);
        madeAt_ = now;
    }
    return text_;
}

}  // namespace varo::host
