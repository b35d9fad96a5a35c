/*
 * Runs parseSignedDecimal over a table of texts, each with the number it must yield or nullopt
 * where the whole text is not a decimal in range.
 */
#include "apps/common/decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>

namespace {

TEST(ParseSignedDecimal, TakesASignAndDigitsWithinTheRangeOnly)
{
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> value;
    };
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // with a minus sign and refused without one, so the sign has to count in the overflow check.
    const Case cases[] = {
        {"0", 0},
        {"007", 7},
        {"+42", 42},
        {"-42", -42},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(apps::common::parseSignedDecimal(c.text), c.value) << '"' << c.text << '"';
    }
}

}  // namespace
