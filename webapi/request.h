// The request helpers every API group of the handlers shares: safe reads of JSON members,
// the refusal (error code and data) a check or a step can end in, the result type that
// carries either what a step made or its refusal, and the one place where that result
// becomes the answer. Relies on the host layer's request and response objects only.
//
// A group's parser and its steps return Outcome; a handler chains them with AndThen and
// hands the last one to Reply, so a refusal always reaches the answer the same way and
// cannot be dropped by accident. JSON is only read through const Json::Value& after
// isMember/type tests, so no JsonCpp exception leaves a handler by accident.
#pragma once

#include <json/json.h>
#include <varo/webapi.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "dhcp_base.h"

namespace varo::webapi {

// Every unit of the handlers logs under the name of their surface unit, dhcp_base.
inline constexpr char kLogUnit[] = "dhcp_base";

// An answer other than success: the error code and the error's data.
struct Refusal {
    int code;
    Json::Value data;
};

// The two refusals most checks and steps end in: 4302 bad parameter, 4300 failed.
Refusal BadParam(Json::Value data = Json::Value());
Refusal Failed(Json::Value data = Json::Value());
// The error data {"desc": text}.
Json::Value Desc(const char* text);

// The value of an Outcome that carries nothing but "go on".
struct Done {};

// What a check or a step ended in: the value it made, or the refusal to answer with,
// already logged by the step that refused.
template <class T = Done>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Refusal refusal) : state_(std::in_place_index<1>, std::move(refusal)) {}

    bool ok() const { return state_.index() == 0; }
    // Only when ok().
    const T& value() const& { return std::get<0>(state_); }
    T value() && { return std::get<0>(std::move(state_)); }
    // Only when !ok().
    const Refusal& refusal() const { return std::get<1>(state_); }

    // The outcome of `step` run on the value, or this refusal without running it.
    template <class Step>
    auto AndThen(Step&& step) const& -> std::invoke_result_t<Step, const T&> {
        if (!ok()) return refusal();
        return std::forward<Step>(step)(value());
    }

private:
    std::variant<T, Refusal> state_;
};

// The answer: success with the outcome's data (none for Outcome<>), or the refusal's
// error code and data. The one place where a refusal becomes the answer.
void Reply(VARO::APIResponse* response, Outcome<Json::Value> outcome);
void Reply(VARO::APIResponse* response, const Outcome<>& outcome);

// The request's whole parameter object.
Json::Value Params(const VARO::APIRequest& request);

// The member `name` of `object`, or null when `object` is no object or lacks it: JsonCpp's
// const lookups throw on arrays and scalars.
const Json::Value* Member(const Json::Value& object, const char* name);
// The member `name` of `object` when it is a string.
std::optional<std::string> StringMember(const Json::Value& object, const char* name);

// A JSON string may hold a NUL; a C parser or check would read only the text before it
// and let what follows through unseen.
bool HasEmbeddedNul(const std::string& text);

// The "ifname" parameter of the client-list and DHCP client handlers: a non-empty string.
// Anything else is logged as "bad interface name" and refused as bad parameter with
// `refusalData`.
Outcome<std::string> InterfaceParam(const VARO::APIRequest& request,
                                    Json::Value refusalData = Json::Value());

}  // namespace varo::webapi
