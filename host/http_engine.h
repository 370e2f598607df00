// The HTTP/1.1 engine of `serve`: listeners on TCP or a Unix socket, connections read and
// answered asynchronously on a few threads (Boost.Beast's parser on Boost.Asio), and the
// limits that keep a device answering under load: a cap on connections and smaller ones per
// client, one deadline for a whole request (idle keep-alive time included) and a short one
// for a new connection's first request, a cap on header and body size, strict message
// framing, one write per answer, TCP_NODELAY. A connection is unproven until one of its
// request heads shows the right to use the server (EngineOptions::authenticated): unproven
// connections have a small share of their own per client, are the first to be closed at the
// caps, and a body is read only after its head was shown to be authenticated. Requests that
// may run long go to a bounded pool of their own, so they never hold the threads that read
// and write, and the request bodies a client is sending and the answers it has not read
// count against a budget of that client. It knows nothing of the API: every request that
// parses goes to a Router, whose answer is written back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peer_identity.h"

namespace varo::host {

// A body longer than this is read to its end, dropped and refused with 413 (the connection
// goes on); one longer than kMaxDrainedBody is refused and the connection closed.
inline constexpr size_t kMaxBody = 1 << 20;
inline constexpr size_t kMaxDrainedBody = 64 << 20;
// The request line and headers together.
inline constexpr size_t kMaxHeader = 16 << 10;

struct HttpRequest {
    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // path and query as sent, not decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;       // empty when bodyOver or bodyUnread
    bool bodyOver = false;  // the body was longer than kMaxBody (read and dropped)
    // The request has a body that was not read, since its head was not authenticated
    // (EngineOptions::authenticated): the connection closes after the answer.
    bool bodyUnread = false;
    // The client the engine counts the request against (see EngineOptions), e.g.
    // "192.0.2.7", "2001:db8::/64", "127.0.0.1 uid 1000" or "uid 1000".
    std::string client;
    // On a Unix socket: the peer's credentials let it in (EngineOptions::trustsUnixPeer).
    bool peerTrusted = false;

    // The value of the first header `name` (any case), or null.
    const std::string* Header(std::string_view name) const;
};

// The rest of an answer whose body goes on after its first part (Server-Sent Events). The
// engine writes the headers and the first part without a length, then asks Next for more
// whenever the stream calls the `wake` it was given by Start, and once every idle period
// (`idle` true, so the stream can write a keep-alive). A piece goes out in one write; the
// next is asked for when it is written. The connection closes when Next returns false, a
// write fails or takes longer than the request timeout, the peer closes its end (watched
// while the stream lasts, so a vanished reader is let go at once), or the engine drains;
// Stop is called then, once. Next and Stop run on the connection's strand; `wake` may be called
// from any thread, also after Stop (it is then a no-op).
class AnswerStream {
public:
    virtual ~AnswerStream() = default;
    virtual void Start(std::function<void()> wake) = 0;
    // The next piece, or empty when there is none yet; false when the stream has ended.
    virtual bool Next(std::string& piece, bool idle) = 0;
    virtual void Stop() = 0;
};

struct HttpAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beyond type and length
    std::shared_ptr<AnswerStream> stream;                      // set: the body goes on
};

// Answers one request. Called on the engine's threads, several at a time; may block.
using Router = std::function<HttpAnswer(const HttpRequest&)>;

// The answer for a request the engine refuses itself or a router that threw: a JSON body
// {"success":false,"error":{"code":STATUS,"data":{"desc":DESC}}} and a newline.
HttpAnswer JsonRefusal(int status, const std::string& desc);

// Whether a request may take long to answer (it waits for a lock or a child program, or
// reads much): such requests run on the engine's pool of long requests.
using LongRequestTest = std::function<bool(const HttpRequest&)>;

