#include "device_routes.h"

#include <mutex>
#include <shared_mutex>

#include "api_params.h"
#include "device_info.h"
#include "interfaces.h"
#include "routes.h"
#include "varo/webapi.h"

namespace varo::host {
namespace {

HttpAnswer Success(const Json::Value& data) {
    HttpAnswer http;
    http.contentType = "application/json";
    http.body = VARO::SuccessJsonLine(VARO::ToCompactJson(data)) + "\n";
    return http;
}

// The answer of a change the service did not take: an error answer as a handler's, with the
// script's words as its reason.
HttpAnswer NotApplied(const std::string& reason) {
    HandlerAnswer answer;
    answer.response.SetError(4300);
    answer.reason = reason;
    HttpAnswer http;
    http.contentType = "application/json";
    http.body = answer.Line() + "\n";
    return http;
}

std::optional<Json::Value> Params(const HttpRequest& request, std::string& error) {
    Json::Value params;
    if (!ParseParams(request.body.empty() ? "{}" : request.body, params, error))
        return std::nullopt;
    return params;
}

std::string StringOf(const Json::Value& params, const char* name) {
    return params.isMember(name) && params[name].isString() ? params[name].asString() : "";
}

// The client list's removal of the leases of `mac`, as the page's "Remove" makes it.
HandlerAnswer RemoveLeases(const Module& module, const ApiLocks& locks, const std::string& mac) {
    std::string error;
    const APITableEntry* row = module.Find(api::kClientList, 1, "delete_devices", error);
    if (!row) {
        HandlerAnswer missing;
        missing.response.SetError(4300);
        missing.reason = error;
        return missing;
    }
    Json::Value params;
    params["ipv4"].append(mac);
    std::unique_lock<std::shared_mutex> lock(locks.Of(row->api));
    return AnswerRow(*row, params);
}

HttpAnswer Block(DeviceServices& services, const Module& module, const ApiLocks& locks,
                 const Json::Value& params) {
    const BlockChange change =
        services.blocked.Block(StringOf(params, "mac"), StringOf(params, "name"));
    if (!change.refusal.empty()) return JsonRefusal(400, change.refusal);
    services.status.RecordApply("block", change.ok, change.reason);
    if (!change.ok) return NotApplied(change.reason);
    Json::Value data;
    data["changed"] = change.changed;
    data["lease_removed"] = false;
    if (!change.changed) return Success(data);
    // The block is in force: a lease held now would only end at its expiry or renewal.
    const HandlerAnswer removal =
        RemoveLeases(module, locks, *CanonicalMac(StringOf(params, "mac")));
    data["lease_removed"] = removal.response.IsSuccess();
    if (!removal.response.IsSuccess()) data["lease_reason"] = removal.reason;
    return Success(data);
}

HttpAnswer Unblock(DeviceServices& services, const Json::Value& params) {
    const BlockChange change = services.blocked.Unblock(StringOf(params, "mac"));
    if (!change.refusal.empty()) return JsonRefusal(400, change.refusal);
    services.status.RecordApply("unblock", change.ok, change.reason);
    if (!change.ok) return NotApplied(change.reason);
    Json::Value data;
    data["changed"] = change.changed;
    return Success(data);
}

size_t LogLines(std::string_view query) {
    const std::string text = QueryValue(query, "lines");
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return 50;
    return std::clamp<size_t>(std::stoul(text), 1, 500);
}

}  // namespace

std::optional<HttpAnswer> DeviceAnswer(DeviceServices& services, const Module& module,
                                       const ApiLocks& locks, const HttpRequest& request,
                                       const std::string& path, std::string_view query) {
    if (path.rfind(kDevicePrefix, 0) != 0) return std::nullopt;
    const std::string name = path.substr(sizeof kDevicePrefix - 1);
    const bool reading = request.method == "GET" || request.method == "HEAD";
    if (reading) {
        if (name == "interfaces") {
            const std::vector<NetInterface> interfaces = ReadInterfaces();
            Json::Value data = InterfacesJson(interfaces);
            data["checked"] = ServesOnThisMachine() && !interfaces.empty();
            return Success(data);
        }
        if (name == "service") return Success(services.status.Status());
        if (name == "log") return Success(DnsmasqLog(LogLines(query)));
        if (name == "blocked") return Success(BlockedHostsJson(services.blocked.List()));
        if (name == "limits") {
            // The module's own limit, so the page refuses what the device would refuse.
            Json::Value data;
            data["reservations_per_family"] = dhcp::ReservationRuleLimit();
            return Success(data);
        }
    } else if (request.method == "POST") {
        std::string error;
        const std::optional<Json::Value> params = Params(request, error);
        if (!params) return JsonRefusal(400, error);
        if (name == "restart") return Success(services.status.Restart());
        if (name == "block") return Block(services, module, locks, *params);
        if (name == "unblock") return Unblock(services, *params);
    }
    return JsonRefusal(404, "no such path " + path);
}

std::optional<HandlerAnswer> ServerSetRefusal(const APITableEntry& row, Json::Value& params) {
    if (std::string_view(row.api) != api::kServer || std::string_view(row.method) != "set")
        return std::nullopt;
    bool planned = false;
    if (params.isMember(kPlannedMember)) {
        planned = params[kPlannedMember].isBool() && params[kPlannedMember].asBool();
        params.removeMember(kPlannedMember);
    }
    if (!ServesOnThisMachine()) return std::nullopt;
    // A namespace always has its loopback: no interface at all means netlink failed, and a
    // check that cannot see the interfaces refuses nothing.
    const std::vector<NetInterface> interfaces = ReadInterfaces();
    if (interfaces.empty()) return std::nullopt;
    const std::string reason = RangeRefusal(interfaces, params, planned);
    if (reason.empty()) return std::nullopt;
    HandlerAnswer refusal;
    refusal.response.SetError(4302);
    refusal.reason = reason;
    return refusal;
}

void NoteApply(DeviceServices& services, const APITableEntry& row, const HandlerAnswer& answer) {
    const std::string_view api = row.api;
    if (api.rfind(api::kServer, 0) != 0) return;
    services.status.RecordApply(std::string(api.substr(api.rfind('.') + 1)) + " " + row.method,
                                answer.response.IsSuccess(), answer.reason);
}

}  // namespace varo::host
