// The HTTP engine of `serve` (see http_engine.h). One io_context runs on a few threads;
// each connection is a Session on its own strand that loops: read a header (deadline
// started), check framing, read the body into a capped buffer, route (a long request on the
// pool of long requests, its answer handed back to the strand), write the answer as one
// buffer. A waiting or trickling connection holds no thread, only a socket and its buffer,
// so the connection caps and the request deadlines are what bound them. What each client
// (Peer) holds, connections, long requests and unread answer bytes, is counted under one
// lock, which the accept, the start of a long request and the end of a write take. Relies
// on Boost.Beast's HTTP parser, Boost.Asio and the host layer's JSON answer (varo/webapi.h).
#include "http_engine.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <varo/webapi.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "compression.h"
#include "text_checks.h"

namespace varo::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using unix_socket = net::local::stream_protocol;

const std::string* HttpRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, beast::string_view(name.data(), name.size()))) return &value;
    return nullptr;
}

HttpAnswer JsonRefusal(int status, const std::string& desc) {
    VARO::APIResponse response;
    Json::Value data(Json::objectValue);
    data["desc"] = ToValidUtf8(desc);
    response.SetError(status, data);
    HttpAnswer answer;
    answer.status = status;
    answer.contentType = "application/json";
    answer.body = response.ToJsonLine() + "\n";
    return answer;
}

namespace {

// Answers from this size up give their memory back to the system once written and no other
// answer of that size waits to be: a list of many leases leaves a large free heap that glibc
// would otherwise keep, and after a flood of them one trim returns it all.
constexpr size_t kTrimAfter = 1 << 20;
// So do this many closed connections: each leaves its read buffer.
constexpr size_t kTrimAfterClosed = 256;
// A connection's read buffer: a whole header fits (kMaxHeader), and a body arrives in pieces
// of at most this, so that a flood of connections holds little each.
constexpr size_t kReadBuffer = kMaxHeader + 4096;
// After refusing a body it did not read, the engine takes this much more of it (or waits
// this long) before closing, so that a client sending a small body reads the answer
// instead of a reset.
constexpr size_t kLingerBytes = 64 << 10;
constexpr std::chrono::seconds kLingerTime{1};

// A request body held to kMaxBody as it arrives; past it the rest is read and dropped, so
// that nothing of it is left on the connection to be taken for the next request. The bytes
// it keeps are asked of `hold` first (its announced length at once): when refused, the
// read ends with `overBudget` set.
struct CappedBody {
    struct value_type {
        std::string text;
        bool over = false;
        std::function<bool(size_t)> hold;
        size_t held = 0;  // bytes `hold` granted
        bool overBudget = false;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            ec = {};
            if (!length || *length > kMaxBody) return;
            if (!Hold(static_cast<size_t>(*length), ec)) return;
            body_.text.reserve(static_cast<size_t>(*length));
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            const size_t size = net::buffer_size(buffers);
            if (body_.over) return size;
            if (size > kMaxBody - body_.text.size()) {
                body_.over = true;
                std::string().swap(body_.text);
                return size;
            }
            const size_t after = body_.text.size() + size;
            if (after > body_.held && !Hold(after - body_.held, ec)) return 0;
            for (const auto buffer : beast::buffers_range_ref(buffers))
                body_.text.append(static_cast<const char*>(buffer.data()), buffer.size());
            return size;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        bool Hold(size_t bytes, beast::error_code& ec) {
            if (body_.hold && !body_.hold(bytes)) {
                body_.overBudget = true;
                ec = http::error::buffer_overflow;
                return false;
            }
            body_.held += bytes;
            return true;
        }

        value_type& body_;
    };
};

using Parser = http::request_parser<CappedBody>;

// The status line, headers and body as one buffer, so that a small answer leaves in one
// segment (with TCP_NODELAY nothing waits for the peer's acknowledgement).
std::string Serialize(const HttpAnswer& answer, bool head, bool close, bool http10 = false) {
    std::string out;
    out.reserve(answer.body.size() + 160);
    out += "HTTP/1.1 ";
    out += std::to_string(answer.status);
    out += ' ';
    const auto reason = http::obsolete_reason(http::int_to_status(answer.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    if (!answer.contentType.empty()) out += "Content-Type: " + answer.contentType + "\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    // A streamed body has no length: it ends when the connection closes.
    if (answer.status != 204 && answer.status != 304 && answer.status >= 200 && !answer.stream)
        out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    if (close || answer.stream) {
        out += "Connection: close\r\n";
    } else if (http10) {
        out += "Connection: keep-alive\r\n";  // else an HTTP/1.0 client waits for the end
    }
    out += "\r\n";
    if (!head) out += answer.body;
    return out;
}

// Threads that run long requests, with a bounded queue. Post refuses a job when the queue
// is full; Stop ends the threads after their running jobs and drops the waiting ones.
class WorkerPool {
public:
    WorkerPool(unsigned threads, size_t queueCap) : queueCap_(queueCap) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    }
    ~WorkerPool() { Stop(); }

    [[nodiscard]] bool Post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ || threads_.empty() || queue_.size() >= queueCap_) return false;
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

    void Stop() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            dropped.swap(queue_);
        }
        wake_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }

    const size_t queueCap_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