struct EngineOptions {
    // How often a streamed answer (AnswerStream) with nothing new is asked for a keep-alive.
    std::chrono::milliseconds streamIdle{15000};
    // From the moment a connection waits for a request (accepted, or after an answer) until
    // the whole request (headers and body) is in. Past it the connection is closed.
    std::chrono::milliseconds requestTimeout{10000};
    // A new connection's first request header must be in this soon after it was accepted
    // (the whole request still within requestTimeout), so a socket opened and left idle or
    // trickling is closed soon.
    std::chrono::milliseconds firstRequestTimeout{3000};
    // Whether a request head (no body yet) shows the right to use the server: a connection
    // is unproven until one does. Null: every head does.
    std::function<bool(const HttpRequest& head)> authenticated;
    // Whether a Unix socket's peer is let in by its credentials (HttpRequest::peerTrusted).
    // Null: none is.
    std::function<bool(const UnixPeer&)> trustsUnixPeer;
    // Connections open at once. At the cap a new connection is still taken by closing one
    // that waits for a request or is receiving one: an unproven connection of the client
    // holding the most unproven ones; failing that, one of a client holding more
    // connections than the new one's would. Otherwise it is answered 503 and closed.
    size_t maxConnections = 1000;
    // A client is an IPv4 address, an IPv6 /64 network, an address of this machine and the
    // user owning the peer's socket (sock_diag; the address alone where the kernel cannot
    // say), or on a Unix socket a user id. Its unproven connections: past this many, a new
    // one closes the client's oldest unproven connection that waits for a request (or is
    // refused with 503 when none does).
    size_t unprovenPerClient = 8;
    // Its authenticated connections: one more, when it shows its first authenticated head,
    // is answered 503 and closed.
    size_t maxConnectionsPerClient = 32;
    // Threads that read and write, and route the requests that are not long ones; more
    // threads than cores cost a hand-over between threads on every read and write (see the
    // host section of README.md for the figures).
    unsigned threads = 4;
    // With a test set, the requests it names run on `longThreads` threads of their own, at
    // most `longQueue` more waiting and `longPerClient` of one client running or waiting;
    // past these the request is answered 503 (Retry-After: 1). Without one every request
    // is routed on the threads above.
    LongRequestTest isLong;
    unsigned longThreads = 4;
    size_t longQueue = 64;
    size_t longPerClient = 8;
    // Bytes a client holds in the server: the request bodies it is sending (from their
    // announced length) and the answers handed to its connections that it has not taken
    // yet. A body that would take the client past `heldPerClient`, or all clients past
    // `heldTotal`, is refused with 503 and its connection closed; while a client holds
    // `heldPerClient` or more, its long requests are answered 503, and while all clients
    // together hold `heldTotal`, every long request is. An answer the client does not take
    // within requestTimeout closes its connection.
    size_t heldPerClient = 16 << 20;
    size_t heldTotal = 64 << 20;
    // One line per answered request on standard error (method, path, status, time, bytes).
    bool accessLog = false;
    // After Drain, how long requests in flight may take before the engine stops anyway.
    std::chrono::milliseconds drainTimeout{10000};
};

class HttpEngine {
public:
    HttpEngine(Router router, EngineOptions options);
    ~HttpEngine();
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    // Binds and listens on host:port (port 0: a free one); the bound port in `port`. Whether
    // the address is a loopback one is set in `loopback` before binding: with `loopbackOnly`
    // another address is not bound (false, `error` empty). False with `error` set otherwise.
    [[nodiscard]] bool ListenTcp(const std::string& host, int& port, bool loopbackOnly,
                                 bool& loopback, std::string& error);
    // Listens on a Unix socket at `path` (a socket left there is replaced), mode 0660.
    [[nodiscard]] bool ListenUnix(const std::string& path, std::string& error);

    // Serves until Drain has finished; returns then.
    void Run();
    // Stops accepting, closes connections that wait for a request, lets requests in flight
    // be answered (their connections then close) for at most drainTimeout. Any thread.
    void Drain();

    // Runs `input` through one connection of an engine with `router`, as a client that
    // sends it and then shuts its sending side, and returns every byte answered. For tests
    // and the fuzz target: the same reading, framing and writing as a served connection.
    static std::string Exchange(const Router& router, const EngineOptions& options,
                                std::string_view input);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varo::host
