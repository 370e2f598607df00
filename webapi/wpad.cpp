// WPAD: the parameter checks and the answers of the two methods, and the log line of each
// failure of the WPAD files (dhcp/wpad_settings), which do not log themselves.
#include "wpad.h"

#include <utility>

#include "dhcp_log.h"
#include "validators.h"

namespace varo::webapi::wpad {

namespace {

using varo::dhcp::WpadApply;
using varo::dhcp::WpadSettingsRead;

// Both keys are set in every answer, so a client finds the same shape whether or not settings
// exist.
Json::Value Answer(bool enable, const std::string& url) {
    Json::Value data(Json::objectValue);
    data["enable"] = enable;
    data["url"] = url;
    return data;
}

}  // namespace

// A missing and an empty name get the same logged refusal; a name that fails IsSafeConfName gets
// its own description and no log line.
Outcome<std::string> ParseIfname(const Json::Value& params) {
    std::optional<std::string> ifname = StringMember(params, "ifname");
    if (!ifname || ifname->empty()) {
        VARO_LOG_ERR("no ifname parameter");
        return BadParam(Desc("no ifname parameter"));
    }
    if (!varo::dhcp::IsSafeConfName(*ifname)) return BadParam(Desc("bad ifname parameter"));
    return std::move(*ifname);
}

// Does not check the name itself, so callers pass one that ParseIfname accepted.
Outcome<Json::Value> Read(const std::string& ifname) {
    const WpadSettingsRead read = varo::dhcp::ReadWpadSettings(ifname);
    switch (read.status) {
        case WpadSettingsRead::Status::kNone:
            // Having no settings is a normal state, answered as disabled with an empty URL instead
            // of a failure.
            return Answer(false, "");
        case WpadSettingsRead::Status::kUnreadable:
            VARO_LOG_ERR("Failed to read config [%s]", read.path.c_str());
            // The client gets a fixed description with "{if}" left literal; the actual path goes
            // only to the log.
            return Failed(Desc(read.serverWide
                                   ? "Failed to read config dhcpd-proxyserver-options.info"
                                   : "Failed to read config for wpad-{if}.info"));
        case WpadSettingsRead::Status::kRead:
            break;
    }
    return Answer(read.enable, read.url);
}

Outcome<SetRequest> ParseSet(const Json::Value& params) {
    Outcome<std::string> ifname = ParseIfname(params);
    if (!ifname.ok()) return ifname.refusal();
    SetRequest request{std::move(ifname).value(), {}};
    const Json::Value* enable = Member(params, "enable");
    const Json::Value* url = Member(params, "url");
    // Both type checks come before the conversions below, because asBool and asString throw on a
    // type they cannot convert. A number passes: 1 as "enable" becomes true, 8080 as "url" becomes
    // "8080".
    if (enable && !enable->isConvertibleTo(Json::booleanValue))
        return BadParam(Desc("bad enable parameter"));
    if (url && !url->isConvertibleTo(Json::stringValue)) return BadParam(Desc("bad url parameter"));
    if (enable) request.change.enable = enable->asBool();
    if (url) request.change.url = url->asString();
    // Checks the converted text, the same text that Write hands on, not the raw JSON value.
    if (!varo::dhcp::IsSafeUrl(request.change.url.value_or(std::string())))
        return BadParam(Desc("bad url parameter"));
    return request;
}

// Relies on ParseSet for the checks and maps the step that failed to its log line and description.
// A new Step needs its own case: an unmatched value leaves the switch and is reported as success.
Outcome<> Write(const SetRequest& request) {
    const WpadApply applied = varo::dhcp::ApplyWpadChange(request.ifname, request.change);
    switch (applied.failed) {
        case WpadApply::Step::kDone:
            break;
        case WpadApply::Step::kSettings:
            VARO_LOG_ERR("Failed to set file[%s]", applied.path.c_str());
            return Failed(Desc("Failed to set file for wpad-option.info"));
        case WpadApply::Step::kFragment:
            VARO_LOG_ERR("Cannot open file[%s]", applied.path.c_str());
            return Failed(Desc("Cannot open file for wpad-{if}.conf"));
        case WpadApply::Step::kRestart:
        case WpadApply::Step::kRefused:  // the files are as before the call
            VARO_LOG_ERR("Failed to execute /etc/rc.network nat-restart-dhcp");
            return Failed(Desc("Failed to execute /etc/rc.network nat-restart-dhcp"));
    }
    return Done{};
}

}  // namespace varo::webapi::wpad
