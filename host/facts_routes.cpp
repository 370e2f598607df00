#include "facts_routes.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "routes.h"
#include "varo/webapi.h"

namespace varo::host {
namespace {

// The API's success answer, as a handler's would be written, around data already written
// as compact JSON.
HttpAnswer SuccessText(std::string_view dataJson) {
    HttpAnswer http;
    http.contentType = "application/json";
    http.body = VARO::SuccessJsonLine(dataJson) + "\n";
    return http;
}

HttpAnswer Success(const Json::Value& data) { return SuccessText(VARO::ToCompactJson(data)); }

// A decimal number, or `fallback` when the text is empty or not one.
int64_t Number(const std::string& text, int64_t fallback) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    return std::stoll(text);
}

// Streams beyond this many at once are refused: each holds a connection open for as long
// as its page is. One client (HttpRequest::client) has a quarter of them, so that a few
// cannot take every stream.
constexpr int kMaxStreams = 64;
constexpr int kMaxStreamsPerClient = kMaxStreams / 4;

// The streams open now, in all and of each client.
class StreamCounts {
public:
    // Counts a stream of `client` in, or says why not.
    [[nodiscard]] std::string Open(const std::string& client) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (total_ >= kMaxStreams) return "too many event streams open";
        int& mine = ofClient_[client];
        if (mine >= kMaxStreamsPerClient) return "too many event streams of yours open";
        ++mine;
        ++total_;
        return {};
    }
    void Close(const std::string& client) {
        std::lock_guard<std::mutex> lock(mutex_);
        --total_;
        const auto it = ofClient_.find(client);
        if (it != ofClient_.end() && --it->second == 0) ofClient_.erase(it);
    }

private:
    std::mutex mutex_;
    int total_ = 0;
    std::unordered_map<std::string, int> ofClient_;
};
StreamCounts gStreams;

// "id: N\nevent: TYPE\ndata: JSON\n\n" per event; a reader that missed events is told to
// read the list again ("resync"), with the id to resume from after it; a comment line when
// the engine's idle tick finds nothing to say, so a reader that went away is found out.
class EventStream final : public AnswerStream {
public:
    // Counted in gStreams (Open) before it is made.
    EventStream(LeaseEventLog& log, uint64_t last, std::string client)
        : log_(log), last_(last), client_(std::move(client)) {}
    ~EventStream() override {
        Stop();
        gStreams.Close(client_);
    }

    void Start(std::function<void()> wake) override {
        subscription_ = log_.Subscribe(std::move(wake));
    }

    bool Next(std::string& piece, bool idle) override {
        bool missed = false;
        const std::vector<LeaseEvent> events =
            log_.Since(last_, std::chrono::milliseconds(0), missed);
        piece.clear();
        if (missed) {
            last_ = log_.LastId();
            piece = "id: " + std::to_string(last_) + "\nevent: resync\ndata: {}\n\n";
            return true;
        }
        for (const LeaseEvent& e : events) {
            piece +=
                "id: " + std::to_string(e.id) + "\nevent: " + e.type + "\ndata: " + e.data + "\n\n";
            last_ = e.id;
        }
        if (piece.empty() && idle) piece = ":\n\n";
        return true;
    }

    void Stop() override {
        if (subscription_) log_.Unsubscribe(subscription_);
        subscription_ = 0;
    }

private:
    LeaseEventLog& log_;
    uint64_t last_;
    const std::string client_;
    uint64_t subscription_ = 0;
};

HttpAnswer Events(LeaseEventLog& log, const HttpRequest& request, std::string_view query) {
    const std::string refused = gStreams.Open(request.client);
    if (!refused.empty()) return JsonRefusal(503, refused);
    // A reconnecting EventSource sends the last id it saw; a first connection names the id
    // its list was read at (the "last_event" of devices), or starts from now.
    const std::string* resume = request.Header("Last-Event-ID");
    const int64_t asked = Number(resume ? *resume : QueryValue(query, "last"), -1);
    const uint64_t last = asked < 0 ? log.LastId() : static_cast<uint64_t>(asked);
    HttpAnswer answer;
    answer.contentType = "text/event-stream";
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.body = "retry: 2000\n\n";
    answer.stream = std::make_shared<EventStream>(log, last, request.client);
    return answer;
}

}  // namespace

std::optional<HttpAnswer> FactsAnswer(DeviceFacts* facts, const HttpRequest& request,
                                      const std::string& path, std::string_view query) {
    if (path.rfind(kFactsPrefix, 0) != 0) return std::nullopt;
    const std::string name = path.substr(sizeof kFactsPrefix - 1);
    const bool reading = request.method == "GET" || request.method == "HEAD";
    if (!facts) return JsonRefusal(404, "this server keeps no device facts");
    if (name == "devices" && reading) return SuccessText(facts->DevicesJson());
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
        const int64_t since = Number(QueryValue(query, "since"), UnixNow() - 86400);
        const int64_t step = Number(QueryValue(query, "step"), 60);
        return Success(facts->Pool(ifname, static_cast<int>(family), since, step));
    }
    if (name == "events" && reading) return Events(facts->events(), request, query);
    if (name == "forget" && request.method == "POST") {
        Json::Value params;
        std::string error;
        if (!ParseParams(request.body.empty() ? "{}" : request.body, params, error))
            return JsonRefusal(400, error);
        if (!params["identifier"].isString() || params["identifier"].asString().empty())
            return JsonRefusal(400, "forget needs the identifier");
        if (const auto failed = facts->Forget(params["identifier"].asString()))
            return JsonRefusal(failed->full ? 507 : 500,
                               "the device history could not be changed: " + failed->reason);
        return Success(Json::Value());
    }
    return JsonRefusal(404, "no such path " + path);
}

}  // namespace varo::host
