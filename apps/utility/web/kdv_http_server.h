#pragma once
// KDVHTTPServer: the desktop application's small HTTP/1.1 server with its
// WebSocket endpoint and static files.
//
// Each connection carries one request: the head is read (Boost.Beast's
// parser, with limits on head and body), a WebSocket upgrade is taken over
// by the WebSocket layer, any other request is routed on the main thread
// (through the executor given at construction) to a static file, a route
// handler or the fallback, and the answer goes out with "Connection: close".
//
// Threads: every network step runs on the server's one I/O thread (named
// "KDVHTTPServer"); route handlers, static-file lookups and the REST fallback
// run on the main thread; WebSocket handlers and their callbacks run on the
// I/O thread, and so do the ready routes, whose answers their owners keep
// up to date. Routes and settings are filled on the owner's thread before
// `start()` and only read afterwards.
//
// One address has at most eight requests at the main thread at once; its
// others wait their turn on the I/O thread, in the order they came, and
// may give way to a newcomer meanwhile (nothing was begun on them). So an
// address that sends requests faster than the main thread answers them
// does not fill the main thread's queue, nor the server, with requests
// that never give way.
//
// When the process has no descriptor left for a new connection, the
// connection waits in the listener's queue and accepting tries again every
// 100 ms; the log says so when it begins and, with the number of failed
// tries, when it ends.

#include "apps/common/main_thread.h"
#include "apps/utility/web/http_types.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace utility::web {

class KDVHTTPServer {
public:
    using Request = web::Request;
    using Response = web::Response;
    using WebSocket = web::WebSocket;

    // Runs work on the application's main thread.
    using Executor = std::function<void(std::function<void()>)>;
    using RouteHandler = std::function<Response(const Request&)>;
    using WebSocketHandler = std::function<void(const std::shared_ptr<WebSocket>&)>;
    using Fallback = std::function<Response(const Request&)>;

    // Limits and the listening address. The defaults keep the server to
    // this machine and to what its routes need: they take no body.
    //
    // A full server makes room for a newcomer by closing a connection that
    // has nothing more to give (answered, closing) or, after those, one
    // waiting for its client: of those whose client has made no progress
    // for longest (a request begun and stalled, head or body, as much as a
    // silent connection; an answer its client does not take; a WebSocket
    // whose client does not take what it is sent or has not answered the
    // ping of its opening), the one whose address holds most; one that
    // made progress a moment ago, as a newcomer does, only when no other
    // is there. A connection closed while its client does not take its
    // answer is ended with a reset: its descriptor and buffers are freed
    // at once. The more the server fills, the less time a head gets. A
    // request being worked on or an open WebSocket that reads never gives
    // way to another address's newcomer: only an address at its own cap
    // makes room among its own connections, its quietest WebSocket last
    // (closed with a close frame, 1013). So clients that hold connections
    // without sending anything, without finishing what they began, or
    // without reading what they asked for, cannot shut others out, nor
    // take their WebSockets.
    //
    // WebSockets, which stay, have a room of their own within the
    // connections, and one address a smaller share of it: those that hold
    // WebSockets without a word leave room for requests, and for other
    // addresses' WebSockets. A new WebSocket of an address at its share
    // takes the place of its own quietest one; when the room is full, of
    // a WebSocket whose client does not read (the one owing longest), else
    // of the quietest one of the address holding most, if that holds at
    // least two more (so the shares even out); else the upgrade is
    // answered 503. Each of these steps takes constant time.
    struct Settings {
        std::string bindAddress = "127.0.0.1";
        std::size_t maxConnections = 256;
        // Half the server: one client address never holds every slot, and
        // a browser's handful of parallel requests is far below it.
        std::size_t maxConnectionsPerAddress = 128;
        // Open WebSockets in all: three quarters of the connections, the
        // rest kept for requests. Never more than `maxConnections` less
        // one.
        std::size_t maxWebSockets = 192;
        // One address's share of those: a quarter, so that it takes four
        // addresses to fill the room (a browser's pages need one each).
        // Never more than `maxConnectionsPerAddress`; 0 refuses every
        // upgrade.
        std::size_t maxWebSocketsPerAddress = 48;
        // A request's head and body must arrive within this time in all,
        // whatever their byte rate; also the wait for a WebSocket handshake.
        // An answer's client may take none of it for this long (up to a
        // quarter more): each byte it takes renews the time, so a slow but
        // steady reader gets an answer of any length. One that takes
        // nothing is cut with a reset, so that it does not take what it
        // got for the whole answer.
        std::chrono::milliseconds idleTimeout{30000};
        // The time for a request head when the server is full; from half
        // full on the head's time shrinks from `idleTimeout` to this.
        std::chrono::milliseconds headTimeoutWhenFull{2000};
        // A WebSocket whose client completes no message (pings do not
        // count) within this time is closed with a close frame.
        std::chrono::milliseconds webSocketMessageTimeout{30000};
        std::size_t maxHeadBytes = 65536;
        std::uint64_t maxBodyBytes = 65536;
        std::size_t maxWebSocketMessageBytes = 1 << 20;
        // What a WebSocket client that does not read can make the server
        // hold: a few of the largest messages. Over it the connection is
        // closed. A client's next message is read only once what it was
        // sent before is out (the frame being written too), so answers to
        // its own messages hold one message at most; the bound is for what
        // the server sends unasked.
        std::size_t maxWebSocketQueueBytes = 4 << 20;
        // The same for all WebSockets of one address together, so that
        // one address does not take the process's memory from the others.
        // Over it the WebSocket of that address holding most is closed (of
        // equals, the one whose client took nothing for longest), however
        // it got there, and never one holding less: clients of the
        // address that read what they are sent (which then is out at
        // once) keep their WebSockets while others of it do not read.
        std::size_t maxWebSocketQueueBytesPerAddress = 8 << 20;
    };

