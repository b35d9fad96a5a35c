#pragma once
// The step from Boost.Beast's request parser to our Request, shared by the
// server's connections and readRequest(). Internal to the web library.

#include "apps/utility/web/http_types.h"

#include <boost/beast/http.hpp>

#include <optional>
#include <string_view>

namespace utility::web::detail {

using BeastParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A parser with the server's limits.
void applyLimits(BeastParser& parser, const HeadLimits& limits);

// Status of the answer to a read that failed with `error`, or 0 when the
// connection just ends without an answer (closed, timed out).
int statusForReadError(const boost::beast::error_code& error);

// Puts a complete head (request line to blank line) into a fresh parser
// with the server's limits. Content-Length is read the server's way: the
// first such field as one signed decimal number, where anything else means
// no body (Beast refuses such a head, and reads a list of equal numbers as
// one). Returns the status of the error answer, or 0 when the head is taken.
int putHead(std::optional<BeastParser>& parser, std::string_view head, const HeadLimits& limits);

// The request of a parsed head (body left empty); nothing when the head is
// not UTF-8 or the target's escapes are malformed (answered 400).
std::optional<Request> requestFromHead(const BeastParser::value_type& message);

}  // namespace utility::web::detail
