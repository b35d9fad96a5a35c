/*
 * Counts the property accesses running on an owner and, at closing, blocks until that count is
 * back to zero.
 */
#include "passthrough/std/properties.h"

namespace BrimlowStd {

CPropertyOwner::~CPropertyOwner()
{
    close_and_wait();
}

void CPropertyOwner::dec_ref_cnt()
{
    {
        // Under the lock, the decrement cannot fall between a waiter's test of the count and its
        // sleep.
        std::lock_guard<std::mutex> lock(ref_mutex);
        --ref_cnt;
    }
    ref_cv.notify_one();
}

void CPropertyOwner::inc_ref_cnt()
{
    ++ref_cnt;
}

void CPropertyOwner::close_and_wait()
{
    if (closing.exchange(true)) {
        return;
    }
    try {
        std::unique_lock<std::mutex> lock(ref_mutex);
        ref_cv.wait(lock, [this] { return ref_cnt <= 0; });
    } catch (...) {
        // A failed lock: nothing to wait with.
    }
}

}  // namespace BrimlowStd
