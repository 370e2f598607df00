// The paths `serve` answers (see routes.h).
#include "routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "device_routes.h"
#include "facts_routes.h"
#include "metrics.h"
#include "openapi.h"
#include "options.h"
#include "static_files.h"
#include "text_checks.h"

namespace varo::host {

namespace {

constexpr char kJsonType[] = "application/json";
constexpr char kApiPrefix[] = "/webapi/";

bool IsReadingMethod(const std::string& method) { return method == "get" || method == "list"; }

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The host part of a Host or Origin value: "[::1]:8080" -> "[::1]", "http://a:1" -> "a".
std::string HostPart(std::string value) {
    const size_t scheme = value.find("://");
    if (scheme != std::string::npos) value.erase(0, scheme + 3);
    // Without a closing bracket find gives npos, and npos + 1 wraps to 0: "[::1" becomes empty,
    // which CrossSiteRefusal refuses.
    if (!value.empty() && value.front() == '[') return value.substr(0, value.find(']') + 1);
    return value.substr(0, value.find(':'));
}

bool IsAddressLiteral(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

HttpAnswer Content(std::string body, std::string type) {
    HttpAnswer answer;
    answer.contentType = std::move(type);
    answer.body = std::move(body);
    return answer;
}

// A handler's answer as sent. A handler may echo what it was given or read from files; the
// answer stays UTF-8.
HttpAnswer ApiContent(const HandlerAnswer& answer) {
    return Content(ToValidUtf8(answer.Line() + "\n"), kJsonType);
}

HttpAnswer Unauthorized() {
    HttpAnswer refusal =
        JsonRefusal(401, "this server needs its token: Authorization: Bearer TOKEN");
    refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
    return refusal;
}

HttpAnswer WithTag(HttpAnswer answer, std::string tag) {
    answer.headers.emplace_back("ETag", std::move(tag));
    return answer;
}

}  // namespace

// Decodes once: "%2541" becomes "%41", not "A". An escape that is cut short or holds anything but
// hex digits stays as written, so "%4" and "%zz" pass through.
std::string PercentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Splits at '&' and '=' before decoding, so an encoded "%26" in a value does not end it. For
// "a=1&params=%7B%7D" and the name "params" the first pair fails, 4 characters are dropped, and
// the second pair gives "{}". The first match wins.
std::string QueryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t eq = pair.find('=');
        if (PercentDecode(pair.substr(0, eq), true) == name)
            return eq == std::string_view::npos ? std::string()
                                                : PercentDecode(pair.substr(eq + 1), true);
        // Without this break amp + 1 would wrap to 0, nothing would be removed and the loop would
        // not end.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

bool SameSecret(std::string_view a, std::string_view b) {
    const size_t n = std::max(a.size(), b.size());
    // The shorter input is padded with zero bytes below, so without this start value "ab" would
    // equal "ab" followed by a zero byte.
    unsigned diff = a.size() != b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

std::string CrossSiteRefusal(const HttpRequest& request) {
    const std::string* hostHeader = request.Header("Host");
    const std::string hostValue = hostHeader ? *hostHeader : std::string();
    const std::string host = HostPart(hostValue);
    if (host != "localhost" && !IsAddressLiteral(host))
        return "refusing Host \"" + host + "\": use an address or localhost";
    if (const std::string* origin = request.Header("Origin")) {
        if (Lower(*origin) != "http://" + Lower(hostValue))
            return "refusing a request from another site (Origin " + *origin + ")";
    }
    if (const std::string* site = request.Header("Sec-Fetch-Site")) {
        const std::string value = Lower(*site);
        if (value != "same-origin" && value != "none")
            return "refusing a request from another site (Sec-Fetch-Site " + *site + ")";
    }
    return {};
}

// The module is kept by reference and must outlive this object and its copies. The copies share
// one set of locks; with a set each, two copies could write one API at the same time. Members are
// initialised in the order routes.h declares them, so options_ must stay before metrics_, which
// reads its facts.
Routes::Routes(const Module& module, RouteOptions options)
    : module_(module),
      options_(std::move(options)),
      openApi_(OpenApiDocument(module.table())),
      locks_(std::make_shared<const ApiLocks>(module.table())),
      metrics_(std::make_shared<const MetricsPage>(module.table(), options_.facts)),
      device_(std::make_shared<DeviceServices>()) {}

void AddSecurityHeaders(const HttpRequest&, HttpAnswer& answer) {
    static const std::pair<const char*, const char*> kPageHeaders[] = {
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'; "
         "object-src 'none'"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
    for (const auto& [name, value] : kPageHeaders) answer.headers.emplace_back(name, value);
    const bool cacheSet = std::any_of(answer.headers.begin(), answer.headers.end(),
                                      [](const auto& h) { return h.first == "Cache-Control"; });
    if (!cacheSet) answer.headers.emplace_back("Cache-Control", "no-store");
}

// Decodes the path as Route does, so both judge the same text. Below /webapi/ the last segment
// decides: "/webapi/A/1/list" is long, "/webapi/A/1/get" is not, and the facts and device paths
// follow the same rule.
bool RunsLong(const HttpRequest& request) {
    if (request.method == "OPTIONS") return false;
    const std::string path =
        PercentDecode(std::string_view(request.target).substr(0, request.target.find('?')), false);
    if (path == "/metrics") return true;
    if (path.rfind(kApiPrefix, 0) != 0 || path == "/webapi/openapi.json") return false;
    return path.substr(path.rfind('/') + 1) != "get";
}

std::optional<HttpAnswer> Routes::HostPage(const HttpRequest& request,
                                           const std::string& path) const {
    const bool document = path == "/webapi/openapi.json";
    if (!document && path != "/metrics") return std::nullopt;
    // Read by tools, never by a page of another site: a DNS name re-pointed at this machine
    // or an <img> on any site would otherwise have a browser read or recompute them.
    const std::string crossSite = CrossSiteRefusal(request);
    if (!crossSite.empty()) return JsonRefusal(403, crossSite);
    if (document) return Content(openApi_, kJsonType);
    return Content(metrics_->Text(), kMetricsContentType);
}

HttpAnswer Routes::operator()(const HttpRequest& request) const {
    HttpAnswer answer = Route(request);
    AddSecurityHeaders(request, answer);
    return answer;
}

// Tries the cases in a fixed order: unread body, OPTIONS, the host's own pages, facts, device, API
// calls, files. The facts and device prefixes lie below /webapi/ and must come before the API
// branch, which would take them for API names. The query is cut off before decoding, so an encoded
// "%3F" stays in the path.
HttpAnswer Routes::Route(const HttpRequest& request) const {
    const std::string& verb = request.method;
    const size_t questionMark = request.target.find('?');
    const std::string_view target = request.target;
    const std::string_view rawPath = target.substr(0, questionMark);
    const std::string_view query =
        questionMark == std::string::npos ? std::string_view() : target.substr(questionMark + 1);
    const std::string path = PercentDecode(rawPath, false);
    const bool reading = verb == "GET" || verb == "HEAD";
    // No path takes a body without the right to use the API.
    if (request.bodyUnread) {
        if (auto refusal = AccessRefusal(request)) return std::move(*refusal);
        // Reached when the access check has nothing to object to. The request still cannot go on:
        // Call takes an empty body for {}, and a changing method could run without its parameters.
        return Unauthorized();
    }

    // Answered whatever the path, without an access check. With no Access-Control headers a
    // browser's preflight fails, so it does not send the cross-site request behind it.
    if (verb == "OPTIONS") {
        HttpAnswer answer;
        answer.status = 204;
        answer.headers.emplace_back("Allow", "GET, HEAD, POST, OPTIONS");
        return answer;
    }
    if (reading) {
        if (std::optional<HttpAnswer> answer = HostPage(request, path)) return std::move(*answer);
    }

    if (path.rfind(kFactsPrefix, 0) == 0) {
        if (auto refusal = AccessRefusal(request)) return std::move(*refusal);
        return *FactsAnswer(options_.facts, request, path, query);
    }
    if (path.rfind(kDevicePrefix, 0) == 0) {
        if (auto refusal = AccessRefusal(request)) return std::move(*refusal);
        return *DeviceAnswer(*device_, module_, *locks_, request, path, query);
    }
    if (path.rfind(kApiPrefix, 0) == 0 && (reading || verb == "POST")) {
        // API, VERSION and METHOD: three non-empty segments and nothing more.
        std::string parts[3];
        // For "/webapi/A/1/get" start is 8, the slashes at 9 and 11 give "A" and "1", and the rest
        // from 12 is "get". "/webapi/A/1/" fails on an empty last segment, "/webapi/A/1/get/x" on
        // a slash in it. The path is already decoded, so "%2F" separates too.
        size_t start = sizeof kApiPrefix - 1;
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            const size_t slash = path.find('/', start);
            const bool last = i == 2;
            if (last ? slash != std::string::npos : slash == std::string::npos) ok = false;
            const size_t end = last ? path.size() : slash;
            if (ok) parts[i] = path.substr(start, end - start);
            if (parts[i].empty()) ok = false;
            // After a missing slash end is npos and this wraps to 0; ok is false by then, so start
            // is not used again.
            start = end + 1;
        }
        if (ok) return Api(request, parts[0], parts[1], parts[2], query);
    } else if (reading) {
        if (auto file = FindStaticFile(options_.webRoot, rawPath))
            return Content(std::move(file->body), std::move(file->contentType));
    }
    return JsonRefusal(404, "no such path " + path);
}

// Compares the whole header value, so "bearer" in lower case or a second space fails. It does not
// look at cross-site use; AccessRefusal adds that check.
bool Routes::Authenticated(const HttpRequest& request) const {
    if (!options_.token || request.peerTrusted) return true;
    const std::string* authorization = request.Header("Authorization");
    return authorization && SameSecret(*authorization, "Bearer " + *options_.token);
}

// Cross-site use is checked first and for everyone, so neither a trusted peer, a valid token nor a
// server without a token gets past it.
std::optional<HttpAnswer> Routes::AccessRefusal(const HttpRequest& request) const {
    const std::string crossSite = CrossSiteRefusal(request);
    if (!crossSite.empty()) return JsonRefusal(403, crossSite);
    if (!Authenticated(request)) return Unauthorized();
    return std::nullopt;
}

HttpAnswer Routes::Api(const HttpRequest& request, const std::string& api,
                       const std::string& version, const std::string& method,
                       std::string_view query) const {
    const bool post = request.method == "POST";
    // The body has been read to its end before any refusal, so no part of it is left on the
    // connection to be taken for a request.
    if (post && request.bodyOver)
        return JsonRefusal(413, "request body over " + std::to_string(kMaxBody) + " bytes");
    if (post) {
        const std::string* type = request.Header("Content-Type");
        if (type && Lower(*type).rfind("multipart/form-data", 0) == 0)
            return JsonRefusal(400, "cannot read the request body as JSON parameters");
    }
    if (auto refusal = AccessRefusal(request)) return std::move(*refusal);
    if (!post) {
        if (!IsReadingMethod(method)) {
            HttpAnswer refusal =
                JsonRefusal(405, "method " + method + " changes something: use POST");
            refusal.headers.emplace_back("Allow", "POST");
            return refusal;
        }
        // An absent params field gives empty text, which Call takes as {}. A POST does not look at
        // the query.
        return Call(request, api, version, method, QueryValue(query, "params"));
    }
    return Call(request, api, version, method, request.body);
}

HttpAnswer Routes::Call(const HttpRequest& request, const std::string& api,
                        const std::string& version, const std::string& method,
                        const std::string& body) const {
    int number = 0;
    std::string error;
    const APITableEntry* row = nullptr;
    if (!ParseVersion(version, number)) {
        error = "bad version " + version;
    } else {
        row = module_.Find(api, number, method, error);
    }
    if (!row) return JsonRefusal(404, error);
    Json::Value params;
    if (!ParseParams(body.empty() ? "{}" : body, params, error)) return JsonRefusal(400, error);
    if (std::optional<HandlerAnswer> refusal = ServerSetRefusal(*row, params))
        return ApiContent(*refusal);
    return Answer(request, *row, params);
}

// Picks one of four ways: a changing method goes to Write; a read of an API without a tag just
// runs; the newest "get" with the state's own parameters is tagged from its own answer; another
// read runs and then asks the newest "get" for the tag.
HttpAnswer Routes::Answer(const HttpRequest& request, const APITableEntry& row,
                          const Json::Value& params) const {
    const APITableEntry* newestGet =
        HasStateTag(row.api) ? NewestGet(module_.table(), row.api) : nullptr;
    if (!IsReadingMethod(row.method)) return Write(request, row, newestGet, params);
    if (!newestGet) return ApiContent(AnswerRow(row, params));
    // The newest "get" with the state's own parameters is the state itself; any other needs
    // a second call that no write may come between.
    const Json::Value stateParams = StateParams(row.api, params);
    if (&row == newestGet && params == stateParams) {
        const HandlerAnswer answer = AnswerRow(row, params);
        // This tag must match what StateTag makes of the same state, or a write that sends it back
        // in If-Match would be refused. One call gives both body and tag, so no lock is needed.
        return WithTag(ApiContent(answer), EntityTag(answer.response.ToJsonLine()));
    }
    // A "get" runs on the threads that read and write, so it never waits for a write (which
    // runs the service script, seconds): during one it answers as it did before tags, with
    // none.
    std::shared_lock<std::shared_mutex> lock(locks_->Of(row.api), std::try_to_lock);
    const HandlerAnswer answer = AnswerRow(row, params);
    // Without the lock a write may be under way, and a tag read now could name a newer state than
    // the body. A client sending that tag back would overwrite a change it never saw.
    if (!lock.owns_lock()) return ApiContent(answer);
    return WithTag(ApiContent(answer), StateTag(*newestGet, stateParams));
}

// The exclusive lock covers the comparison, the write and the reading of the new tag. Say two
// clients hold tag "a": the first write makes it "b", and the second, which waited, compares "a"
// with "b" and gets 412 instead of undoing the first.
HttpAnswer Routes::Write(const HttpRequest& request, const APITableEntry& row,
                         const APITableEntry* newestGet, const Json::Value& params) const {
    std::unique_lock<std::shared_mutex> lock(locks_->Of(row.api));
    const std::string* ifMatch = request.Header("If-Match");
    const Json::Value stateParams = StateParams(row.api, params);
    if (newestGet && ifMatch) {
        const std::string current = StateTag(*newestGet, stateParams);
        if (!IfMatchHolds(*ifMatch, current)) {
            HandlerAnswer stale;
            stale.response.SetError(kStaleCode);
            stale.reason = kStaleReason;
            HttpAnswer refusal = WithTag(ApiContent(stale), current);
            refusal.status = 412;
            return refusal;
        }
    }
    const HandlerAnswer answer = AnswerRow(row, params);
    // Called under the lock and for failed answers too, so the calls for one API come in the order
    // of its writes.
    NoteApply(*device_, row, answer);
    if (!newestGet || !answer.response.IsSuccess()) return ApiContent(answer);
    // Read before the lock is released, so the tag names the state this write left, and the client
    // can send it in its next If-Match without a "get" between.
    return WithTag(ApiContent(answer), StateTag(*newestGet, stateParams));
}

}  // namespace varo::host