constexpr char kClientBudgetFull[] =
    "your request bodies and the answers you have not read fill your budget: try again later";
constexpr char kTotalBudgetFull[] =
    "request bodies and unread answers fill the server's budget: try again later";

// What one client holds now.
struct Peer {
    size_t connections = 0;   // every one registered, evicted ones until they are gone
    size_t unproven = 0;      // of them, not yet authenticated (nor evicted)
    size_t proven = 0;        // authenticated
    size_t longRequests = 0;  // running or waiting on the pool
    size_t held = 0;          // request body and unread answer bytes
};

// Where a connection stands in the counts of its client (changed under Shared::mutex).
enum class Standing { unproven, proven, evicted };

// A session as the engine's shared state sees it, whatever its protocol.
class Connection {
public:
    virtual ~Connection() = default;
    // Both post to the session's strand. Drain closes a connection that waits for a request
    // and has none of one; eviction also one whose request is still arriving.
    virtual void CloseIfWaiting() = 0;
    virtual void Evict() = 0;

    // Reading a request header (no request being answered) or its body: it may be evicted.
    bool Evictable() const { return reading || receivingBody; }

    std::string peer;
    // Reading a request header (no request being answered): idle or trickling.
    std::atomic<bool> reading{false};
    std::atomic<bool> receivingBody{false};
    Standing standing = Standing::unproven;  // under Shared::mutex
};

// What every session shares: the router, the limits and the engine's state.
struct Shared {
    Router router;
    EngineOptions options;
    std::atomic<size_t> open{0};
    std::atomic<bool> draining{false};
    std::function<void()> onLastClosed;  // while draining

    std::mutex mutex;                             // guards the members below
    std::list<Connection*> sessions;              // registered from Admit to the end, newest first
    std::unordered_map<std::string, Peer> peers;  // every client with a connection
    size_t held = 0;                              // all clients' Peer::held
    // Since the last trim: the most all clients held, and the connections closed.
    size_t heldPeak = 0;
    size_t closedSinceTrim = 0;

    // Last but one, so it goes first but for the pool: the sessions its queued handlers
    // still hold unregister themselves from the members above as they go.
    net::io_context io;
    // Last, so it goes first: a running long request posts its answer to `io`.
    std::unique_ptr<WorkerPool> pool;

    Shared(Router r, EngineOptions o) : router(std::move(r)), options(std::move(o)) {
        if (options.isLong)
            pool =
                std::make_unique<WorkerPool>(std::max(1u, options.longThreads), options.longQueue);
    }

    // Counts a new, unproven connection of `c.peer` in, or says why not. Past the client's
    // share of unproven connections its oldest waiting one is closed for it; at the
    // connection cap an unproven one of the client holding the most, else a waiting one of
    // the client holding the most connections (more than this one's would then be).
    [[nodiscard]] std::string Admit(Connection& c, std::list<Connection*>::iterator& where) {
        std::lock_guard<std::mutex> lock(mutex);
        Peer& peer = peers[c.peer];
        std::string refused;
        if (peer.unproven >= options.unprovenPerClient && !EvictUnproven(&c.peer))
            refused = "too many connections from your address: try again later";
        else if (open >= options.maxConnections && !EvictUnproven(nullptr) &&
                 !EvictFor(peer.connections + 1))
            refused = "too many connections: try again later";
        if (!refused.empty()) {
            if (peer.connections == 0) peers.erase(c.peer);
            return refused;
        }
        ++peer.connections;
        ++peer.unproven;
        ++open;
        sessions.push_front(&c);
        where = sessions.begin();
        return {};
    }

    // What a connection may do after a request head, authenticated or not.
    enum class Entry { go, refuse, close };
    // An authenticated head makes the connection count against its client's share of
    // authenticated connections (refused past it). A connection evicted meanwhile is closed
    // unless the head is authenticated: then it keeps its place, as an authenticated request
    // is never turned away for an unproven newcomer.
    [[nodiscard]] Entry Enter(Connection& c, bool authenticated) {
        std::lock_guard<std::mutex> lock(mutex);
        if (c.standing == Standing::proven) return Entry::go;
        if (!authenticated) return c.standing == Standing::evicted ? Entry::close : Entry::go;
        Peer& peer = peers[c.peer];
        if (peer.proven >= options.maxConnectionsPerClient) return Entry::refuse;
        if (c.standing == Standing::unproven) --peer.unproven;
        c.standing = Standing::proven;
        ++peer.proven;
        return Entry::go;
    }

