// `varo-webapi serve [--root DIR] [--module PATH] [--listen ADDR:PORT]`: the same calls as
// `call`, over HTTP. `POST /webapi/API/VERSION/METHOD` takes the JSON parameter object as
// its body (an empty body is {}); the reading methods "get" and "list" also answer
// `GET /webapi/API/VERSION/METHOD?params=JSON`. The body of a handler's answer is the
// line `call` prints, with HTTP status 200 whether the handler succeeded or not. Requests
// that reach no handler get a JSON answer of the same shape whose code is the HTTP
// status: 404 unknown API, version or method, 400 parameters that are not a JSON object,
// 405 GET of a changing method, 413 a body over kMaxBody (with a Content-Length or chunked),
// 403 a request from a web page of another site (see CrossSiteRefusal).
//
// The listen address defaults to 127.0.0.1:8080 (loopback only); port 0 picks a free
// port. The chosen address is announced on standard error as
// "varo-webapi: listening on ADDR:PORT". Requests run concurrently on httplib's thread
// pool; the module is loaded once and the system root is set once, before the first
// request, since both are process-wide. SIGTERM and SIGINT stop the server: they are
// blocked in every thread and taken by one thread with sigwait, which stops the server.
#include <arpa/inet.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "commands.h"
#include "module.h"
#include "options.h"

namespace varo::host {

namespace {

constexpr char kDefaultListen[] = "127.0.0.1:8080";
constexpr size_t kMaxBody = 1 << 20;
constexpr char kJsonType[] = "application/json";

bool ParseListen(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::atoi(digits.c_str());
    return port <= 65535;
}

std::string HostError(int status, const std::string& desc) {
    VARO::APIResponse response;
    Json::Value data(Json::objectValue);
    data["desc"] = desc;
    response.SetError(status, data);
    return response.ToJsonLine();
}

std::string RefusedBodyDesc(int status) {
    return status == 413 ? "request body over " + std::to_string(kMaxBody) + " bytes"
                         : "cannot read the request body as JSON parameters";
}

void Refuse(httplib::Response& res, int status, const std::string& desc) {
    res.status = status;
    res.set_content(HostError(status, desc) + "\n", kJsonType);
}

bool IsReadingMethod(const std::string& method) { return method == "get" || method == "list"; }

// The host part of a Host or Origin value: "[::1]:8080" -> "[::1]", "http://a:1" -> "a".
std::string HostPart(std::string value) {
    const size_t scheme = value.find("://");
    if (scheme != std::string::npos) value.erase(0, scheme + 3);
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

// Web pages must not drive this API from a user's browser. A request that a page makes
// cross-site carries an Origin naming the page; one through a DNS name re-pointed at this
// machine (DNS rebinding) carries that name as its Host. So the Host must be an address or
// "localhost", and an Origin, when sent, must name the same host. curl, the host program's
// own clients and same-origin pages send no Origin or a matching one.
std::string CrossSiteRefusal(const httplib::Request& req) {
    const std::string host = HostPart(req.get_header_value("Host"));
    if (host != "localhost" && !IsAddressLiteral(host))
        return "refusing Host \"" + host + "\": use an address or localhost";
    if (req.has_header("Origin") && HostPart(req.get_header_value("Origin")) != host)
        return "refusing a request from another site (Origin " + req.get_header_value("Origin") +
               ")";
    return {};
}

// Reads a POST body through httplib's reader, holding it to kMaxBody as it arrives: httplib
// checks only a Content-Length against its limit and reads a chunked body whole. Result: 0
// when read, else the HTTP status to refuse with. The body is always read to its end, the
// part past the cap and multipart parts (no JSON object) being dropped: httplib would take
// whatever is left unread on the connection for the next request.
int ReadBody(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader, std::string& body) {
    if (req.is_multipart_form_data()) {
        reader([](const httplib::MultipartFormData&) { return true; },
               [](const char*, size_t) { return true; });
        return res.status == 413 ? 413 : 400;
    }
    bool over = false;
    const bool whole = reader([&](const char* data, size_t size) {
        if (!over && size <= kMaxBody - body.size()) {
            body.append(data, size);
        } else if (!over) {
            over = true;
            body.clear();
        }
        return true;
    });
    if (over || res.status == 413) return 413;
    return whole ? 0 : 400;
}

class Server {
public:
    explicit Server(const Module& module) : module_(module) {
        http_.set_payload_max_length(kMaxBody);
        http_.Post(R"(/webapi/([^/]+)/([^/]+)/([^/]+))",
                   [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
                       // The body is read (to its end) before any refusal, so no part
                       // of it is left on the connection to be taken for a request.
                       std::string body;
                       if (const int status = ReadBody(req, res, reader, body))
                           return Refuse(res, status, RefusedBodyDesc(status));
                       const std::string crossSite = CrossSiteRefusal(req);
                       if (!crossSite.empty()) return Refuse(res, 403, crossSite);
                       Answer(req, res, body);
                   });
        http_.Get(R"(/webapi/([^/]+)/([^/]+)/([^/]+))", [this](const httplib::Request& req,
                                                               httplib::Response& res) {
            const std::string crossSite = CrossSiteRefusal(req);
            if (!crossSite.empty()) return Refuse(res, 403, crossSite);
            if (!IsReadingMethod(req.matches[3])) {
                res.set_header("Allow", "POST");
                Refuse(res, 405,
                       "method " + std::string(req.matches[3]) + " changes something: use POST");
                return;
            }
            Answer(req, res, req.get_param_value("params"));
        });
        // Answers httplib makes itself (no route, body too large) get a JSON body too.
        http_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty()) return;
            std::string desc = "HTTP status " + std::to_string(res.status);
            if (res.status == 413) desc = RefusedBodyDesc(413);
            if (res.status == 404) desc = "no such path " + req.path;
            res.set_content(HostError(res.status, desc) + "\n", kJsonType);
        });
    }

