// Module loading and table lookup for the host program (see module.h).
#include "module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "handler_log.h"
#include "text_checks.h"

namespace varo::host {

namespace {

constexpr char kModuleName[] = "libwebapi-DHCPServer.so";
// VARO_MODULE_SOVERSION must be a string literal, because it is joined to the dot at compile time:
// "2" would give the suffix ".2".
constexpr char kModuleSoVersion[] = "." VARO_MODULE_SOVERSION;

}  // namespace

// Rows obtained from a loaded module must not be used after this, since dlclose may unmap the
// table and the handlers' code. After UseTable alone the handle is null and nothing is closed.
Module::~Module() {
    if (handle_) dlclose(handle_);
}

bool Module::Load(const std::string& path, std::string& error) {
    // RTLD_NOW resolves the module's functions here, so a missing one fails the load instead of a
    // later request. RTLD_LOCAL keeps its symbols from satisfying libraries loaded afterwards.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        error = "cannot load module " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    using GetTable = const APITableEntry* (*)();
    // dlsym looks the name up literally, so the module has to export GetAPITable with C linkage; a
    // mangled C++ name would not be found.
    auto getTable = reinterpret_cast<GetTable>(dlsym(handle_, "GetAPITable"));
    if (!getTable) {
        error = "module " + path + " has no GetAPITable";
        return false;
    }
    table_ = getTable();
    if (!table_) {
        error = "module " + path + " returned no API table";
        return false;
    }
    return true;
}

const APITableEntry* Module::Find(const std::string& api, int version, const std::string& method,
                                  std::string& error) const {
    // The two flags record how far the best row matched, so the error names the first part that is
    // unknown. With only (A, 1, get) in the table, asking for (A, 2, get) reports version 2, not
    // the method.
    bool apiKnown = false;
    bool versionKnown = false;
    for (const APITableEntry* row = table_; row && row->api; ++row) {
        if (api != row->api) continue;
        apiKnown = true;
        if (row->version != version) continue;
        versionKnown = true;
        // A row without a handler is passed over and ends as an unknown method, so a row returned
        // from here can be run.
        if (method == row->method && row->handler) return row;
    }
    if (!apiKnown) {
        error = "unknown API " + api;
    } else if (!versionKnown) {
        error = "unknown version " + std::to_string(version) + " of API " + api;
    } else {
        error =
            "unknown method " + method + " of API " + api + " version " + std::to_string(version);
    }
    return nullptr;
}

std::string DefaultModulePath() {
    char exe[PATH_MAX];
    // readlink writes no terminating NUL, so the text is built from the returned length. If the
    // link cannot be read, the fallback path is relative to the current directory.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return std::string("../lib/") + kModuleName;
    std::string dir(exe, static_cast<size_t>(n));
    const size_t slash = dir.rfind('/');
    // /opt/varo/bin/host is cut to /opt/varo/bin, and "/../lib" then normalizes to /opt/varo/lib.
    dir.erase(slash == std::string::npos ? 0 : slash);
    const std::filesystem::path libDir = std::filesystem::path(dir + "/../lib").lexically_normal();
    // The build tree and a development install have the plain name; the runtime package
    // ships the module under its versioned name only.
    const std::filesystem::path plain = libDir / kModuleName;
    const std::filesystem::path versioned = libDir / (std::string(kModuleName) + kModuleSoVersion);
    std::error_code ec;
    // The error_code overloads report a failed lookup as "does not exist" instead of throwing.
    // When neither file is there the plain name is returned, and Load reports the failure.
    if (!std::filesystem::exists(plain, ec) && std::filesystem::exists(versioned, ec))
        return versioned.string();
    return plain.string();
}

VARO::APIResponse CallRow(const APITableEntry& row, const Json::Value& params) {
    VARO::APIRequest request(row.api, static_cast<int>(row.version), row.method, params);
    VARO::APIResponse response;
    RunHandler(row.handler, &request, &response);
    return response;
}

HandlerAnswer AnswerRow(const APITableEntry& row, const Json::Value& params) {
    HandlerLog log;
    HandlerAnswer answer;
    {
        // The inner block ends the scope's life before the collected lines are read below.
        HandlerLogScope scope(log);
        answer.response = CallRow(row, params);
    }
    if (!answer.response.IsSuccess()) answer.reason = RefusalReason(log.Lines(), MappedRoot());
    return answer;
}

// The insertion goes before the last two braces, so an ending "data":{}}} with reason x becomes
// "data":{},"reason":"x"}}. The leading comma relies on the error object already having a member,
// and ToCompactJson supplies the quotes and escapes.
std::string HandlerAnswer::Line() const {
    std::string line = response.ToJsonLine();
    // An error line ends with its error object and the whole answer: "...}}".
    if (!response.IsSuccess() && !reason.empty())
        line.insert(line.size() - 2, ",\"reason\":" + VARO::ToCompactJson(Json::Value(reason)));
    return line;
}

namespace {

// The first string (a member name or a value) in `value` that holds a NUL or is not valid
// UTF-8, or a number no handler can take (past the 64-bit integers, or not finite): the
// reason to refuse it, or empty.
std::string UnreadableMember(const Json::Value& value) {
    auto badText = [](const std::string& text) -> std::string {
        if (text.find('\0') != std::string::npos) return "a string holds a NUL character";
        if (!IsValidUtf8(text)) return "a string is not valid UTF-8";
        return {};
    };
    if (value.isString()) return badText(value.asString());
    // isDouble is also true for integers, so those that fit 64 bits are set aside first. Of the
    // rest, 0.5 passes the range test and 2e19 is refused.
    if (value.isDouble() && !value.isInt64() && !value.isUInt64()) {
        const double d = value.asDouble();
        if (!std::isfinite(d) || d <= -9.3e18 || d >= 1.85e19) return "a number is out of range";
    }
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string why = badText(it.name());
            if (why.empty()) why = UnreadableMember(*it);
            if (!why.empty()) return why;
        }
    } else if (value.isArray()) {
        for (const Json::Value& element : value) {
            std::string why = UnreadableMember(element);
            if (!why.empty()) return why;
        }
    }
    return {};
}

}  // namespace

