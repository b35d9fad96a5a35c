/*
 * Turns the raw bytes of an HTTP request into a Request, or into the status of an error answer,
 * and holds the small text helpers this needs. readRequest finds the end of the head, has putHead
 * load it into a fresh Beast parser, feeds the body in bounded windows and lets requestFromHead
 * copy the parsed fields out. Where a function yields a status, 0 means there is no error to
 * answer. The WebSocket helpers work on the finished Request, and they count on its header names
 * being lower case and its method upper case, as requestFromHead leaves them.
 */
#include "apps/utility/web/http_types.h"

#include "apps/utility/web/beast_request.h"

#include "apps/common/decimal.h"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <limits>

namespace utility::web {

namespace http = boost::beast::http;

namespace {

std::optional<std::string> findHeader(const std::map<std::string, std::string>& headers,
                                      std::string_view name)
{
    // Response keys keep the spelling they were set with, such as "Content-Type", so a direct map
    // lookup would miss other spellings. Both sides are lowered and the entries scanned instead.
    const std::string lower = toLower(name);
    for (const auto& [key, value] : headers) {
        if (toLower(key) == lower) {
            return value;
        }
    }
    return std::nullopt;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // Callers tell a bad digit by the negative result.
    return -1;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const
{
    // Lowers only the asked name: the keys must already be lower case, or the lookup misses them.
    const auto found = headers.find(toLower(name));
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::string> Response::header(std::string_view name) const
{
    return findHeader(headers, name);
}

Response Response::text(std::string_view text, int status, std::string_view contentType)
{
    Response response;
    response.status = status;
    response.headers["Content-Type"] = std::string(contentType);
    response.body = std::string(text);
    return response;
}

Response Response::jsonText(std::string encoded, int status)
{
    Response response;
    response.status = status;
    response.headers["Content-Type"] = "application/json; charset=utf-8";
    response.body = std::move(encoded);
    return response;
}

std::string toLower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        // Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8
        // characters pass through untouched.
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lower;
}

std::string_view trim(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    // The result is a view into the caller's text and is valid only as long as that text is.
    return text.substr(first, last - first + 1);
}

// Decodes each sequence to its code point, because the lead and continuation bits alone do not
// rule out every forbidden form. The lead byte gives the number of continuation bytes and the top
// bits of the code. C0 and C1 are refused as lead bytes, since they could only start overlong
// two-byte forms; the range check further down therefore needs no two-byte case.
bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of
        // the text is refused before the loop reads past it.
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF.
        if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            // For example, E0 80 80 decodes to 0 and is overlong, ED A0 80 gives the surrogate
            // D800, and F4 90 80 80 gives 0x110000.
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while
            // "a%4" fails with i = 1.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // "%2F" gives 2 * 16 + 15 = 47, the slash.
            decoded.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            decoded.push_back(' ');
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

// Cuts the target into path and query first and decodes the pieces afterwards, so that an escaped
// separator stays data: "/a%3Fb?x=1%262" gives the path "/a?b" and x = "1&2". A malformed escape
// in the path, or in a query item that has an equals sign, fails the whole target.
std::optional<Target> splitTarget(std::string_view target)
{
    Target result;
    std::string_view rest = target;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    // Absolute form: the path starts after the authority.
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos && rest.front() != '/') {
        const auto slash = rest.find_first_of("/?", scheme + 3);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    std::string_view rawPath = rest;
    std::string_view rawQuery;
    bool hasQuery = false;
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        rawPath = rest.substr(0, question);
        rawQuery = rest.substr(question + 1);
        hasQuery = true;
    }
    auto path = percentDecode(rawPath, false);
    if (!path) {
        return std::nullopt;
    }
    result.path = path->empty() ? "/" : std::move(*path);
    while (hasQuery) {
        const auto amp = rawQuery.find('&');
        const std::string_view item = rawQuery.substr(0, amp);
        const auto equals = item.find('=');
        // An item without an equals sign is dropped undecoded. Only the first one splits, so
        // "a=b=c" gives a the value "b=c".
        if (equals != std::string_view::npos) {
            auto name = percentDecode(item.substr(0, equals), false);
            auto value = percentDecode(item.substr(equals + 1), false);
            if (!name || !value) {
                return std::nullopt;
            }
            // A repeated name keeps its last value.
            result.query[std::move(*name)] = std::move(*value);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        rawQuery.remove_prefix(amp + 1);
    }
    return result;
}

// Connection may list several options, as in "keep-alive, Upgrade", so it is searched for the word
// while the other fields must match as a whole.
bool isWebSocketUpgrade(const Request& request)
{
    return request.method == "GET" && toLower(request.header("upgrade").value_or("")) == "websocket" &&
           toLower(request.header("connection").value_or("")).find("upgrade") != std::string::npos &&
           request.header("sec-websocket-version").value_or("") == "13";
}

std::vector<std::string> parseWebSocketProtocols(std::string_view value)
{
    std::vector<std::string> names;
    while (!value.empty()) {
        const auto comma = value.find(',');
        const auto piece = trim(value.substr(0, comma));
        // Empty pieces are skipped: "v1, ,v2" gives v1 and v2.
        if (!piece.empty()) {
            names.emplace_back(piece);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return names;
}

// Without a set of accepted names the client's first offer wins, or an empty string if it offered
// none. With a set, the walk follows the client's order, so its preference decides among the
// accepted names. No value means that the two sides share no protocol, which differs from an empty
// string.
std::optional<std::string> chooseSubprotocol(const std::vector<std::string>& offered,
                                             const std::set<std::string>* accepted)
{
    if (accepted == nullptr) {
        return offered.empty() ? std::string() : offered.front();
    }
    for (const auto& name : offered) {
        if (accepted->count(name) != 0) {
            return name;
        }
    }
    if (offered.empty() && accepted->count("") != 0) {
        return std::string();
    }
    return std::nullopt;
}

namespace {

// Calls `visit(name, value, line)` for each field line of a head (after the
// request line) that has a colon; the name trimmed, the value untrimmed.
template <typename Visit>
void forEachField(std::string_view head, Visit&& visit)
{
    const auto first = head.find("\r\n");
    if (first == std::string_view::npos) {
        return;
    }
    std::string_view rest = head.substr(first + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            // The visitor ends the walk by returning false. The views it gets point into the head,
            // so it must copy what it keeps.
            if (!visit(trim(line.substr(0, colon)), line.substr(colon + 1), line)) {
                return;
            }
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 2);
    }
}

bool isContentLength(std::string_view name)
{
    constexpr std::string_view kName = "content-length";
    // Comparing the sizes first spares most fields the lowered copy.
    return name.size() == kName.size() && toLower(name) == kName;
}

}  // namespace

std::optional<std::int64_t> contentLength(std::string_view head)
{
    std::optional<std::int64_t> length;
    forEachField(head, [&](std::string_view name, std::string_view value, std::string_view) {
        if (!isContentLength(name)) {
            return true;
        }
        const auto trimmed = trim(value);
        // A first field that is empty or no number leaves no length, even if a later field holds a
        // good one.
        length = trimmed.empty() ? std::nullopt : apps::common::parseSignedDecimal(trimmed);
        return false;  // later Content-Length fields are not looked at
    });
    return length;
}

namespace detail {

namespace {

boost::beast::error_code putFresh(std::optional<BeastParser>& parser, std::string_view head, const HeadLimits& limits)
{
    // Each attempt gets a new parser, because one that has already taken or refused a head cannot
    // start over. The limits must be set before the bytes go in, as they are checked during
    // parsing.
    parser.emplace();
    applyLimits(*parser, limits);
    boost::beast::error_code error;
    parser->put(boost::asio::const_buffer(head.data(), head.size()), error);
    if (!error && !parser->is_header_done()) {
        error = http::error::partial_message;
    }
    return error;
}

int statusForHeadError(const boost::beast::error_code& error)
{
    const int status = statusForReadError(error);
    // The head is complete here: a parser that still wants more refuses it.
    return status == 0 ? 400 : status;
}

}  // namespace

// Lets Beast parse the head, then compares its idea of the body length with contentLength(). If
// they disagree, the head is rebuilt with the server's reading and parsed again, so that the
// parser frames the body by that length. The head must run through its blank line.
int putHead(std::optional<BeastParser>& parser, std::string_view head, const HeadLimits& limits)
{
    const auto error = putFresh(parser, head, limits);
    // A refused length is not final here, since contentLength() may still read the head its own
    // way; other errors are.
    if (error && error != http::error::bad_content_length) {
        return statusForHeadError(error);
    }
    // The usual head: no length, or one plain number Beast has read alike.
    if (!error && !parser->content_length()) {
        return 0;
    }
    const auto length = contentLength(head);
    if (length && *length < 0) {
        return 400;
    }
    // The cast cannot wrap, because negative lengths have been answered above.
    if (!error && length && static_cast<std::uint64_t>(*length) == *parser->content_length()) {
        return 0;
    }
    // The head again with only the length read here, or none.
    std::string normal;
    normal.reserve(head.size() + 32);
    const auto firstLine = head.find("\r\n");
    normal.append(head.substr(0, firstLine + 2));
    // With "Content-Length: 5, 5" Beast reads 5 but contentLength() finds no single number, so the
    // head is rebuilt without a length and the request has no body.
    if (length) {
        normal.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
    }
    forEachField(head, [&](std::string_view name, std::string_view, std::string_view line) {
        if (!isContentLength(name)) {
            normal.append(line).append("\r\n");
        }
        return true;
    });
    normal.append("\r\n");
    if (const auto again = putFresh(parser, normal, limits)) {
        return statusForHeadError(again);
    }
    return 0;
}

void applyLimits(BeastParser& parser, const HeadLimits& limits)
{
    // Beast takes this limit as 32 bits. Clamping keeps a larger setting large, where a plain cast
    // would turn 4294967297 into 1.
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.maxHeadBytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(limits.maxBodyBytes);
}

int statusForReadError(const boost::beast::error_code& error)
{
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
        return 431;
    }
    if (error == http::error::body_limit) {
        return 413;
    }
    if (error == http::error::end_of_stream || error == http::error::partial_message ||
        error == http::error::need_more) {
        return 0;
    }
    // This catches the remaining errors of Beast's HTTP category, so the cases with their own
    // status must come before it. Errors of other categories, such as a failed socket, fall
    // through to 0.
    if (error.category() == http::make_error_code(http::error::bad_method).category()) {
        return 400;
    }
    return 0;
}

std::optional<Request> requestFromHead(const BeastParser::value_type& message)
{
    Request request;
    const auto method = message.method_string();
    const auto target = message.target();
    if (!isValidUtf8({method.data(), method.size()}) || !isValidUtf8({target.data(), target.size()})) {
        return std::nullopt;
    }
    request.method = toLower({method.data(), method.size()});
    // Methods are brought to upper case, so "get" is handled as "GET".
    std::transform(request.method.begin(), request.method.end(), request.method.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    auto split = splitTarget({target.data(), target.size()});
    if (!split) {
        return std::nullopt;
    }
    request.path = std::move(split->path);
    request.query = std::move(split->query);
    for (const auto& field : message) {
        const auto name = field.name_string();
        const auto value = field.value();
        if (!isValidUtf8({name.data(), name.size()}) || !isValidUtf8({value.data(), value.size()})) {
            return std::nullopt;
        }
        // Assignment means that a repeated field keeps the value visited last.
        request.headers[toLower({name.data(), name.size()})] = std::string(trim({value.data(), value.size()}));
    }
    return request;
}

}  // namespace detail

// Bytes that do not yet make a whole request give 0. Anything after the end of a complete request
// is left unread.
HeadResult readRequest(std::string_view bytes, const HeadLimits& limits)
{
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 > limits.maxHeadBytes) {
        // With a limit of 4096, 4095 bytes without a blank line are merely incomplete, while 4096
        // give 431.
        return bytes.size() >= limits.maxHeadBytes ? 431 : 0;
    }
    std::optional<detail::BeastParser> parser;
    if (const int status = detail::putHead(parser, bytes.substr(0, end + 4), limits); status != 0) {
        return status;
    }
    // Lets one put() go on through as much of the body as the window holds.
    parser->eager(true);
    std::string_view rest = bytes.substr(end + 4);
    while (!parser->is_done()) {
        // A connection holds at most a head's worth of unparsed bytes (chunk
        // lines, the trailer); the parser sees no more at a time here either.
        const auto window = std::min(rest.size(), limits.maxHeadBytes);
        boost::beast::error_code error;
        const auto used = parser->put(boost::asio::const_buffer(rest.data(), window), error);
        rest.remove_prefix(used);
        if (error == http::error::need_more || (!error && used == 0)) {
            if (used == 0) {
                // The parser could use nothing of this window. If more input lies beyond it, or it
                // is already at the limit, a longer wait cannot help; otherwise the input has
                // simply ended early.
                return window < rest.size() || window == limits.maxHeadBytes ? 431 : 0;
            }
            // Some bytes were used, so the window moves forward and parsing goes on.
            continue;
        }
        if (error) {
            return detail::statusForReadError(error);
        }
    }
    auto request = detail::requestFromHead(parser->get());
    if (!request) {
        return 400;
    }
    // requestFromHead leaves the body empty, so it is filled in here.
    request->body = parser->get().body();
    return std::move(*request);
}

}  // namespace utility::web
