#pragma once
// Values of the embedded web server: a parsed request, a response, and the
// WebSocket handed to a WebSocket handler; plus the request-head reader
// shared by the server's connections and its tests.
//
// Thread model: Request and Response are plain values. A WebSocket's
// callbacks run on the server's I/O thread; its members may be called from
// any thread (work is passed to the I/O thread).

#include "platform/base/unique_fd.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace utility::web {

struct Request {
    std::string method;                          // upper case
    std::string path;                            // percent-decoded
    std::map<std::string, std::string> query;    // items with a value
    std::map<std::string, std::string> headers;  // names in lower case, values trimmed
    std::string body;

    // The header under `name` in any letter case, or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// A file the I/O thread streams as a response body.
struct FileBody {
    platform::base::UniqueFd fd;
    std::uint64_t size = 0;
};

struct Response {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    // When set, the body is this file instead of `body`.
    std::shared_ptr<FileBody> file;

    static Response text(std::string_view text, int status,
                         std::string_view contentType = "text/plain; charset=utf-8");
    // Pretty-printed JSON with "Content-Type" "application/json;
    // charset=utf-8"; the body is "{}" when the value cannot be encoded
    // (text that is not UTF-8). `value` is an nlohmann::json.
    template <typename Json>
    static Response json(const Json& value, int status = 200);
    static Response jsonText(std::string encoded, int status);

    // The header under `name` in any letter case, or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

template <typename Json>
Response Response::json(const Json& value, int status)
{
    std::string encoded;
    try {
        encoded = value.dump(2);
    } catch (...) {
        encoded = "{}";
    }
    return jsonText(std::move(encoded), status);
}

class WebSocket {
public:
    virtual ~WebSocket() = default;

    const std::string& path() const { return path_; }
    // The negotiated sub-protocol; nothing when none was chosen.
    const std::optional<std::string>& subprotocol() const { return subprotocol_; }

    // Callbacks, set by the WebSocket handler (I/O thread).
    std::function<void(const std::string&)> onText;
    std::function<void(const std::string&)> onBinary;
    // Called at most once, when the client ends the socket (close frame,
    // receive error, closed connection); not after close().
    std::function<void(std::optional<std::uint16_t> code, std::optional<std::string> reason)> onClose;

    // Sends one text message unless the socket is closed.
    virtual void send(std::string text) = 0;
    // Ends the socket with a close frame carrying `code` and `reason`.
    virtual void close(std::uint16_t code, std::string reason) = 0;
    virtual bool isClosed() const = 0;

protected:
    WebSocket(std::string path, std::optional<std::string> subprotocol)
        : path_(std::move(path)), subprotocol_(std::move(subprotocol))
    {
    }

private:
    std::string path_;
    std::optional<std::string> subprotocol_;
};

// Lower case of ASCII letters.
std::string toLower(std::string_view text);
// Without leading and trailing white space and line breaks.
std::string_view trim(std::string_view text);
bool isValidUtf8(std::string_view text);

// Percent-decoding of a URL part; nothing when an escape is malformed.
// `plusIsSpace` for query items.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// Path and query items of a request target: the path percent-decoded ("/"
// when empty); each query item with a value, a later one replacing an
// earlier one of the same name. Nothing when the target's escapes are
// malformed.
struct Target {
    std::string path;
    std::map<std::string, std::string> query;
};
std::optional<Target> splitTarget(std::string_view target);

bool isWebSocketUpgrade(const Request& request);
std::vector<std::string> parseWebSocketProtocols(std::string_view value);
// The sub-protocol for an upgrade: the first offered name in `accepted`;
// an empty string for "no sub-protocol" when the client offered none and
// `accepted` holds the empty name (or there is no set); nothing when the
// upgrade must be refused.
std::optional<std::string> chooseSubprotocol(const std::vector<std::string>& offered,
                                             const std::set<std::string>* accepted);

// The body length a request head declares: the first "Content-Length"
// field read as a signed decimal number (an optional sign, then digits only,
// within 64 bits); nothing when there is no such field or its value is not a
// number. `head` is the request line and fields, with or without the blank
// line.
std::optional<std::int64_t> contentLength(std::string_view head);

// Limits of the head reader.
struct HeadLimits {
    // Also bounds a chunked body's trailer and chunk lines: what is held
    // unparsed at any time.
    std::size_t maxHeadBytes = 65536;
    std::uint64_t maxBodyBytes = 65536;
};

// Outcome of reading one request: the request, or the status of the error
// answer (400, 413, 431), or "incomplete" (0) when the bytes end before the
// request does.
using HeadResult = std::variant<Request, int>;
// Reads one whole request (head and body) from `bytes` with the server's
// parser and limits. What a connection does over several reads, in one go:
// for tests and the fuzz target.
HeadResult readRequest(std::string_view bytes, const HeadLimits& limits);

}  // namespace utility::web
