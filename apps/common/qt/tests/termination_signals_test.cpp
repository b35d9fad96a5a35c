#include "apps/common/qt/termination_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

#include <pthread.h>

using apps::common::qt::TerminationSignals;

namespace {

class TerminationSignalsTest : public ::testing::TestWithParam<int> {
protected:
    ~TerminationSignalsTest() override
    {
        // Once nothing is pending any more, the signals act as before.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }

    int argc_ = 1;
    char arg0_[8] = "test";
    char* argv_[2] = {arg0_, nullptr};
    QCoreApplication app_{argc_, argv_};
};

TEST_P(TerminationSignalsTest, ASignalEndsTheEventLoopInsteadOfTheProcess)
{
    const TerminationSignals stop;
    const auto notifier = stop.quitOnArrival(&app_);
    ASSERT_NE(notifier, nullptr) << "the signals could not be blocked";

    // Blocked, the signal waits for the event loop instead of killing the
    // test.
    ASSERT_EQ(::raise(GetParam()), 0);
    bool deadlinePassed = false;
    // Bounds a hang only: the loop is expected to end at its first turn.
    QTimer::singleShot(std::chrono::seconds(30), &app_, [&] {
        deadlinePassed = true;
        QCoreApplication::exit(1);
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(deadlinePassed);

    // Read to the end: a second loop does not see the same signal again.
    QTimer::singleShot(0, &app_, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 7);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignalsTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("SIGTERM") : std::string("SIGINT");
                         });

}  // namespace
