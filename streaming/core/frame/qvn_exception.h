#pragma once
// The one failure type inside the streaming library, and the rule that turns
// it into a result code at every C entry point.
//
// A failure carries a result code (qvn_api.h) and a site number naming the
// place that threw it (-1 when made from a code alone). The site is for
// diagnosis only and never reaches an API caller.

#include <cstdint>
#include <exception>

#include "streaming/core/api/qvn_api.h"

class qvn_exception : public std::exception {
public:
    qvn_exception(std::int32_t code, std::int32_t site) : code_(code), site_(site) {}
    explicit qvn_exception(std::int32_t code) : code_(code), site_(-1) {}
    ~qvn_exception() override = default;

    std::int32_t num() const { return code_; }
    std::int32_t check() const { return site_; }

private:
    std::int32_t code_;
    std::int32_t site_;
};

// Throws qvn_exception(code, site).
[[noreturn]] inline void qvn_throw(std::uint32_t code, std::int32_t site)
{
    throw qvn_exception(static_cast<std::int32_t>(code), site);
}

namespace qvn {

// Runs `body` (returning qvn_result_t) so that nothing escapes: a
// qvn_exception becomes its code, anything else QVN_ERR_UNEXPECTED.
template <class Body>
qvn_result_t guard(Body&& body) noexcept
{
    try {
        return body();
    } catch (const qvn_exception& e) {
        return static_cast<qvn_result_t>(e.num());
    } catch (...) {
        return QVN_ERR_UNEXPECTED;
    }
}

}  // namespace qvn
