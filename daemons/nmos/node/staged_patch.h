#pragma once
// The check of an IS-05 staged PATCH body (outside input) before anything
// of it is applied: known keys only, values of the right kinds, IPv4
// addresses, ports 1 to 65535, UUIDs, TAI times, and as many transport legs
// as the endpoint has. Thread model: a pure function.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace nmos::detail {

// Empty when `body` may be staged on a sender (or receiver) with `legs`
// transport legs, otherwise the reason for the 400 answer.
std::string checkStagedPatch(bool sender, const nlohmann::json& body, std::size_t legs);

}  // namespace nmos::detail
