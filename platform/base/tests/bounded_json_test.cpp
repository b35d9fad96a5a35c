/*
 * Checks bounded JSON parsing from three sides: depth counted on raw text, valid or not, the exact
 * level at which parsing refuses, and the document type the caller picks.
 */
#include "platform/base/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::base::jsonNestingDepth;
using platform::base::kMaxJsonDepth;
using platform::base::parseBoundedJson;
using platform::base::parseBoundedJsonOrDiscarded;

// Balanced, so depth alone can make it fail: 2 gives [[]].
std::string nestedArrays(std::size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(BoundedJson, DepthCountsBracketsOutsideStringsOnly)
{
    struct Case {
        const char* text;
        std::size_t depth;
    };
    // Depth is the deepest point, not a total: the fourth text has {, [, { and [ open at once,
    // hence 4.
    const Case cases[] = {
        {"1", 0},
        {"\"[[[[\"", 0},
        {"{}", 1},
        {"{\"a\":[1,{\"b\":[]}]}", 4},
        {"[\"\\\"[\", [1]]", 2},          // an escaped quote does not end the string
        {"[\"\\\\\", [[1]]]", 3},         // an escaped backslash does
        {"]]]][", 1},                      // stray closers never go below zero
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonNestingDepth(c.text), c.depth) << c.text;
    }
}

TEST(BoundedJson, RefusesDocumentsDeeperThanTheLimit)
{
    // The limit itself still parses; one level more throws.
    EXPECT_NO_THROW(parseBoundedJson(nestedArrays(kMaxJsonDepth)));
    EXPECT_THROW(parseBoundedJson(nestedArrays(kMaxJsonDepth + 1)), nlohmann::json::parse_error);
    // A hostile reply: 50,000 levels would overflow the stack on the first copy.
    const auto hostile = nestedArrays(50000);
    EXPECT_THROW(parseBoundedJson(hostile), nlohmann::json::parse_error);
    EXPECT_TRUE(parseBoundedJsonOrDiscarded(hostile).is_discarded());
    // Shallow but cut short: syntax errors come back discarded too.
    EXPECT_TRUE(parseBoundedJsonOrDiscarded("{\"a\":").is_discarded());
    EXPECT_EQ(parseBoundedJsonOrDiscarded("{\"a\":[1,2]}")["a"][1], 2);
}

TEST(BoundedJson, OrderedJsonKeepsKeyOrder)
{
    // Plain nlohmann::json sorts keys and would put "a" first.
    const auto doc = parseBoundedJson<nlohmann::ordered_json>(R"({"z":1,"a":2})");
    EXPECT_EQ(doc.begin().key(), "z");
}

}  // namespace