    // True when the heap should be trimmed now (see Release).
    bool Leave(Connection& c, std::list<Connection*>::iterator where) {
        std::lock_guard<std::mutex> lock(mutex);
        sessions.erase(where);
        const auto it = peers.find(c.peer);
        if (it != peers.end()) {
            Peer& peer = it->second;
            if (c.standing == Standing::unproven) --peer.unproven;
            if (c.standing == Standing::proven) --peer.proven;
            if (--peer.connections == 0 && peer.held == 0 && peer.longRequests == 0)
                peers.erase(it);
        }
        // Each connection leaves its read buffer to the heap: after a flood of them, one
        // trim gives back what many small frees left.
        return ++closedSinceTrim >= kTrimAfterClosed && TrimDue();
    }

    // Under `mutex`. Closes the oldest waiting unproven connection of `of`, or with null of
    // the client holding the most unproven ones.
    bool EvictUnproven(const std::string* of) {
        Connection* victim = nullptr;
        size_t most = 0;
        for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
            Connection* s = *it;
            if (s->standing != Standing::unproven || !s->Evictable()) continue;
            if (of ? s->peer != *of : peers[s->peer].unproven <= most) continue;
            victim = s;
            if (of) break;
            most = peers[s->peer].unproven;
        }
        return victim && Evict(*victim);
    }

    // Under `mutex`. Closes one waiting connection of the client with the most connections,
    // if it holds more than `than`.
    bool EvictFor(size_t than) {
        Connection* victim = nullptr;
        size_t most = than;
        for (Connection* s : sessions) {
            if (s->standing == Standing::evicted || !s->Evictable()) continue;
            const size_t held = peers[s->peer].connections;
            if (held > most) {
                most = held;
                victim = s;
            }
        }
        return victim && Evict(*victim);
    }

    // Under `mutex`.
    bool Evict(Connection& victim) {
        Peer& peer = peers[victim.peer];
        if (victim.standing == Standing::unproven) --peer.unproven;
        if (victim.standing == Standing::proven) --peer.proven;
        victim.standing = Standing::evicted;
        victim.Evict();
        return true;
    }

    // Adds unread answer bytes of `peer`, whatever the budget; a body's bytes go through
    // HoldBody.
    void Hold(const std::string& peer, size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        peers[peer].held += bytes;
        held += bytes;
        heldPeak = std::max(heldPeak, held);
    }
    // Adds `bytes` of a request body of `peer` when they fit its budget and the total one;
    // otherwise says which does not.
    [[nodiscard]] std::string HoldBody(const std::string& peer, size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        Peer& p = peers[peer];
        if (p.held + bytes > options.heldPerClient) return kClientBudgetFull;
        if (held + bytes > options.heldTotal) return kTotalBudgetFull;
        p.held += bytes;
        held += bytes;
        heldPeak = std::max(heldPeak, held);
        return {};
    }
    // Takes `bytes` back from what `peer` holds. True when the heap should be trimmed now:
    // all clients together hold less than kTrimAfter after holding more (or an answer of
    // `made` bytes was made) since the last trim.
    bool Release(const std::string& peer, size_t bytes, size_t made = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        Peer& p = peers[peer];
        p.held -= std::min(p.held, bytes);
        held -= std::min(held, bytes);
        heldPeak = std::max(heldPeak, made);
        return TrimDue();
    }
    // Under `mutex`.
    bool TrimDue() {
        if (held >= kTrimAfter || (heldPeak < kTrimAfter && closedSinceTrim < kTrimAfterClosed))
            return false;
        heldPeak = 0;
        closedSinceTrim = 0;
        return true;
    }

    // Takes a long request of `peer` in (counted until LongDone), or says why not.
    [[nodiscard]] std::string AdmitLong(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex);
        Peer& p = peers[peer];
        std::string refused = HeldRefusal(p);
        if (refused.empty() && p.longRequests >= options.longPerClient)
            refused = "too many requests of yours are running: try again later";
        if (refused.empty()) ++p.longRequests;
        return refused;
    }
    // Why a long request of `peer` may not start now, or empty: checked again when its turn
    // on the pool comes, as the answers made meanwhile may have filled the budgets.
    [[nodiscard]] std::string HeldRefusal(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex);
        return HeldRefusal(peers[peer]);
    }
    // Under `mutex`.
    std::string HeldRefusal(const Peer& p) const {
        if (p.held >= options.heldPerClient) return kClientBudgetFull;
        if (held >= options.heldTotal) return kTotalBudgetFull;
        return {};
    }
    void LongDone(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex);
        --peers[peer].longRequests;
    }
};

