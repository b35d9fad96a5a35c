#pragma once
// SIGTERM and SIGINT end a desktop application through its event loop
// instead of killing it, so that it takes its termination steps (a model
// unregistering from its daemon, a server stopping). The signals are
// blocked before any thread starts, so that every thread inherits the mask
// and they are read on the main thread's event loop only.
//
// Thread model: made on the main thread before any other thread starts;
// `quitOnArrival` on the main thread once the application object exists.

#include "platform/base/unique_fd.h"

#include <memory>

class QObject;
class QSocketNotifier;

namespace apps::common::qt {

class TerminationSignals {
public:
    // Blocks the signals for this thread and the threads it starts.
    TerminationSignals();

    // Quits the event loop when a signal arrives, for as long as the
    // notifier returned and `context` live; nothing when the signals could
    // not be blocked.
    std::unique_ptr<QSocketNotifier> quitOnArrival(QObject* context) const;

private:
    platform::base::UniqueFd fd_;
};

}  // namespace apps::common::qt
