#pragma once
// Parsing JSON that comes from outside (HPS replies, files, socket lines)
// with a bound on nesting depth.
//
// nlohmann's parser itself is iterative, but copying, comparing and
// serialising a value recurse once per level, so a hostile document of
// 50,000 nested arrays (100 KB) overflows a thread's stack as soon as anyone
// copies it. One linear pre-scan refuses such documents before a value
// exists. Thread model: pure functions.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::base {

// Deep enough for every document this system reads or writes (the deepest,
// hps_boot.json, nests five levels), shallow enough for any thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The deepest nesting of arrays and objects in `text`, counting brackets
// outside string literals only; stops counting once `limit` is passed.
inline std::size_t jsonNestingDepth(std::string_view text, std::size_t limit = kMaxJsonDepth)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) {
                    return deepest;
                }
            }
            break;
        case ']':
        case '}':
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return deepest;
}

// Parses `text` like Json::parse, but first refuses a document nested deeper
// than `maxDepth` with a parse_error (id 101) that says so. Other errors are
// the parser's own.
template <typename Json = nlohmann::json>
Json parseBoundedJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth)
{
    if (jsonNestingDepth(text, maxDepth) > maxDepth) {
        throw nlohmann::json::parse_error::create(
            101, 0, "JSON document nested deeper than " + std::to_string(maxDepth) + " levels",
            nullptr);
    }
    return Json::parse(text);
}

// The non-throwing form: a discarded value (is_discarded()) for a document
// that is too deep or does not parse.
template <typename Json = nlohmann::json>
Json parseBoundedJsonOrDiscarded(std::string_view text, std::size_t maxDepth = kMaxJsonDepth)
{
    if (jsonNestingDepth(text, maxDepth) > maxDepth) {
        return Json(Json::value_t::discarded);
    }
    return Json::parse(text, nullptr, false);
}

}  // namespace platform::base
