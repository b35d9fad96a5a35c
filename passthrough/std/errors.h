#pragma once
// Failure texts and the orderly-stop value of the pass-through program and
// its utility library.
//
// A raised failure carries its source position in its text (`errstr`); a
// caught standard exception is described by its class and text (`expstr`);
// an orderly stop travels up a thread's stack as an `ENonErrorException`
// value and is reported by its name (`non_err_exp_c_str`).
//
// Catch convention of every thread body and closing step, in this order:
// `ENonErrorException`, then `std::exception`, then anything else
// ("unknown exception").
//
// Thread-safe: pure functions.

#include <cstdint>
#include <exception>
#include <string>

// Thrown by value; not a std::exception. `Aborted` is what a wait throws when
// its device or thread is closing.
enum ENonErrorException : std::int32_t {
    Aborted = 0,
    Timeout = 1,
    Retry = 2,
};

namespace BrimlowStd {

// The part of `path` after its last '/'.
constexpr const char* base_name(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

}  // namespace BrimlowStd

// Base name of the current source file, for `errstr`.
#define BRIMLOW_FILE (::BrimlowStd::base_name(__FILE__))

// msg " (" func "(), L" line " in " file ")".
std::string errstr(const std::string& msg, const char* func, int line, const char* file);

// Class name of `e` (the most specific standard class it is), a blank, and
// what() between double quotes.
std::string expstr(const std::exception& e);

// "Aborted", "Timeout", "Retry"; "UNKNOWN" for any other value. Static text.
const char* non_err_exp_c_str(ENonErrorException e);

// A std::runtime_error whose text is `errstr(msg, func, line, file)`.
#define BRIMLOW_RUNTIME_ERROR(msg, func) \
    std::runtime_error(errstr((msg), (func), __LINE__, BRIMLOW_FILE))
