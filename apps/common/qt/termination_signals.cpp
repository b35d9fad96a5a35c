/*
 * Blocks the two signals and takes them as readable data on a descriptor, which a socket notifier
 * on the event loop turns into a quit.
 */
#include "apps/common/qt/termination_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace apps::common::qt {

TerminationSignals::TerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Unless blocked first, a signal would still take its default action and kill the process.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return;
    }
    fd_ = platform::base::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

std::unique_ptr<QSocketNotifier> TerminationSignals::quitOnArrival(QObject* context) const
{
    if (fd_.get() < 0) {
        return nullptr;
    }
    auto notifier = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
    // The handler keeps only the descriptor's number, so this object must outlive the notifier.
    QObject::connect(notifier.get(), &QSocketNotifier::activated, context, [fd = fd_.get()] {
        signalfd_siginfo info;
        // The descriptor does not block, so the loop ends once nothing is pending.
        while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        // Straight to the event loop's end: a signal has nobody to answer
        // an application's quit guard.
        QCoreApplication::quit();
    });
    return notifier;
}

}  // namespace apps::common::qt