// The client a TCP peer belongs to: its IPv4 address (also when mapped into IPv6), or its
// IPv6 /64 network, which one host may fill with addresses of its own. A peer on this
// machine (a loopback address, or the address it connected to) is also told apart by the
// user owning its socket, so that one local account's connections count against it only.
std::string PeerKey(tcp::socket& socket, const EngineOptions&, bool& trusted) {
    trusted = false;
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return "?";
    const tcp::endpoint local = socket.local_endpoint(ec);
    net::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    std::string key;
    if (address.is_v4()) {
        key = address.to_string();
    } else {
        net::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        key = net::ip::address_v6(bytes).to_string() + "/64";
    }
    if (ec || !(address.is_loopback() || remote.address() == local.address())) return key;
    sockaddr_storage peer{}, own{};
    std::memcpy(&peer, remote.data(), std::min<size_t>(remote.size(), sizeof peer));
    std::memcpy(&own, local.data(), std::min<size_t>(local.size(), sizeof own));
    if (const auto uid = LocalTcpPeerUid(peer, own)) key += " uid " + std::to_string(*uid);
    return key;
}

// On a Unix socket: the peer's user id; `trusted` when its credentials let it in.
std::string PeerKey(unix_socket::socket& socket, const EngineOptions& options, bool& trusted) {
    const std::optional<UnixPeer> peer = UnixPeerOf(socket.native_handle());
    trusted = peer && options.trustsUnixPeer && options.trustsUnixPeer(*peer);
    return peer ? "uid " + std::to_string(peer->uid) : "unix";
}

// A refusal that tells the client to come back shortly.
HttpAnswer BusyRefusal(const std::string& desc) {
    HttpAnswer answer = JsonRefusal(503, desc);
    answer.headers.emplace_back("Retry-After", "1");
    return answer;
}

