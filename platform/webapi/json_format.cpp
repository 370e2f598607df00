// JSON format checks: a format is JSON text whose members name a type ("string", "bool",
// "uint", "int", "double", "array", "object") or hold a nested format object. A value
// matches when it is an object holding every named member with that type; members the
// format does not name are allowed. The first mismatch, in the format's member order
// (JsonCpp keeps object members sorted by name), is explained as "<path>: <problem>".
#include <varo/webapi.h>

#include <sstream>

namespace {

bool ParseFormat(const std::string& text, Json::Value& format, std::string& reason) {
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &format, &errors)) {
        reason = "bad format: " + errors;
        return false;
    }
    if (!format.isObject()) {
        reason = "bad format: not an object";
        return false;
    }
    return true;
}

// Empty when `value` has the type `type`; otherwise the problem in words.
std::string TypeProblem(const std::string& type, const Json::Value& value) {
    bool ok;
    if (type == "string") {
        ok = value.isString();
    } else if (type == "bool") {
        ok = value.isBool();
    } else if (type == "uint") {
        ok = value.isUInt();  // a number that is a non-negative integer within 32 bits
    } else if (type == "int") {
        ok = value.isInt();
    } else if (type == "double") {
        ok = value.isDouble();
    } else if (type == "array") {
        ok = value.isArray();
    } else if (type == "object") {
        ok = value.isObject();
    } else {
        return "unknown type \"" + type + "\" in format";
    }
    return ok ? std::string() : "expected " + type;
}

bool MatchObject(const Json::Value& format, const Json::Value& value, const std::string& path,
                 std::string& reason) {
    for (const std::string& name : format.getMemberNames()) {
        const std::string member = path.empty() ? name : path + "." + name;
        const Json::Value& want = format[name];
        if (!value.isMember(name)) {
            reason = member + ": missing";
            return false;
        }
        const Json::Value& got = value[name];
        if (want.isObject()) {
            if (!got.isObject()) {
                reason = member + ": expected object";
                return false;
            }
            if (!MatchObject(want, got, member, reason)) return false;
            continue;
        }
        if (!want.isString()) {
            reason = member + ": bad format entry";
            return false;
        }
        const std::string problem = TypeProblem(want.asString(), got);
        if (!problem.empty()) {
            reason = member + ": " + problem;
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsJsonMatchFormat(const std::string& format, const Json::Value& value, std::string& reason) {
    Json::Value parsed;
    if (!ParseFormat(format, parsed, reason)) return false;
    if (!value.isObject()) {
        reason = "expected object";
        return false;
    }
    return MatchObject(parsed, value, "", reason);
}

bool IsJsonMatchFormat(const std::string& format, const Json::Value& value) {
    std::string reason;
    return IsJsonMatchFormat(format, value, reason);
}
