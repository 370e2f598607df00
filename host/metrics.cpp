// The metrics page: three module answers and two looks at the root's files turned into
// Prometheus gauges. The module is asked through its table rows exactly as a request would
// ask it, so the page shows what the API shows; only what the API has no method for (the
// lease log's size, the service script's last check) is read from the files.
#include "metrics.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <varo/core.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <utility>

#include "module.h"

namespace varo::host {

namespace {

constexpr char kServerApi[] = "VARO.Core.Network.DHCPServer";
constexpr char kReservationApi[] = "VARO.Core.Network.DHCPServer.Reservation";
constexpr char kClientListApi[] = "VARO.Core.Network.DHCPServer.ClientList";

constexpr char kLeaseLog[] = "/etc/dhcpd/dhcpd-leases.log";
// The service script's state: the configuration in force, the last one it refused, and the
// output of its last `dnsmasq --test`, written by every check.
constexpr char kActiveConf[] = "/var/lib/varo-dhcp/dnsmasq.conf";
constexpr char kRefusedConf[] = "/var/lib/varo-dhcp/dnsmasq.conf.refused";
constexpr char kCheckOutput[] = "/var/run/varo-dhcp/dnsmasq.test.out";

using Key = std::pair<std::string, std::string>;  // (ifname, family)

const APITableEntry* FindRow(const APITableEntry* table, const char* api, int64_t version,
                             const char* method) {
    for (const APITableEntry* row = table; row && row->api; ++row)
        if (std::string(row->api) == api && row->version == version &&
            std::string(row->method) == method)
            return row;
    return nullptr;
}

// The data of a success answer of (api, version, method), or null when the module has no
// such row or answered with an error.
Json::Value Ask(const APITableEntry* table, const char* api, int64_t version, const char* method,
                const Json::Value& params, bool& ok) {
    const APITableEntry* row = FindRow(table, api, version, method);
    ok = false;
    if (row == nullptr) return Json::Value();
    const VARO::APIResponse response = CallRow(*row, params);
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
    std::string Text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

std::string Labels(const Key& key) {
    return "ifname=\"" + Escape(key.first) + "\",family=\"" + key.second + "\"";
}

// Addresses from `begin` to `end`, both included; 0 when either is no address of the
// family or the range is empty.
double RangeSize(const std::string& family, const std::string& begin, const std::string& end) {
    if (family == "ipv4") {
        in_addr a{}, b{};
        if (inet_pton(AF_INET, begin.c_str(), &a) != 1 || inet_pton(AF_INET, end.c_str(), &b) != 1)
            return 0;
        const double first = ntohl(a.s_addr), last = ntohl(b.s_addr);
        return last >= first ? last - first + 1 : 0;
    }
    in6_addr a{}, b{};
    // A scope ("%eth0") is not part of the address.
    if (inet_pton(AF_INET6, begin.substr(0, begin.find('%')).c_str(), &a) != 1 ||
        inet_pton(AF_INET6, end.substr(0, end.find('%')).c_str(), &b) != 1)
        return 0;
    unsigned __int128 first = 0, last = 0;
    for (int i = 0; i < 16; ++i) {
        first = (first << 8) | a.s6_addr[i];
        last = (last << 8) | b.s6_addr[i];
    }
    return last >= first ? static_cast<double>(last - first) + 1 : 0;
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

}  // namespace

std::string MetricsText(const APITableEntry* table) {
    Page page;
    bool serverOk = false, reservationOk = false, clientsOk = false;
    const Json::Value servers =
        Ask(table, kServerApi, 1, "get", Json::Value(Json::objectValue), serverOk);
    const Json::Value reservations =
        Ask(table, kReservationApi, 2, "get", Json::Value(Json::objectValue), reservationOk);
    Json::Value all(Json::objectValue);
    all["ifname"] = "all";
    const Json::Value clients = Ask(table, kClientListApi, 2, "list", all, clientsOk);

    std::map<Key, double> leases;
    if (clientsOk) {
        for (const char* family : {"ipv4", "ipv6"}) {
            for (const Json::Value& entry : clients["clientList"][family]) {
                const Json::Value& ifname = entry["ifname"];
                leases[{ifname.isString() ? ifname.asString() : "", family}] += 1;
            }
        }
        page.Family("varo_dhcp_leases", "Leases in the client list, per interface and family.");
        for (const auto& [key, count] : leases) page.Sample("varo_dhcp_leases", Labels(key), count);
    }

    if (reservationOk) {
        page.Family("varo_dhcp_reservations", "Address reservations, per family.");
        for (const char* family : {"ipv4", "ipv6"}) {
            const Json::Value& list = reservations["reservationList"][family];
            page.Sample("varo_dhcp_reservations", std::string("family=\"") + family + "\"",
                        list.isArray() ? list.size() : 0);
        }
    }

    if (serverOk) {
        std::map<Key, bool> enabled;
        std::map<Key, double> sizes;
        for (const Json::Value& entry : servers["data"]) {
            const std::string ifname = entry["ifname"].isString() ? entry["ifname"].asString() : "";
            for (const char* family : {"ipv4", "ipv6"}) {
                const Json::Value& conf = entry[family];
                if (!conf.isObject()) continue;
                enabled[{ifname, family}] = conf["enable"].isBool() && conf["enable"].asBool();
                sizes[{ifname, family}] =
                    conf["begin"].isString() && conf["end"].isString()
                        ? RangeSize(family, conf["begin"].asString(), conf["end"].asString())
                        : 0;
            }
        }
        page.Family("varo_dhcp_server_enabled",
                    "1 when the interface's DHCP server of the family is switched on.");
        for (const auto& [key, on] : enabled)
            page.Sample("varo_dhcp_server_enabled", Labels(key), on ? 1 : 0);
        page.Family("varo_dhcp_pool_size", "Addresses in the interface's range, per family.");
        for (const auto& [key, size] : sizes) page.Sample("varo_dhcp_pool_size", Labels(key), size);
        if (clientsOk) {
            page.Family("varo_dhcp_pool_usage_ratio",
                        "Leases of the interface divided by its pool size, per family.");
            for (const auto& [key, size] : sizes) {
                if (size <= 0) continue;
                const auto found = leases.find(key);
                page.Sample("varo_dhcp_pool_usage_ratio", Labels(key),
                            (found == leases.end() ? 0 : found->second) / size);
            }
        }
    }

    timespec checked{};
    if (ModTime(kCheckOutput, checked)) {
        timespec active{}, refused{};
        const bool hasActive = ModTime(kActiveConf, active);
        const bool passed =
            hasActive && (!ModTime(kRefusedConf, refused) || Later(active, refused));
        page.Family("varo_dhcp_service_check_success",
                    "1 when the last configuration the service script assembled passed its "
                    "check, else 0.");
        page.Sample("varo_dhcp_service_check_success", "", passed ? 1 : 0);
        page.Family("varo_dhcp_service_check_timestamp_seconds",
                    "When the service script last checked a configuration (Unix time).");
        page.Sample("varo_dhcp_service_check_timestamp_seconds", "",
                    static_cast<double>(checked.tv_sec) + checked.tv_nsec / 1e9);
    }

    std::string log;
    const double records = varo::core::ReadFile(kLeaseLog, log)
                               ? static_cast<double>(varo::core::SplitLines(log).size())
                               : 0;
    page.Family("varo_dhcp_lease_log_records", "Records in the lease log.");
    page.Sample("varo_dhcp_lease_log_records", "", records);

    page.Family("varo_dhcp_source_up", "1 when the module answered the metrics' request.");
    page.Sample("varo_dhcp_source_up", "source=\"server\"", serverOk ? 1 : 0);
    page.Sample("varo_dhcp_source_up", "source=\"reservation\"", reservationOk ? 1 : 0);
    page.Sample("varo_dhcp_source_up", "source=\"client_list\"", clientsOk ? 1 : 0);
    return page.Text();
}

}  // namespace varo::host