bool ParseParams(const std::string& text, Json::Value& params, std::string& error) {
    if (!IsValidUtf8(text)) {
        error = "bad JSON parameters: not valid UTF-8";
        return false;
    }
    // Depth is measured on the raw text, before the recursive parser and UnreadableMember descend
    // into it.
    if (JsonDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
        error =
            "bad JSON parameters: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    // The parser's own limit sits 8 above ours, so the check above refuses first with its clearer
    // message. JsonCpp throws when its limit is exceeded, hence the catch below.
    builder["stackLimit"] = static_cast<int>(kMaxJsonDepth) + 8;
    std::string errors;
    std::istringstream in(text);
    bool parsed = false;
    try {
        parsed = Json::parseFromStream(builder, in, &params, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
    }
    if (!parsed) {
        std::string oneLine;
        // Parser messages span several lines; they are joined so that the error stays on one,
        // "a\nb\n" becoming "a b".
        for (char c : ToValidUtf8(errors)) oneLine += (c == '\n') ? ' ' : c;
        while (!oneLine.empty() && oneLine.back() == ' ') oneLine.pop_back();
        error = "bad JSON parameters: " + oneLine;
        return false;
    }
    // Valid JSON such as [] or 3 gets this far and is refused here, before handlers look up
    // members by name.
    if (!params.isObject()) {
        error = "parameters are not a JSON object";
        return false;
    }
    const std::string unreadable = UnreadableMember(params);
    if (!unreadable.empty()) {
        error = "bad JSON parameters: " + unreadable;
        return false;
    }
    return true;
}

}  // namespace varo::host