// The path of a request target with bytes that would break a log line made %XX.
std::string LogPath(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string out;
    for (const char c : target.substr(0, 512)) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '%') {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// A request whose framing could be read two ways by two parsers (a proxy and this one) is
// refused: more than one Content-Length, a list in it, or a Transfer-Encoding other than
// "chunked". The parser already refuses malformed lengths and Content-Length with chunked.
std::string FramingRefusal(const http::request<CappedBody>& req) {
    size_t lengths = 0, encodings = 0;
    for (const auto& field : req) {
        if (field.name() == http::field::content_length) {
            ++lengths;
            if (field.value().find(',') != beast::string_view::npos) ++lengths;
        } else if (field.name() == http::field::transfer_encoding) {
            ++encodings;
            if (!beast::iequals(field.value(), "chunked")) ++encodings;
        }
    }
    if (lengths > 1) return "refusing a request with more than one Content-Length";
    if (encodings > 1) return "refusing a Transfer-Encoding other than one \"chunked\"";
    if (lengths && encodings) return "refusing a request with Content-Length and Transfer-Encoding";
    return {};
}

template <class Protocol>
class Session : public Connection, public std::enable_shared_from_this<Session<Protocol>> {
public:
    using Stream =
        beast::basic_stream<Protocol, net::any_io_executor, beast::unlimited_rate_policy>;

    Session(typename Protocol::socket socket, Shared& shared)
        : stream_(std::move(socket)), shared_(shared), buffer_(kReadBuffer) {
        peer = PeerKey(stream_.socket(), shared_.options, peerTrusted_);
    }

    // Counts the connection in (see Shared::Admit); the reason when it is refused.
    [[nodiscard]] std::string Admit() {
        std::string refused = shared_.Admit(*this, registered_);
        admitted_ = refused.empty();
        return refused;
    }

    typename Protocol::socket& socket() { return stream_.socket(); }

    void Start() {
        accepted_ = std::chrono::steady_clock::now();
        net::dispatch(stream_.get_executor(),
                      [self = this->shared_from_this()] { self->ReadHeader(); });
    }

    ~Session() override {
        if (source_) source_->Stop();
        if (!admitted_) return;
        ReleaseBody();
        if (shared_.Leave(*this, registered_)) malloc_trim(0);
        if (shared_.open.fetch_sub(1) == 1 && shared_.draining) shared_.onLastClosed();
    }

    // Called under Shared::mutex: the reference taken here moves into the posted handler,
    // so this call never ends the session (whose destructor takes that mutex).
    void CloseIfWaiting() override {
        if (auto self = this->weak_from_this().lock())
            net::post(stream_.get_executor(), [self = std::move(self)] {
                // A stream waits for news, not for a request: a drain ends it too.
                if (self->source_) return self->EndStream();
                if (self->reading && self->buffer_.size() == 0) self->stream_.cancel();
            });
    }

    void Evict() override {
        if (auto self = this->weak_from_this().lock())
            net::post(stream_.get_executor(), [self = std::move(self)] {
                if (self->Evictable()) self->stream_.cancel();
            });
    }

private:
    void ReadHeader() {
        if (shared_.draining) return Close();
        parser_.emplace();
        parser_->header_limit(kMaxHeader);
        parser_->body_limit(kMaxDrainedBody);
        const auto& o = shared_.options;
        stream_.expires_after(first_ ? std::min(o.firstRequestTimeout, o.requestTimeout)
                                     : o.requestTimeout);
        reading = true;
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                    self->OnHeader(ec);
                                });
    }

    void OnHeader(beast::error_code ec) {
        reading = false;
        if (ec) return OnReadError(ec);
        if (first_) {
            // The rest of the first request has what is left of the whole-request deadline.
            first_ = false;
            stream_.expires_at(accepted_ + shared_.options.requestTimeout);
        }
        started_ = std::chrono::steady_clock::now();
        const auto& req = parser_->get();
        method_ = std::string(req.method_string());
        path_ = LogPath(std::string_view(req.target().data(), req.target().size()));
        const std::string framing = FramingRefusal(req);
        if (!framing.empty()) return Refuse(JsonRefusal(400, framing));
        request_ = HttpRequest();
        request_.method = method_;
        request_.target = std::string(req.target());
        for (const auto& field : req)
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        request_.client = peer;
        request_.peerTrusted = peerTrusted_;
        const auto& check = shared_.options.authenticated;
        const bool authenticated = !check || check(request_);
        switch (shared_.Enter(*this, authenticated)) {
            case Shared::Entry::go:
                break;
            case Shared::Entry::refuse:
                return Refuse(
                    BusyRefusal("too many connections from your address: try again later"));
            case Shared::Entry::close:
                return Close();
        }
        if (parser_->is_done()) return OnBody({});
        // A body is read only after an authenticated head: the router answers this one
        // without it (a refusal), and the connection is closed after the answer.
        if (!authenticated) {
            request_.bodyUnread = true;
            lingering_ = true;
            return OnBody({});
        }
        parser_->get().body().hold = [this](size_t bytes) {
            budgetRefusal_ = shared_.HoldBody(peer, bytes);
            if (!budgetRefusal_.empty()) return false;
            bodyHeld_ += bytes;
            return true;
        };
        const auto expect = req[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(stream_, net::buffer(kContinue),
                             [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec) return self->Close();
                                 self->ReadBody();
                             });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        receivingBody = true;
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             self->receivingBody = false;
                             self->OnBody(ec);
                         });
    }

    void OnBody(beast::error_code ec) {
        if (ec) return OnReadError(ec);
        http::request<CappedBody> req = parser_->release();
        parser_.reset();
        HttpRequest request = std::move(request_);
        request.bodyOver = req.body().over;
        request.body = std::move(req.body().text);
        close_ = !req.keep_alive() || shared_.draining || lingering_;
        http10_ = req.version() == 10;
        head_ = req.method() == http::verb::head;
        if (shared_.pool && shared_.options.isLong(request)) return RouteLong(std::move(request));
        HttpAnswer answer = Route(shared_.router, request, made_);
        request = HttpRequest();
        ReleaseBody();
        Write(answer, head_);
    }

    // The budget's bytes of the body read last, once the request is answered (or gone).
    void ReleaseBody() {
        if (bodyHeld_ == 0) return;
        const size_t bytes = std::exchange(bodyHeld_, 0);
        if (shared_.Release(peer, bytes)) malloc_trim(0);
    }

    // The router's answer, compressed when it is worth it; `made` is its size before.
    static HttpAnswer Route(const Router& router, const HttpRequest& request, size_t& made) {
        HttpAnswer answer;
        try {
            answer = router(request);
        } catch (const std::exception& e) {
            answer = JsonRefusal(500, std::string("the request failed: ") + e.what());
        } catch (...) {
            answer = JsonRefusal(500, "the request failed");
        }
        made = answer.body.size();
        CompressAnswer(request, answer);
        return answer;
    }

    // Routes on the pool of long requests; the answer is written on this strand.
    void RouteLong(HttpRequest request) {
        std::string refused = shared_.AdmitLong(peer);
        if (!refused.empty()) return Write(BusyRefusal(refused), head_);
        // The guard keeps the engine's threads (or Exchange's run) from ending meanwhile.
        // The answer's bytes count as unread from the moment it is made, before the next
        // long request of the client is let in; the body is given back once the request is.
        auto job = [self = this->shared_from_this(), request = std::move(request),
                    guard = net::make_work_guard(stream_.get_executor())]() mutable {
            Shared& shared = self->shared_;
            const std::string refused = shared.HeldRefusal(self->peer);
            size_t made = 0;
            HttpAnswer answer =
                refused.empty() ? Route(shared.router, request, made) : BusyRefusal(refused);
            request = HttpRequest();
            const size_t counted = answer.body.size();
            shared.Hold(self->peer, counted);
            shared.LongDone(self->peer);
            net::post(self->stream_.get_executor(),
                      [self, counted, made, answer = std::move(answer)] {
                          self->ReleaseBody();
                          self->made_ = made;
                          self->Write(answer, self->head_, counted);
                      });
        };
        if (!shared_.pool->Post(std::move(job))) {
            shared_.LongDone(peer);
            Write(BusyRefusal("too many requests are waiting: try again later"), head_);
        }
    }

    void OnReadError(beast::error_code ec) {
        const bool overBudget = parser_ && parser_->get().body().overBudget;
        parser_.reset();
        ReleaseBody();
        if (overBudget) {
            lingering_ = true;
            return Refuse(BusyRefusal(budgetRefusal_));
        }
        // Gone, idle past the deadline, trickling past it, or closed by Drain or eviction:
        // nothing to answer to.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset ||
            ec == net::error::eof || (ec == http::error::partial_message && method_.empty()))
            return Close();
        if (ec == http::error::body_limit)
            return Refuse(
                JsonRefusal(413, "request body over " + std::to_string(kMaxBody) + " bytes"));
        if (ec == http::error::header_limit)
            return Refuse(
                JsonRefusal(431, "request headers over " + std::to_string(kMaxHeader) + " bytes"));
        Refuse(JsonRefusal(400, "cannot read the request: " + ec.message()));
    }

    // Answers a request the connection cannot go on after, then closes it.
    void Refuse(const HttpAnswer& answer) {
        close_ = true;
        if (method_.empty()) method_ = "-";
        if (path_.empty()) path_ = "-";
        started_ = std::chrono::steady_clock::now();
        Write(answer, false);
    }

    // The place where an answer becomes bytes on the connection: anything that changes the
    // answer's encoding for the wire goes between the answer and Serialize here.
    // `counted`: bytes of the answer already counted as unread.
    void Write(const HttpAnswer& answer, bool head, size_t counted = 0) {
        status_ = answer.status;
        if (answer.stream && !head) {
            close_ = true;
            source_ = answer.stream;
        }
        bodyBytes_ = head ? 0 : answer.body.size();
        out_ = Serialize(answer, head, close_, http10_);
        http10_ = false;
        if (out_.size() >= counted)
            shared_.Hold(peer, out_.size() - counted);
        else if (shared_.Release(peer, counted - out_.size()))
            malloc_trim(0);
        stream_.expires_after(shared_.options.requestTimeout);
        net::async_write(stream_, net::buffer(out_),
                         [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             self->OnWritten(ec);
                         });
    }

    void OnWritten(beast::error_code ec) {
        if (shared_.options.accessLog) Log();
        const size_t written = out_.size();
        std::string().swap(out_);
        method_.clear();
        path_.clear();
        // The answer as made counts: its memory is what a trim gives back.
        if (shared_.Release(peer, written, std::max(written, made_))) malloc_trim(0);
        made_ = 0;
        if (source_ && !ec) return StartStream();
        if (!ec && lingering_) return Linger();
        if (ec || close_) return Close();
        ReadHeader();
    }

    // After a refused body: the sending side is shut, and what the client still sends is
    // read and dropped up to kLingerBytes or for kLingerTime, so that its answer is not lost
    // to a reset. Evictable meanwhile, like a connection waiting for a request.
    void Linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(net::socket_base::shutdown_send, ignored);
        buffer_.clear();
        buffer_.shrink_to_fit();
        stream_.expires_after(kLingerTime);
        reading = true;
        LingerRead();
    }
    void LingerRead() {
        stream_.async_read_some(net::buffer(drop_),
                                [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                                    self->lingered_ += n;
                                    if (ec || self->lingered_ >= kLingerBytes) {
                                        self->reading = false;
                                        return self->Close();
                                    }
                                    self->LingerRead();
                                });
    }

    // A streamed answer's headers are out: from now on the stream says what to write.
    void StartStream() {
        std::weak_ptr<Session> weak = this->shared_from_this();
        auto executor = stream_.get_executor();
        source_->Start([weak, executor] {
            if (auto self = weak.lock()) net::post(executor, [self] { self->Pump(false); });
        });
        streamTimer_.emplace(stream_.get_executor());
        Tick();
        WatchPeer();
        Pump(false);
    }

    // While a stream lasts the peer has nothing to send: its end of file (or a reset) means
    // it went away, and the stream ends at once instead of at its next write. Read on the
    // socket itself, so the stream's write deadline does not apply to this wait.
    void WatchPeer() {
        stream_.socket().async_read_some(
            net::buffer(drop_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
                if (!self->source_) return;
                if (ec) return self->EndStream();
                self->WatchPeer();
            });
    }

    void Tick() {
        streamTimer_->expires_after(shared_.options.streamIdle);
        streamTimer_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || !self->source_) return;
            self->Pump(true);
            self->Tick();
        });
    }

    // Writes the stream's next piece unless one is on its way (then this wake is kept for
    // when it is written).
    void Pump(bool idle) {
        if (!source_) return;
        if (!out_.empty()) {
            pumpAgain_ = true;
            return;
        }
        pumpAgain_ = false;
        std::string piece;
        if (shared_.draining || !source_->Next(piece, idle)) return EndStream();
        if (piece.empty()) return;
        out_ = std::move(piece);
        stream_.expires_after(shared_.options.requestTimeout);
        net::async_write(stream_, net::buffer(out_),
                         [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             std::string().swap(self->out_);
                             if (ec) return self->EndStream();
                             if (self->pumpAgain_) self->Pump(false);
                         });
    }

    void EndStream() {
        if (!source_) return;
        source_->Stop();
        source_.reset();
        if (streamTimer_) streamTimer_->cancel();
        Close();
    }

    void Log() const {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - started_)
                                .count();
        char line[700];
        const int n = snprintf(
            line, sizeof line, "varo-webapi: %s %s %d %lld.%03lld ms %zu bytes\n",
            LogPath(method_).c_str(), path_.c_str(), status_, static_cast<long long>(micros / 1000),
            static_cast<long long>(micros % 1000), bodyBytes_);
        // One write per line, so lines of concurrent requests do not interleave.
        if (n > 0)
            (void)!write(STDERR_FILENO, line, std::min(static_cast<size_t>(n), sizeof line - 1));
    }

    void Close() {
        beast::error_code ignored;
        stream_.socket().shutdown(net::socket_base::shutdown_both, ignored);
        stream_.close();
    }

    Stream stream_;
    Shared& shared_;
    std::list<Connection*>::iterator registered_;
    bool admitted_ = false;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    bool first_ = true;  // the connection's first request is still to come
    bool close_ = false;
    bool http10_ = false;
    bool head_ = false;
    std::string out_;
    size_t made_ = 0;                               // the body's size before compression
    std::shared_ptr<AnswerStream> source_;          // while a streamed answer goes on
    std::optional<net::steady_timer> streamTimer_;  // its idle ticks
    bool pumpAgain_ = false;                        // a wake came while a piece was written
    bool peerTrusted_ = false;                      // see HttpRequest::peerTrusted
    HttpRequest request_;                           // the head read last, its body to come
    size_t bodyHeld_ = 0;                           // budget bytes of the body being read
    std::string budgetRefusal_;                     // why the budget refused more of it
    bool lingering_ = false;                        // a refused body: Linger after the answer
    size_t lingered_ = 0;                           // bytes dropped while lingering
    std::array<char, 4096> drop_;                   // what lingering and a stream's peer send
    std::string method_, path_;
    int status_ = 0;
    size_t bodyBytes_ = 0;
    std::chrono::steady_clock::time_point accepted_;
    std::chrono::steady_clock::time_point started_;
};