    int Bind(const std::string& host, int port) {
        if (port == 0) return http_.bind_to_any_port(host);
        return http_.bind_to_port(host, port) ? port : -1;
    }
    bool Listen() { return http_.listen_after_bind(); }
    void Stop() { http_.stop(); }

private:
    void Answer(const httplib::Request& req, httplib::Response& res, const std::string& body) {
        int version = 0;
        std::string error;
        const APITableEntry* row = nullptr;
        if (!ParseVersion(req.matches[2], version)) {
            error = "bad version " + std::string(req.matches[2]);
        } else {
            row = module_.Find(req.matches[1], version, req.matches[3], error);
        }
        if (!row) return Refuse(res, 404, error);
        Json::Value params;
        if (!ParseParams(body.empty() ? "{}" : body, params, error)) return Refuse(res, 400, error);
        res.set_content(CallRow(*row, params).ToJsonLine() + "\n", kJsonType);
    }

    const Module& module_;
    httplib::Server http_;
};

}  // namespace

int RunServe(std::vector<std::string> args) {
    CommonOptions options;
    std::string error;
    if (!TakeOptions(args, true, options, error)) {
        PrintReason(error);
        return kExitNoCall;
    }
    if (!args.empty()) {
        PrintReason("usage: varo-webapi serve [--root DIR] [--module PATH] [--listen ADDR:PORT]");
        return kExitNoCall;
    }
    std::string host;
    int port = 0;
    const std::string listen = options.listen.empty() ? kDefaultListen : options.listen;
    if (!ParseListen(listen, host, port)) {
        PrintReason("bad listen address " + listen);
        return kExitNoCall;
    }

    // Blocked before any thread starts, so every thread inherits the mask and only the
    // waiter below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    SetUpProcess(options);
    Module module;
    if (!module.Load(options.module.empty() ? DefaultModulePath() : options.module, error)) {
        PrintReason(error);
        return kExitNoCall;
    }
    Server server(module);
    const int bound = server.Bind(host, port);
    if (bound < 0) {
        PrintReason("cannot listen on " + listen);
        return kExitNoCall;
    }
    PrintReason("listening on " + host + ":" + std::to_string(bound));

    std::thread waiter([&server, &stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.Stop();
    });
    const bool ok = server.Listen();
    // Wakes the waiter when the server ended without a signal; harmless otherwise.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return ok ? kExitSuccess : kExitErrorAnswer;
}

}  // namespace varo::host
