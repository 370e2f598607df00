// The request, parameter and response objects that the host hands to module handlers,
// and the host's guard around one handler call. Requests own a copy of their parameter
// object; responses record one answer and render it as the host's one-line JSON.
#include <varo/webapi.h>

#include <exception>
#include <utility>

namespace VARO {

namespace {

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

}  // namespace

APIRequest::APIRequest(std::string api, int version, std::string method, Json::Value params)
    : api_(std::move(api)),
      version_(version),
      method_(std::move(method)),
      params_(std::move(params)) {}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& def) const {
    if (name.empty()) return params_;
    if (!params_.isObject() || !params_.isMember(name)) return def;
    return params_[name];
}

APIParameter<std::string> APIRequest::GetAndCheckString(const std::string& name,
                                                        PARAM_NECESSITY /*necessity*/,
                                                        StringValidator validator) const {
    if (!params_.isObject() || !params_.isMember(name)) return {};
    const Json::Value& member = params_[name];
    if (!member.isString()) return {};
    std::string text = member.asString();
    if (validator && !validator(text)) return {};
    return APIParameter<std::string>(std::move(text));
}

APIParameter<Json::Value> APIRequest::GetAndCheckArray(const std::string& name,
                                                       PARAM_NECESSITY /*necessity*/,
                                                       JsonValidator validator) const {
    if (!params_.isObject() || !params_.isMember(name)) return {};
    const Json::Value& member = params_[name];
    if (!member.isArray()) return {};
    if (validator && !validator(member)) return {};
    return APIParameter<Json::Value>(member);
}

void APIResponse::SetSuccess(Json::Value data) {
    set_ = true;
    success_ = true;
    code_ = 0;
    data_ = std::move(data);
}

void APIResponse::SetError(int code, Json::Value data) {
    set_ = true;
    success_ = false;
    code_ = code;
    data_ = std::move(data);
}

Json::Value APIResponse::ToJson() const {
    Json::Value out(Json::objectValue);
    if (IsSuccess()) {
        out["success"] = true;
        out["data"] = data_;
    } else {
        out["success"] = false;
        out["error"]["code"] = code_;
        out["error"]["data"] = set_ ? data_ : Json::Value();
    }
    return out;
}

// Written by hand so the members keep the documented order; JsonCpp sorts object keys.
std::string APIResponse::ToJsonLine() const {
    if (IsSuccess()) return "{\"success\":true,\"data\":" + CompactJson(data_) + "}";
    return "{\"success\":false,\"error\":{\"code\":" + std::to_string(code_) +
           ",\"data\":" + CompactJson(set_ ? data_ : Json::Value()) + "}}";
}

std::string ToCompactJson(const Json::Value& value) { return CompactJson(value); }

}  // namespace VARO

void RunHandler(APIHandler handler, VARO::APIRequest* request, VARO::APIResponse* response) {
    try {
        handler(request, response);
    } catch (const std::exception& e) {
        Json::Value data(Json::objectValue);
        data["desc"] = std::string("handler failed: ") + e.what();
        response->SetError(VARO::kHostErrorUnhandled, data);
    } catch (...) {
        Json::Value data(Json::objectValue);
        data["desc"] = "handler failed";
        response->SetError(VARO::kHostErrorUnhandled, data);
    }
}