void SetNoDelay(tcp::socket& socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}
void SetNoDelay(unix_socket::socket&) {}

// Accepts connections on one acceptor until it is closed.
template <class Protocol>
class Listener : public std::enable_shared_from_this<Listener<Protocol>> {
public:
    Listener(typename Protocol::acceptor acceptor, Shared& shared)
        : acceptor_(std::move(acceptor)), shared_(shared), retry_(shared.io) {}

    void Accept() {
        acceptor_.async_accept(net::make_strand(shared_.io),
                               [self = this->shared_from_this()](beast::error_code ec,
                                                                 typename Protocol::socket socket) {
                                   self->OnAccept(ec, std::move(socket));
                               });
    }

    void Close() {
        net::post(acceptor_.get_executor(), [self = this->shared_from_this()] {
            beast::error_code ignored;
            self->acceptor_.close(ignored);
            self->retry_.cancel();
        });
    }

private:
    void OnAccept(beast::error_code ec, typename Protocol::socket socket) {
        if (!acceptor_.is_open() || shared_.draining) return;
        if (ec) {
            // Out of descriptors or memory: wait a little instead of spinning on accept.
            retry_.expires_after(std::chrono::milliseconds(50));
            retry_.async_wait([self = this->shared_from_this()](beast::error_code wait) {
                if (!wait) self->Accept();
            });
            return;
        }
        auto session = std::make_shared<Session<Protocol>>(std::move(socket), shared_);
        const std::string refused = session->Admit();
        if (refused.empty()) {
            SetNoDelay(session->socket());
            session->Start();
        } else {
            RefuseBusy(session->socket(), refused);
        }
        Accept();
    }

