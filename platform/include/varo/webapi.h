// Web-API host layer (libwebapi-host): the request, parameter and response objects the
// host hands to module handlers, polled background tasks and JSON format checks, and the
// layout of one API table row that modules export.
#pragma once

#include <json/json.h>
#include <stdint.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "varo/export.h"

namespace VARO {

class APIRequest;
class APIResponse;

enum PARAM_NECESSITY : int {
    PARAM_OPTIONAL = 0,
    PARAM_REQUIRED = 1,
};

// A parameter read from a request: invalid when absent or not of the held type.
template <typename T>
class APIParameter {
public:
    APIParameter() = default;
    explicit APIParameter(T value) : value_(std::move(value)), valid_(true) {}
    bool IsInvalid() const { return !valid_; }
    const T& Get() const { return value_; }

private:
    T value_{};
    bool valid_ = false;
};

using StringValidator = bool (*)(const std::string&);
using JsonValidator = bool (*)(const Json::Value&);

class VARO_EXPORT APIRequest {
public:
    APIRequest(std::string api, int version, std::string method, Json::Value params);

    const std::string& GetAPIName() const { return api_; }
    int GetAPIVersion() const { return version_; }
    const std::string& GetAPIMethod() const { return method_; }

    // name "" gives the whole parameter object; otherwise the member, or `def`.
    Json::Value GetParam(const std::string& name, const Json::Value& def) const;

    // A string parameter: invalid when absent, not a string, or refused by `validator`.
    // PARAM_REQUIRED makes no difference to validity; it only documents intent.
    APIParameter<std::string> GetAndCheckString(const std::string& name, PARAM_NECESSITY necessity,
                                                StringValidator validator) const;
    // A JSON array parameter: invalid when absent, not an array, or refused by `validator`.
    APIParameter<Json::Value> GetAndCheckArray(const std::string& name, PARAM_NECESSITY necessity,
                                               JsonValidator validator) const;

private:
    std::string api_;
    int version_;
    std::string method_;
    Json::Value params_;
};

class VARO_EXPORT APIResponse {
public:
    // The data is taken by value, so a caller that moves a large answer in copies nothing.
    void SetSuccess(Json::Value data = Json::Value());
    void SetError(int code, Json::Value data = Json::Value());

    bool IsSuccess() const { return set_ && success_; }
    int GetErrorCode() const { return code_; }
    const Json::Value& GetData() const { return data_; }

    // {"success":true,"data":DATA} or {"success":false,"error":{"code":CODE,"data":DATA}}.
    // An unset response renders as an error with code 0 and null data.
    Json::Value ToJson() const;
    // The same answer as one line of compact JSON with the members in that order.
    std::string ToJsonLine() const;

private:
    bool set_ = false;
    bool success_ = false;
    int code_ = 0;
    Json::Value data_;
};

// Error code of the host's answer when an exception leaves a handler; its data is
// {"desc": "handler failed: <what()>"}.
inline constexpr int kHostErrorUnhandled = 100;

// A JSON value as compact text (no blanks, no line break), UTF-8 kept as is: the same text
// as JsonCpp's StreamWriter with indentation "" and emitUTF8, written without a stream.
VARO_EXPORT std::string ToCompactJson(const Json::Value& value);
// `text` as a JSON string, quoted and escaped as ToCompactJson writes strings: for answers
// written directly as text, too large to build as a tree first.
VARO_EXPORT void AppendJsonString(std::string& out, std::string_view text);
// The line of a success answer ({"success":true,"data":...}) around `dataJson`, data
// already written as compact JSON: the text APIResponse::ToJsonLine writes for that data.
VARO_EXPORT std::string SuccessJsonLine(std::string_view dataJson);

}  // namespace VARO

using APIHandler = void (*)(VARO::APIRequest*, VARO::APIResponse*);

// Calls `handler`; an exception that leaves it becomes the answer kHostErrorUnhandled.
VARO_EXPORT void RunHandler(APIHandler handler, VARO::APIRequest* request,
                            VARO::APIResponse* response);

// One row of a module's API table; the table ends with an all-zero row.
struct APITableEntry {
    const char* api;
    int64_t version;  // 1 or 2, in the low-order bytes
    const char* method;
    APIHandler handler;
};
static_assert(sizeof(APITableEntry) == 32, "APITableEntry is four 8-byte fields");
static_assert(offsetof(APITableEntry, api) == 0);
static_assert(offsetof(APITableEntry, version) == 8);
static_assert(offsetof(APITableEntry, method) == 16);
static_assert(offsetof(APITableEntry, handler) == 24);

namespace VARO {

// What a host keeps for one handler call (the lines the handler logs, say), set by the host
// on the thread that runs the handler. A polled task runs with the context of the thread
// that started it, so what the task's handler does counts to the same call.
class VARO_EXPORT CallContext {
public:
    virtual ~CallContext();
};

// This thread's call context, or null.
VARO_EXPORT CallContext* CurrentCallContext();
// Makes `context` this thread's call context (null: none); returns the one it replaces.
VARO_EXPORT CallContext* SetCurrentCallContext(CallContext* context);

}  // namespace VARO

// Runs `handler` as a polled background task named from `prefix` with a request that
// carries the same parameters and the caller's call context, waits for it, and leaves the
// task's answer in `response`.
VARO_EXPORT void PollingTemplate(const std::string& prefix, VARO::APIRequest* request,
                                 VARO::APIResponse* response, APIHandler handler);
// Inside a handler run by PollingTemplate: the name of its task ("<prefix><number>");
// empty on any other thread.
VARO_EXPORT std::string CurrentPollingTask();

// True when `value` is an object with every member that `format` names, with that type
// ("string", "bool", "uint" = non-negative integer within 32 bits, "int", "double" = any
// number, "array", "object") or, for a nested object in the format, a matching nested
// object. Members the format does not name are allowed. The three-argument form explains
// the first mismatch in `reason` ("ipv4.prefix: expected uint", "ifname: missing",
// "expected object" for a value that is not an object, "bad format: ..." for a format
// that is not a JSON object) and leaves `reason` untouched on a match.
VARO_EXPORT bool IsJsonMatchFormat(const std::string& format, const Json::Value& value);
VARO_EXPORT bool IsJsonMatchFormat(const std::string& format, const Json::Value& value,
                                   std::string& reason);
