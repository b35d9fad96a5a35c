/*
 * Both destructors walk their arrays from the last stored slot down to slot 0, passing each step
 * through runQuietly so that one failure cannot stop the walk.
 */
#include "streaming/core/util/qvn_finally.h"

namespace {

void runQuietly(const std::function<void()>& step)
{
    if (!step) {
        return;
    }
    try {
        step();
    } catch (...) {
        // An undo step's failure must not end the process from a destructor.
    }
}

}  // namespace

qvn_finally::~qvn_finally()
{
    while (count_ > 0) {
        --count_;
        runQuietly(steps_[count_]);
    }
}

bool qvn_finally::add(std::function<void()> step)
{
    if (count_ >= steps_.size()) {
        return false;
    }
    steps_[count_++] = std::move(step);
    return true;
}

qvn_finally_mutex::~qvn_finally_mutex()
{
    while (count_ > 0) {
        // With A pushed before B, the order is unlock B, step B, unlock A, step A, so step B still
        // runs under A.
        --count_;
        if (unlocks_[count_] != nullptr) {
            unlocks_[count_]->unlock();
        }
        runQuietly(steps_[count_]);
    }
}

bool qvn_finally_mutex::push(std::mutex& m, std::function<void()> step)
{
    if (count_ >= steps_.size()) {
        return false;
    }
    m.lock();
    unlocks_[count_] = &m;
    steps_[count_] = std::move(step);
    ++count_;
    return true;
}