    // One attempt to tell the client why, without waiting for it.
    static void RefuseBusy(typename Protocol::socket& socket, const std::string& why) {
        const std::string answer = Serialize(BusyRefusal(why), false, true);
        beast::error_code ignored;
        socket.non_blocking(true, ignored);
        socket.write_some(net::buffer(answer), ignored);
        socket.shutdown(net::socket_base::shutdown_both, ignored);
        socket.close(ignored);
    }

    typename Protocol::acceptor acceptor_;
    Shared& shared_;
    net::steady_timer retry_;
};

}  // namespace

struct HttpEngine::Impl {
    Shared shared;
    net::io_context& io = shared.io;
    std::vector<std::shared_ptr<Listener<tcp>>> tcpListeners;
    std::vector<std::shared_ptr<Listener<unix_socket>>> unixListeners;
    net::steady_timer drainTimer{io};
    std::atomic<bool> drainStarted{false};

    Impl(Router router, EngineOptions options) : shared(std::move(router), options) {
        shared.onLastClosed = [this] { net::post(io, [this] { io.stop(); }); };
    }
};

HttpEngine::HttpEngine(Router router, EngineOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {}

HttpEngine::~HttpEngine() = default;

bool HttpEngine::ListenTcp(const std::string& host, int& port, bool loopbackOnly, bool& loopback,
                           std::string& error) {
    beast::error_code ec;
    tcp::resolver resolver(impl_->io);
    const auto results = resolver.resolve(
        host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        error = "cannot resolve " + host + (ec ? ": " + ec.message() : "");
        return false;
    }
    const tcp::endpoint endpoint = results.begin()->endpoint();
    const auto address = endpoint.address();
    loopback = address.is_loopback() ||
               (address.is_v6() && address.to_v6().is_v4_mapped() &&
                net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback());
    if (loopbackOnly && !loopback) return false;
    tcp::acceptor acceptor(impl_->io);
    // Each step leaves ec set on failure and does nothing once it is set.
    auto step = [&ec](auto&& action) {
        if (!ec) action();
    };
    step([&] { acceptor.open(endpoint.protocol(), ec); });
    step([&] { acceptor.set_option(net::socket_base::reuse_address(true), ec); });
    step([&] { acceptor.bind(endpoint, ec); });
    step([&] { acceptor.listen(net::socket_base::max_listen_connections, ec); });
    if (ec) {
        error = ec.message();
        return false;
    }
    port = acceptor.local_endpoint().port();
    impl_->tcpListeners.push_back(
        std::make_shared<Listener<tcp>>(std::move(acceptor), impl_->shared));
    return true;
}

bool HttpEngine::ListenUnix(const std::string& path, std::string& error) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    beast::error_code ec;
    unix_socket::acceptor acceptor(impl_->io);
    // The socket is made with no access for others from the start, then given mode 0660.
    const mode_t mask = umask(0117);
    acceptor.open(unix_socket(), ec);
    if (!ec) acceptor.bind(unix_socket::endpoint(path), ec);
    umask(mask);
    if (!ec && chmod(path.c_str(), 0660) != 0)
        ec = beast::error_code(errno, boost::system::system_category());
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    impl_->unixListeners.push_back(
        std::make_shared<Listener<unix_socket>>(std::move(acceptor), impl_->shared));
    return true;
}

