// The request, parameter and response objects that the host hands to module handlers,
// the host's guard around one handler call, and its JSON writer. Requests own a copy of
// their parameter object; responses record one answer and render it as the host's
// one-line JSON.
//
// The writer appends straight into one string: JsonCpp's StreamWriter goes through an
// ostringstream and builds a temporary string per scalar and per key, which made writing
// a large client list cost as much as building it. Its text is JsonCpp's own (compact,
// UTF-8 kept, object members in JsonCpp's key order, doubles through JsonCpp's formatter),
// and a value carrying comments, which only JsonCpp knows how to place, is handed to
// JsonCpp whole. The text's length is counted first, so it is written into a buffer
// reserved once.
#include <varo/webapi.h>

#include <charconv>
#include <exception>
#include <string_view>
#include <utility>

namespace VARO {

namespace {

std::string JsonCppCompact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

bool HasComment(const Json::Value& value) {
    return value.hasComment(Json::commentBefore) ||
           value.hasComment(Json::commentAfterOnSameLine) || value.hasComment(Json::commentAfter);
}

// A string as JsonCpp quotes it with UTF-8 kept: quote, backslash and the control
// characters escaped (the usual short forms, else \u00xx), every other byte as it is.
void AppendQuoted(std::string& out, const char* begin, const char* end) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* plain = begin;
    for (const char* c = begin; c != end; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(plain, c);
        plain = c + 1;
        switch (byte) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
                out.append(escaped, sizeof(escaped));
            }
        }
    }
    out.append(plain, end);
    out.push_back('"');
}

template <class Integer>
void AppendInteger(std::string& out, Integer n) {
    char buf[24];
    const auto written = std::to_chars(buf, buf + sizeof(buf), n);
    out.append(buf, written.ptr);
}

// Appends `value`; false (with `out` partly written) when some value in it carries a
// comment.
bool AppendValue(std::string& out, const Json::Value& value) {
    if (HasComment(value)) return false;
    switch (value.type()) {
        case Json::nullValue:
            out.append("null");
            return true;
        case Json::intValue:
            AppendInteger(out, value.asLargestInt());
            return true;
        case Json::uintValue:
            AppendInteger(out, value.asLargestUInt());
            return true;
        case Json::realValue:
            out.append(Json::valueToString(value.asDouble()));
            return true;
        case Json::booleanValue:
            out.append(value.asBool() ? "true" : "false");
            return true;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            // JsonCpp writes nothing at all for a string without storage.
            if (value.getString(&begin, &end)) AppendQuoted(out, begin, end);
            return true;
        }
        case Json::arrayValue: {
            // Indices the array lacks read as null, as JsonCpp's index loop reads them.
            out.push_back('[');
            Json::ArrayIndex next = 0;
            for (auto it = value.begin(), end = value.end(); it != end; ++it) {
                for (; next < it.index(); ++next) out.append(next == 0 ? "null" : ",null");
                if (next++ != 0) out.push_back(',');
                if (!AppendValue(out, *it)) return false;
            }
            out.push_back(']');
            return true;
        }
        case Json::objectValue: {
            out.push_back('{');
            bool first = true;
            for (auto it = value.begin(), end = value.end(); it != end; ++it) {
                if (!first) out.push_back(',');
                first = false;
                const char* nameEnd = nullptr;
                const char* name = it.memberName(&nameEnd);
                AppendQuoted(out, name, nameEnd);
                out.push_back(':');
                if (!AppendValue(out, *it)) return false;
            }
            out.push_back('}');
            return true;
        }
    }
    return true;
}

// The length of AppendQuoted's text of the bytes [begin, end).
size_t QuotedSize(const char* begin, const char* end) {
    size_t size = 2;
    for (const char* c = begin; c != end; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            size += 1;
        else if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' ||
                 byte == '\r' || byte == '\t')
            size += 2;
        else
            size += 6;
    }
    return size;
}

template <class Integer>
size_t IntegerSize(Integer n) {
    char buf[24];
    return static_cast<size_t>(std::to_chars(buf, buf + sizeof(buf), n).ptr - buf);
}

// The length of AppendValue's text of `value`, so the text is written into one buffer
// reserved once: a large answer grown by doubling would hold the old and the new buffer at
// once, half again the text's size on top of the tree it is written from. Comments are not
// looked at: a value that carries one is written by JsonCpp, and its count is only a hint.
size_t CompactSize(const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            return 4;
        case Json::intValue:
            return IntegerSize(value.asLargestInt());
        case Json::uintValue:
            return IntegerSize(value.asLargestUInt());
        case Json::realValue:
            return Json::valueToString(value.asDouble()).size();
        case Json::booleanValue:
            return value.asBool() ? 4 : 5;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            return value.getString(&begin, &end) ? QuotedSize(begin, end) : 0;
        }
        case Json::arrayValue: {
            size_t size = 2;
            Json::ArrayIndex next = 0;
            for (auto it = value.begin(), end = value.end(); it != end; ++it) {
                for (; next < it.index(); ++next) size += next == 0 ? 4 : 5;
                if (next++ != 0) size += 1;
                size += CompactSize(*it);
            }
            return size;
        }
        case Json::objectValue: {
            size_t size = 2;
            bool first = true;
            for (auto it = value.begin(), end = value.end(); it != end; ++it) {
                if (!first) size += 1;
                first = false;
                const char* nameEnd = nullptr;
                const char* name = it.memberName(&nameEnd);
                size += QuotedSize(name, nameEnd) + 1 + CompactSize(*it);
            }
            return size;
        }
    }
    return 0;
}

// What a success answer's line has before and after its data.
constexpr char kSuccessBefore[] = "{\"success\":true,\"data\":";
constexpr char kSuccessAfter[] = "}";

// `prefix`, `value` as compact JSON (the same text as JsonCppCompact) and `suffix`, in one
// buffer reserved once.
std::string CompactJsonBetween(std::string_view prefix, const Json::Value& value,
                               std::string_view suffix) {
    std::string out;
    out.reserve(prefix.size() + CompactSize(value) + suffix.size());
    out.append(prefix);
    if (!AppendValue(out, value)) {
        out.resize(prefix.size());
        out.append(JsonCppCompact(value));
    }
    out.append(suffix);
    return out;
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
    if (IsSuccess()) return CompactJsonBetween(kSuccessBefore, data_, kSuccessAfter);
    return CompactJsonBetween(
        "{\"success\":false,\"error\":{\"code\":" + std::to_string(code_) + ",\"data\":",
        set_ ? data_ : Json::Value(), "}}");
}

std::string ToCompactJson(const Json::Value& value) { return CompactJsonBetween("", value, ""); }

void AppendJsonString(std::string& out, std::string_view text) {
    AppendQuoted(out, text.data(), text.data() + text.size());
}

std::string SuccessJsonLine(std::string_view dataJson) {
    std::string line;
    line.reserve(sizeof kSuccessBefore - 1 + dataJson.size() + sizeof kSuccessAfter - 1);
    line.append(kSuccessBefore).append(dataJson).append(kSuccessAfter);
    return line;
}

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