    KDVHTTPServer(std::filesystem::path rootFolder, std::uint16_t port, Executor mainExecutor,
                  Settings settings);
    KDVHTTPServer(std::filesystem::path rootFolder, std::uint16_t port, Executor mainExecutor);
    // Routes run on the application's main thread; `mainThread` must
    // outlive the server.
    KDVHTTPServer(std::filesystem::path rootFolder, std::uint16_t port, apps::common::MainThread& mainThread,
                  Settings settings);
    KDVHTTPServer(std::filesystem::path rootFolder, std::uint16_t port, apps::common::MainThread& mainThread);
    // Stops the server: the listener and every connection are closed and
    // the I/O thread is joined.
    ~KDVHTTPServer();
    KDVHTTPServer(const KDVHTTPServer&) = delete;
    KDVHTTPServer& operator=(const KDVHTTPServer&) = delete;

    // Route tables, filled before start().
    std::map<std::string, std::map<std::string, RouteHandler>> handlers;
    // Routes answered on the I/O thread, without a trip to the main thread:
    // for answers their owner keeps ready. They must be thread-safe and
    // must not block. A static file path never reaches them.
    std::map<std::string, std::map<std::string, RouteHandler>> readyHandlers;
    std::map<std::string, WebSocketHandler> webSocketHandlers;
    std::map<std::string, std::set<std::string>> webSocketProtocols;
    Fallback fallbackRESTHandler;
    Fallback fallbackWebSocketHandler;

    const std::filesystem::path& rootFolder() const { return rootFolder_; }
    std::uint16_t port() const { return port_; }
    const Settings& settings() const { return settings_; }
    // Runs work on the main thread (the executor given at construction).
    const Executor& mainExecutor() const { return mainExecutor_; }

    // Opens the listener and starts the I/O thread. A second call while
    // running does nothing. The error of the listener's creation is
    // returned (the server stays stopped then).
    std::error_code start();
    // Closes the listener and every connection; the server can be started
    // again. Also run by the destructor.
    void stop();
    bool running() const;

    // The port the listener is bound to (the chosen one when `port` is 0);
    // 0 while stopped.
    std::uint16_t boundPort() const;

    // Number of open WebSockets on `path` (all sub-protocols).
    std::size_t openWebSocketCount(const std::string& path) const;
    // Number of connections the server holds (requests, WebSockets).
    std::size_t connectionCount() const;

    // The answer to a request that is not an upgrade: a static file, a
    // route or the fallback. Main thread.
    Response route(const Request& request) const;

    // A static file below the root folder, or nothing when it cannot be
    // opened (missing, not a regular file). Main thread. The file is opened
    // here and streamed by the I/O thread.
    std::optional<Response> serveStaticFile(const std::string& path) const;

    static std::string mimeType(std::string_view extension);
    static std::string reasonPhrase(int status);

    struct Impl;

private:
    std::filesystem::path rootFolder_;
    std::uint16_t port_;
    Executor mainExecutor_;
    Settings settings_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace utility::web