void HttpEngine::Run() {
    for (auto& l : impl_->tcpListeners) l->Accept();
    for (auto& l : impl_->unixListeners) l->Accept();
    const unsigned threads = std::max(1u, impl_->shared.options.threads);
    // Keeps run() from returning while nothing is queued (before Drain stops it).
    auto guard = net::make_work_guard(impl_->io);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { impl_->io.run(); });
    impl_->io.run();
    for (auto& t : pool) t.join();
    if (impl_->shared.pool) impl_->shared.pool->Stop();
}

void HttpEngine::Drain() {
    if (impl_->drainStarted.exchange(true)) return;
    net::post(impl_->io, [this] {
        Shared& shared = impl_->shared;
        shared.draining = true;
        for (auto& l : impl_->tcpListeners) l->Close();
        for (auto& l : impl_->unixListeners) l->Close();
        {
            // Under the lock: a session that goes meanwhile unregisters itself under it, and
            // one already going is not reached (CloseIfWaiting only posts).
            std::lock_guard<std::mutex> lock(shared.mutex);
            for (Connection* session : shared.sessions) session->CloseIfWaiting();
        }
        if (shared.open == 0) return impl_->io.stop();
        impl_->drainTimer.expires_after(shared.options.drainTimeout);
        impl_->drainTimer.async_wait([this](beast::error_code ec) {
            if (!ec) impl_->io.stop();
        });
    });
}

std::string HttpEngine::Exchange(const Router& router, const EngineOptions& options,
                                 std::string_view input) {
    Shared shared(router, options);
    net::io_context& io = shared.io;
    shared.onLastClosed = [] {};
    unix_socket::socket server(io), client(io);
    net::local::connect_pair(server, client);
    auto session = std::make_shared<Session<unix_socket>>(std::move(server), shared);
    if (!session->Admit().empty()) return {};
    session->Start();
    session.reset();

    const std::string sent(input);
    std::string answered;
    std::array<char, 4096> chunk;
    std::function<void()> readMore = [&] {
        client.async_read_some(net::buffer(chunk), [&](beast::error_code ec, size_t n) {
            answered.append(chunk.data(), n);
            if (!ec) readMore();
        });
    };
    net::async_write(client, net::buffer(sent), [&](beast::error_code ec, size_t) {
        if (!ec) client.shutdown(net::socket_base::shutdown_send, ec);
    });
    readMore();
    io.run();
    return answered;
}

}  // namespace varo::host
