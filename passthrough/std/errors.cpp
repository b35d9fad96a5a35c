/*
 * Builds the texts by which failures are reported: a message with its source position, a standard
 * exception by class and message, and an orderly stop by name. The functions keep no state, and
 * only expstr relies on another of them, class_name, for its prefix.
 */
#include "passthrough/std/errors.h"

#include <stdexcept>
#include <system_error>
#include <typeinfo>

std::string errstr(const std::string& msg, const char* func, int line, const char* file)
{
    std::string text = msg;
    text += " (";
    // Appending a null character pointer to a std::string is undefined, so a null name counts as
    // empty.
    text += func != nullptr ? func : "";
    text += "(), L";
    text += std::to_string(line);
    text += " in ";
    text += file != nullptr ? file : "";
    text += ")";
    return text;
}

namespace {

// Tests derived classes inside their base's branch, since the cast to the base succeeds for them
// too. An unlisted class gets its nearest listed base: std::system_error gives
// "std::runtime_error", std::bad_alloc gives "std::exception".
const char* class_name(const std::exception& e)
{
    if (dynamic_cast<const std::logic_error*>(&e) != nullptr) {
        if (dynamic_cast<const std::domain_error*>(&e) != nullptr) {
            return "std::domain_error";
        }
        if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) {
            return "std::invalid_argument";
        }
        if (dynamic_cast<const std::length_error*>(&e) != nullptr) {
            return "std::length_error";
        }
        if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) {
            return "std::out_of_range";
        }
        return "std::logic_error";
    }
    if (dynamic_cast<const std::runtime_error*>(&e) != nullptr) {
        if (dynamic_cast<const std::range_error*>(&e) != nullptr) {
            return "std::range_error";
        }
        if (dynamic_cast<const std::overflow_error*>(&e) != nullptr) {
            return "std::overflow_error";
        }
        if (dynamic_cast<const std::underflow_error*>(&e) != nullptr) {
            return "std::underflow_error";
        }
        return "std::runtime_error";
    }
    return "std::exception";
}

}  // namespace

std::string expstr(const std::exception& e)
{
    std::string text = class_name(e);
    text += " \"";
    text += e.what();
    text += "\"";
    return text;
}

const char* non_err_exp_c_str(ENonErrorException e)
{
    // As unsigned, -1 becomes 4294967295 and falls to the default.
    switch (static_cast<std::uint32_t>(e)) {
    case 0:
        return "Aborted";
    case 1:
        return "Timeout";
    case 2:
        return "Retry";
    default:
        return "UNKNOWN";
    }
}
