#pragma once
// Checks and rewrites of the Connection API's outside input. The check of
// an IS-05 staged PATCH body before anything of it is applied: known keys
// only, values of the right kinds, IPv4 addresses, ports 1 to 65535, UUIDs,
// TAI times, and as many transport legs as the endpoint has. Thread model:
// pure functions.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace nmos::detail {

// Empty when `body` is a bulk request's list of {"id", "params"} items with
// lower-case UUIDs (each item's params are checked as a PATCH later),
// otherwise the reason for the 400 answer.
std::string checkBulkBody(const nlohmann::json& body);

// `file` (a transport file, outside text) with each media description's
// destination address and port and its source filter set to the leg of
// the same place in `legs` (IS-05 transport parameters); a connection line
// of the session level stands for a single leg. A multicast description
// without a source filter gets one naming its leg's source (RFC 4570). The
// origin's session version (RFC 4566 5.2) becomes `sessionVersion` where
// one is given and the o= line has that field. Everything else is kept as
// written; values that are no usable IPv4 address or port are left out.
std::string transportFileWithLegs(const std::string& file, const nlohmann::json& legs,
                                  std::optional<std::uint64_t> sessionVersion = std::nullopt);

// Empty when `body` may be staged on a sender (or receiver) with `legs`
// transport legs, otherwise the reason for the 400 answer.
std::string checkStagedPatch(bool sender, const nlohmann::json& body, std::size_t legs);

}  // namespace nmos::detail
