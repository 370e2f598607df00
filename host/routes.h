// What `serve` answers on each path, apart from the HTTP engine that carries it:
// `POST /webapi/API/VERSION/METHOD` with the JSON parameter object as its body (an empty
// body is {}); `GET /webapi/API/VERSION/METHOD?params=JSON` for the reading methods "get" and
// "list"; GET /webapi/openapi.json (the API document); GET /metrics (Prometheus text); GET of
// any other path a file of the administration page; OPTIONS the allowed methods, with no
// cross-origin allowance. The API calls, the document and the metrics are checked for
// cross-site use; only the API calls for the token.
//
// A handler's answer is the line `call` prints, with status 200 whether the handler
// succeeded or not. The "get" of the server configuration and of the reservations carries
// an ETag, and a write of those APIs with an If-Match that no longer names the stored state
// is refused with 412 (conditional_writes.h); the writes of one API are made one at a time.
// Requests that reach no handler get a JSON answer of the same shape whose code is the HTTP status:
// 404 unknown API, version or method (or no such file), 400 parameters that are not a JSON object
// or that no handler should see (see ParseParams), 405 GET of a changing method, 413 a body over
// kMaxBody, 403 a request a web page of another site makes (see CrossSiteRefusal), 401 an API
// request without the token when one is set, and any request whose body the engine did not
// read (HttpRequest::bodyUnread: its head was not authenticated). Relies on the module (module.h),
// the page's files (static_files.h), the API document (openapi.h) and the metrics (metrics.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "conditional_writes.h"
#include "http_engine.h"
#include "metrics.h"
#include "module.h"

namespace varo::host {

class DeviceFacts;
struct DeviceServices;

struct RouteOptions {
    std::string webRoot;               // the administration page's files
    std::optional<std::string> token;  // when set, API requests need "Bearer TOKEN"
    DeviceFacts* facts = nullptr;      // the device facts below /webapi/facts/, when kept
};

class Routes {
public:
    Routes(const Module& module, RouteOptions options);

    // The answer of Route with the security headers (AddSecurityHeaders) added.
    HttpAnswer operator()(const HttpRequest& request) const;

    // Whether `request` (its head is enough) may use the API: no token is set, its peer is
    // let in by its credentials (HttpRequest::peerTrusted), or it carries the token. The
    // engine asks it before reading a body (EngineOptions::authenticated).
    [[nodiscard]] bool Authenticated(const HttpRequest& request) const;

private:
    // The refusal of a request that may not use the API (cross-site, no token), or nullopt.
    std::optional<HttpAnswer> AccessRefusal(const HttpRequest& request) const;
    HttpAnswer Route(const HttpRequest& request) const;
    HttpAnswer Api(const HttpRequest& request, const std::string& api, const std::string& version,
                   const std::string& method, std::string_view query) const;
    HttpAnswer Call(const HttpRequest& request, const std::string& api, const std::string& version,
                    const std::string& method, const std::string& body) const;
    // The handler's answer to `request`, with the entity tag of its API's state when it has
    // one (conditional_writes.h).
    HttpAnswer Answer(const HttpRequest& request, const APITableEntry& row,
                      const Json::Value& params) const;
    // A changing method: under the API's lock, refused with 412 when If-Match names a state
    // no longer stored.
    HttpAnswer Write(const HttpRequest& request, const APITableEntry& row,
                     const APITableEntry* newestGet, const Json::Value& params) const;
    // The answer of the host's own pages, the API document and the metrics, or nullopt for
    // another path. Both are checked as the API calls are for cross-site use (the Host of
    // a re-pointed DNS name included), not for the token.
    std::optional<HttpAnswer> HostPage(const HttpRequest& request, const std::string& path) const;

    const Module& module_;
    RouteOptions options_;
    std::string openApi_;                    // made once: the table does not change while serving
    std::shared_ptr<const ApiLocks> locks_;  // shared by the copies a Router makes
    std::shared_ptr<const MetricsPage> metrics_;  // shared by the copies the engine runs
    std::shared_ptr<DeviceServices> device_;      // the paths below /webapi/device/
};

// Web pages must not drive the API from a user's browser. A request that a page makes
// cross-site carries an Origin naming the page, and from browsers that send it a
// Sec-Fetch-Site other than "same-origin" or "none"; one through a DNS name re-pointed at
// this machine (DNS rebinding) carries that name as its Host. So the Host must be an address
// or "localhost", an Origin, when sent, must be this server's own origin as the client
// reached it (scheme, host and port: "http://" and the Host, in any case), and
// Sec-Fetch-Site, when sent, one of those two. curl, the host program's own clients and
// same-origin pages pass. The reason to refuse `request`, or empty.
[[nodiscard]] std::string CrossSiteRefusal(const HttpRequest& request);

// The headers that keep other sites from framing or reading the page and keep browsers
// from guessing types: a Content-Security-Policy that allows only this server's own
// scripts, styles, images and connections (the page has no inline script, handler or style
// attribute) and no framing, X-Frame-Options DENY for browsers without frame-ancestors,
// X-Content-Type-Options nosniff and Referrer-Policy no-referrer, on every answer; and
// Cache-Control no-store on every answer that sets none itself: the API's answers change
// with the state, and the page's files with an upgrade, which a cached page would not see.
void AddSecurityHeaders(const HttpRequest& request, HttpAnswer& answer);

// Whether serve runs `request` on its pool of long requests: API calls other than "get" (a
// "list" reads the whole lease log under its lock, a change runs the service script) and the
// metrics. A "get" reads one small settings file and stays on the threads that read and
// write, as the page's files, the API document and OPTIONS do: a hand-over to the pool and
// back costs more than such a request itself.
[[nodiscard]] bool RunsLong(const HttpRequest& request);

// True when `a` and `b` are equal, in a time that depends on their lengths only.
[[nodiscard]] bool SameSecret(std::string_view a, std::string_view b);

// %XX decoded; with `plusIsSpace` (query values) '+' also becomes a space.
[[nodiscard]] std::string PercentDecode(std::string_view text, bool plusIsSpace);

// The value of the `name` field of a query string, decoded; empty when absent.
[[nodiscard]] std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace varo::host
