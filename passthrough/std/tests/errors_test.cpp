/*
 * Checks the helpers that turn errors into text: errstr adds the place to a message, expstr names
 * an exception's class, and two more give the name of a non-error exception and of a source file.
 */
#include "passthrough/std/errors.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <system_error>

namespace {

TEST(BrimlowErrors, ErrstrJoinsMessageFunctionLineAndFile)
{
    EXPECT_EQ(errstr("unknown exception", "CBuffer", 12, "buffer"), "unknown exception (CBuffer(), L12 in buffer)");
    EXPECT_EQ(errstr("", "f", 1, "x").rfind(" (", 0), 0u);
}

TEST(BrimlowErrors, ExpstrNamesTheMostSpecificStandardClass)
{
    struct Case {
        std::exception_ptr error;
        std::string expected;
    };
    // These classes derive from one another, so a base such as std::logic_error must not be
    // reported where std::out_of_range fits.
    const Case cases[] = {
        {std::make_exception_ptr(std::out_of_range("abc")), "std::out_of_range \"abc\""},
        {std::make_exception_ptr(std::domain_error("d")), "std::domain_error \"d\""},
        {std::make_exception_ptr(std::invalid_argument("i")), "std::invalid_argument \"i\""},
        {std::make_exception_ptr(std::length_error("l")), "std::length_error \"l\""},
        {std::make_exception_ptr(std::logic_error("g")), "std::logic_error \"g\""},
        {std::make_exception_ptr(std::range_error("r")), "std::range_error \"r\""},
        {std::make_exception_ptr(std::overflow_error("o")), "std::overflow_error \"o\""},
        {std::make_exception_ptr(std::underflow_error("u")), "std::underflow_error \"u\""},
        {std::make_exception_ptr(std::runtime_error("t")), "std::runtime_error \"t\""},
    };
    for (const auto& c : cases) {
        try {
            // Rethrowing keeps the dynamic type, and catching by reference passes it on to expstr
            // without slicing.
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(expstr(e), c.expected);
        }
    }
    const std::system_error sys(std::make_error_code(std::errc::io_error), "disk");
    // A class without a name of its own is reported as its nearest known base: std::system_error
    // as std::runtime_error, std::bad_alloc as std::exception. The message text varies between
    // libraries, so it is taken from what().
    EXPECT_EQ(expstr(sys), std::string("std::runtime_error \"") + sys.what() + "\"");
    const std::bad_alloc bad;
    EXPECT_EQ(expstr(bad), std::string("std::exception \"") + bad.what() + "\"");
}

TEST(BrimlowErrors, NonErrorNamesAndUnknownValues)
{
    EXPECT_STREQ(non_err_exp_c_str(Aborted), "Aborted");
    EXPECT_STREQ(non_err_exp_c_str(Timeout), "Timeout");
    EXPECT_STREQ(non_err_exp_c_str(Retry), "Retry");
    // Values on either side of the named ones must give a fixed text.
    EXPECT_STREQ(non_err_exp_c_str(static_cast<ENonErrorException>(3)), "UNKNOWN");
    EXPECT_STREQ(non_err_exp_c_str(static_cast<ENonErrorException>(-1)), "UNKNOWN");
}

TEST(BrimlowErrors, BaseNameIsThePartAfterTheLastSlash)
{
    EXPECT_STREQ(BrimlowStd::base_name("/a/b/buffer.cpp"), "buffer.cpp");
    EXPECT_STREQ(BrimlowStd::base_name("plain"), "plain");
    // The macro yields the name of the file that uses it, so renaming this test file means
    // changing this string.
    EXPECT_STREQ(BRIMLOW_FILE, "errors_test.cpp");
}

}  // namespace
