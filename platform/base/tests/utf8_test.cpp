#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::base::isValidUtf8;

TEST(Utf8, AcceptsWellFormedText)
{
    for (const std::string& good : {std::string(), std::string("Studio A"), std::string("Caf\xC3\xA9"),
                                   std::string("\xE2\x82\xAC 5"), std::string("\xF0\x9F\x8E\xA5"),
                                   std::string("\xED\x9F\xBF"), std::string("\xF4\x8F\xBF\xBF"),
                                   std::string("a\0b", 3)}) {
        EXPECT_TRUE(isValidUtf8(good)) << good;
    }
}

TEST(Utf8, RefusesMalformedText)
{
    const char* const bad[] = {
        "\xFF\xFE",          // never in UTF-8
        "\xC0\xAF",          // overlong "/"
        "\xE0\x80\xAF",      // overlong, three bytes
        "\xF0\x80\x80\xAF",  // overlong, four bytes
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xC3",              // cut short
        "abc\xE2\x82",       // cut short at the end
        "\x80",              // a lone continuation byte
        "\xC3\x28",          // a lead without its continuation
    };
    for (const char* text : bad) {
        EXPECT_FALSE(isValidUtf8(text)) << testing::PrintToString(std::string(text));
    }
}

}  // namespace
