#pragma once
// The step from Boost.Beast's request parser to our Request, shared by the
// server's connections and readRequest(). Internal to the web library.

#include "apps/utility/web/http_types.h"

#include <boost/beast/http.hpp>

#include <optional>

namespace utility::web::detail {

using BeastParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A parser with the server's limits.
void applyLimits(BeastParser& parser, const HeadLimits& limits);

// Status of the answer to a read that failed with `error`, or 0 when the
// connection just ends without an answer (closed, timed out).
int statusForReadError(const boost::beast::error_code& error);

// The request of a parsed head (body left empty); nothing when the head is
// not UTF-8 or the target's escapes are malformed (answered 400).
std::optional<Request> requestFromHead(const BeastParser::value_type& message);

}  // namespace utility::web::detail
