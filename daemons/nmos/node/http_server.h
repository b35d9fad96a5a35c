#pragma once
// The node's HTTP/1.1 server: asynchronous on Boost.Asio/Beast, so that a
// connection costs a socket and a few buffers, never a thread.
//
// Bounds: an idle connection (no request begun) is closed after
// `idleTimeout`; a request's head must arrive within `idleTimeout` of the
// previous answer and its body within `bodyTimeout` of the head, whatever
// the byte rate (a client trickling one byte at a time holds nothing for
// longer). An answer is cut off once its client has taken none of it for
// `bodyTimeout` (a slow but steady reader gets it whole), and the answers
// to what a client sent in one go (pipelined) may be kept waiting by it
// (its receive window full, by the kernel's count) for `bodyTimeout` in
// all, however it takes them; neither the handler's time nor the server's
// own lag counts against a client. What a client sends is read one request
// at a time, the next only once the answer went out. At most `maxConnections` connections are open, and at
// most `maxConnectionsPerAddress` from one client address. A newcomer
// beyond either cap takes the place of a connection (of its address, when
// that address is full) waiting for its client, to send or to take its
// answer: of an address holding more than its fair share first, else of
// those whose client has made no progress for longest, a request begun and
// stalled or an answer not taken as much as a silent connection, the one
// whose address holds most (see ConnectionRoom). A request being answered
// is never closed for it. One chosen is closed at once, an answer going
// out cut off, so that its descriptor goes within a turn of its thread.
// While the server is full, a newcomer of an address holding more than its
// fair share takes no place (closed as it is accepted): a flood reopening
// its connections as fast as they are closed costs the serving threads
// next to nothing and does not lengthen the listener's queue in front of
// other clients' connects.
// When no such connection is there, the newcomer is closed as it is
// accepted; while the closes that made room are behind (see `maxClosing`),
// accepting waits for them and newcomers wait in the listener's queue.
// Each answer is handed to the system in one write where it fits, with
// TCP_NODELAY, so a kept-alive client never waits for a delayed ACK.
//
// Threads: `threads` I/O threads, each with the connections it was given
// (in turn, as they are accepted); with more than one, the first accepts
// and serves none. Connections are accepted a batch at a time, the next
// batch queued behind what the accepting thread has to do meanwhile, so
// that one thread serving and accepting alike goes on serving through a
// flood of connects. The handler is called on a connection's
// I/O thread and must not block: it answers through the Responder, at once
// or later from any thread (the node hands activations to a worker of its
// own). A connection reads its next request only after its answer went
// out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nmos::detail {

struct ApiRequest {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // path with its query, as sent
    std::string body;
};

struct ApiResponse {
    int status = 200;
    std::string contentType;  // empty: no body, no Content-Type
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra fields
};

// Delivers the answer to one request; callable once, from any thread.
using Responder = std::function<void(ApiResponse)>;
using HttpHandler = std::function<void(ApiRequest&&, Responder)>;

class HttpServer {
public:
    struct Limits {
        std::chrono::milliseconds idleTimeout{5000};
        std::chrono::milliseconds bodyTimeout{10000};
        std::size_t maxConnections = 4096;
        // Connections chosen to make room leave the count at once and their
        // descriptors when their close has run on their thread: the server
        // holds at most `maxConnections` plus this many of those. (At that
        // bound accepting waits for the closes; newcomers wait in the
        // listener's queue.)
        std::size_t maxClosing = 64;
        // 0: an eighth of `maxConnections`, at least 8.
        std::size_t maxConnectionsPerAddress = 0;
        std::size_t maxHeadBytes = 16 * 1024;
        std::size_t maxBodyBytes = 64 * 1024;
        unsigned threads = 1;
        // Fields of every answer, the server's own refusals included.
        std::vector<std::pair<std::string, std::string>> commonHeaders;
    };

    HttpServer(HttpHandler handler, Limits limits);
    // Stops the server (see stop()).
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `address` (dotted IPv4) and `port` (0 picks a free one)
    // with the system's largest listen backlog and starts the I/O threads.
    // False with the reason in `error` when the address cannot be bound.
    bool start(const std::string& address, int port, std::string* error);
    // The bound port; 0 before start.
    int port() const;
    // Closes the listener and every connection and joins the I/O threads;
    // the server can be started again. Every Responder handed out must have
    // been called or dropped before (it holds its connection). Idempotent.
    void stop();

    // The system's largest listen backlog (net.core.somaxconn).
    static int maxListenBacklog();

    struct Impl;

private:
    HttpHandler handler_;
    Limits limits_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nmos::detail
