#pragma once
// A program's own copy of its log lines on standard error.
//
// The log copies its messages to standard error where no system log runs
// (see log.h). A program whose verbose option prints each of its lines there
// itself, in its own format, marks those writes with a CallerCopiesToStderr,
// so that each line is shown once. The system log and captures still get
// them.
//
// Thread-safe: the mark belongs to the thread that made it.

namespace platform::log {

// While one exists on a thread, the messages that thread writes are not
// copied to standard error, whatever the destinations say.
class CallerCopiesToStderr {
public:
    CallerCopiesToStderr();
    ~CallerCopiesToStderr();
    CallerCopiesToStderr(const CallerCopiesToStderr&) = delete;
    CallerCopiesToStderr& operator=(const CallerCopiesToStderr&) = delete;
};

}  // namespace platform::log
