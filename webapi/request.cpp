// The request helpers of the handlers: refusals, the answer an outcome becomes, and the
// safe reads of JSON members and of the "ifname" parameter.
#include "request.h"

#include <cstring>

#include "dhcp_log.h"

namespace varo::webapi {

Refusal BadParam(Json::Value data) { return Refusal{dhcp_errors::kBadParam, std::move(data)}; }

Refusal Failed(Json::Value data) { return Refusal{dhcp_errors::kFailed, std::move(data)}; }

// `text` must not be null, since JsonCpp refuses to build a string value from a null pointer.
Json::Value Desc(const char* text) {
    Json::Value desc(Json::objectValue);
    desc["desc"] = text;
    return desc;
}

// Taking the outcome by value lets the success path move the JSON tree out through the rvalue
// `value()` instead of copying it.
void Reply(VARO::APIResponse* response, Outcome<Json::Value> outcome) {
    if (!outcome.ok()) return response->SetError(outcome.refusal().code, outcome.refusal().data);
    response->SetSuccess(std::move(outcome).value());
}

void Reply(VARO::APIResponse* response, const Outcome<>& outcome) {
    if (!outcome.ok()) return response->SetError(outcome.refusal().code, outcome.refusal().data);
    response->SetSuccess();
}

Json::Value Params(const VARO::APIRequest& request) { return request.GetParam("", Json::Value()); }

// The result points into `object`, so it must not be used after that value is changed or
// destroyed.
const Json::Value* Member(const Json::Value& object, const char* name) {
    return object.isObject() ? object.find(name, name + std::strlen(name)) : nullptr;
}

std::optional<std::string> StringMember(const Json::Value& object, const char* name) {
    const Json::Value* member = Member(object, name);
    // Without the type test `asString()` would convert scalars, turning the number 5 into "5";
    // here a non-string reads the same as an absent member.
    if (!member || !member->isString()) return std::nullopt;
    return member->asString();
}

// Searches by the string's stored length: for the six bytes "eth0", NUL, "x" it finds position 4,
// where `strlen` would just stop.
bool HasEmbeddedNul(const std::string& text) { return text.find('\0') != std::string::npos; }

Outcome<std::string> InterfaceParam(const VARO::APIRequest& request, Json::Value refusalData) {
    const auto ifname = request.GetAndCheckString("ifname", VARO::PARAM_OPTIONAL, nullptr);
    // The order matters: `Get()` is read only once `IsInvalid()` is false.
    if (ifname.IsInvalid() || ifname.Get().empty()) {
        VARO_LOG_ERR("bad interface name");
        return BadParam(std::move(refusalData));
    }
    return ifname.Get();
}

}  // namespace varo::webapi
