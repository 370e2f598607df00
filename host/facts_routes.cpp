#include "facts_routes.h"

#include <chrono>

#include "routes.h"

namespace varo::host {
namespace {

HttpAnswer Success(const Json::Value& data) {
    Json::Value answer(Json::objectValue);
    answer["success"] = true;
    answer["data"] = data;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    HttpAnswer http;
    http.contentType = "application/json";
    http.body = Json::writeString(writer, answer) + "\n";
    return http;
}

// A decimal number, or `fallback` when the text is empty or not one.
int64_t Number(const std::string& text, int64_t fallback) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    return std::stoll(text);
}

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::optional<HttpAnswer> FactsAnswer(DeviceFacts* facts, const HttpRequest& request,
                                      const std::string& path, std::string_view query) {
    if (path.rfind(kFactsPrefix, 0) != 0) return std::nullopt;
    const std::string name = path.substr(sizeof kFactsPrefix - 1);
    const bool reading = request.method == "GET" || request.method == "HEAD";
    if (!facts) return JsonRefusal(404, "this server keeps no device facts");
    if (name == "devices" && reading) return Success(facts->Devices());
    if (name == "device" && reading) {
        const std::string identifier = QueryValue(query, "identifier");
        Json::Value device = facts->Device(identifier);
        if (device.isNull()) return JsonRefusal(404, "no history of " + identifier);
        return Success(device);
    }
    if (name == "pool" && reading) {
        const std::string ifname = QueryValue(query, "ifname");
        const int64_t family = Number(QueryValue(query, "family"), 4);
        if (ifname.empty() || (family != 4 && family != 6))
            return JsonRefusal(400, "pool needs ifname and family 4 or 6");
        const int64_t since = Number(QueryValue(query, "since"), Now() - 86400);
        const int64_t step = Number(QueryValue(query, "step"), 60);
        return Success(facts->Pool(ifname, static_cast<int>(family), since, step));
    }
    if (name == "forget" && request.method == "POST") {
        Json::Value params;
        std::string error;
        if (!ParseParams(request.body.empty() ? "{}" : request.body, params, error))
            return JsonRefusal(400, error);
        if (!params["identifier"].isString() || params["identifier"].asString().empty())
            return JsonRefusal(400, "forget needs the identifier");
        if (!facts->Forget(params["identifier"].asString()))
            return JsonRefusal(500, "the device history could not be changed");
        return Success(Json::Value());
    }
    return JsonRefusal(404, "no such path " + path);
}

}  // namespace varo::host
