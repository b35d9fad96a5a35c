#pragma once
// The unified system log.
//
// A `Log` names a subsystem and a category; a message written to it carries
// one of five types. Messages go to syslog(3) with "subsystem:category" as
// the ident and the type mapped to a syslog priority when the system log
// socket is reachable, and are copied to standard error when that is a
// terminal, when no system log is reachable (a container, a minimal install)
// or when asked to (setMirrorToStderr). Debug messages are dropped unless
// enabled, as the system log does by default.
//
// Tests observe the log with a `Capture`: while one exists, every message
// written in the process is also recorded there, and handed to its
// watcher, if it has one.
//
// Thread-safe: every function may be called from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Type : std::uint8_t { Default, Info, Debug, Error, Fault };

class Log {
public:
    // The process's default log object (empty subsystem and category).
    Log() = default;
    Log(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category))
    {
    }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Whether a message of `type` would be written at all.
    bool enabled(Type type) const;

    void write(Type type, std::string_view message) const;

private:
    std::string subsystem_;
    std::string category_;
};

// The default log object, as daemons use it.
const Log& defaultLog();

// Debug messages are dropped unless enabled (off at start).
void setDebugEnabled(bool enabled);

// Copy every message to standard error as well (off at start). Handy when
// running a program by hand; the programs' own option turns it on.
void setMirrorToStderr(bool enabled);

struct Entry {
    std::string subsystem;
    std::string category;
    Type type;
    std::string message;
};

// Records every message written while it exists (debug ones included when
// debug is enabled). Several captures may exist at once.
class Capture {
public:
    Capture();
    // `watch` sees each message on the thread writing it, before the write
    // returns, with the log's own lock held, as a system log would take its
    // time over it: a watcher that waits holds every writer up (a stuck
    // system log) and must not write to the log itself.
    explicit Capture(std::function<void(const Entry&)> watch);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Entry> entries() const;
    // True when some recorded message contains `text`.
    bool contains(std::string_view text) const;
    void clear();

    struct State;

private:
    State* state_;
};

const char* typeName(Type type);

namespace detail {

// Where messages go, decided once per process (again after
// setSystemLogSocket).
struct Destinations {
    bool systemLog = false;
    bool standardError = false;
};
Destinations chooseDestinations(bool systemLogReachable, bool stderrIsTerminal, bool mirrorRequested);

// Whether a system log daemon listens on the socket at `path`.
bool systemLogReachable(const std::string& path);

// The socket probed for the system log ("/dev/log"); tests point it
// elsewhere. syslog(3) itself always uses its own path.
void setSystemLogSocket(std::string path);

}  // namespace detail

}  // namespace platform::log
