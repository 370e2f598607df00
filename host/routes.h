// What `serve` answers on each path, apart from the HTTP engine that carries it:
// `POST /webapi/API/VERSION/METHOD` with the JSON parameter object as its body (an empty
// body is {}); `GET /webapi/API/VERSION/METHOD?params=JSON` for the reading methods "get" and
// "list"; GET /webapi/openapi.json (the API document); GET /metrics (Prometheus text); GET of
// any other path a file of the administration page; OPTIONS the allowed methods, with no
// cross-origin allowance. Only the API calls are checked for cross-site use and the token:
// the rest are reads of what the page and the document show anyway.
//
// A handler's answer is the line `call` prints, with status 200 whether the handler
// succeeded or not. Requests that reach no handler get a JSON answer of the same shape whose
// code is the HTTP status: 404 unknown API, version or method (or no such file), 400
// parameters that are not a JSON object or that no handler should see (see ParseParams),
// 405 GET of a changing method, 413 a body over kMaxBody, 403 a request a web page of
// another site makes (see CrossSiteRefusal), 401 an API request without the token when one
// is set. Relies on the module (module.h), the page's files (static_files.h), the API
// document (openapi.h) and the metrics (metrics.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http_engine.h"
#include "module.h"

namespace varo::host {

class DeviceFacts;

struct RouteOptions {
    std::string webRoot;               // the administration page's files
    std::optional<std::string> token;  // when set, API requests need "Bearer TOKEN"
    DeviceFacts* facts = nullptr;      // the device facts below /webapi/facts/, when kept
};

class Routes {
public:
    Routes(const Module& module, RouteOptions options);

    HttpAnswer operator()(const HttpRequest& request) const;

private:
    // The refusal of a request that may not use the API (cross-site, no token), or nullopt.
    std::optional<HttpAnswer> AccessRefusal(const HttpRequest& request) const;
    HttpAnswer Api(const HttpRequest& request, const std::string& api, const std::string& version,
                   const std::string& method, std::string_view query) const;
    HttpAnswer Call(const std::string& api, const std::string& version, const std::string& method,
                    const std::string& body) const;

    const Module& module_;
    RouteOptions options_;
    std::string openApi_;  // made once: the table does not change while serving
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

// True when `a` and `b` are equal, in a time that depends on their lengths only.
[[nodiscard]] bool SameSecret(std::string_view a, std::string_view b);

// %XX decoded; with `plusIsSpace` (query values) '+' also becomes a space.
[[nodiscard]] std::string PercentDecode(std::string_view text, bool plusIsSpace);

// The value of the `name` field of a query string, decoded; empty when absent.
[[nodiscard]] std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace varo::host
