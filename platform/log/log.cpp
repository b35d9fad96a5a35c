#include "platform/log/log.h"
#include "platform/log/caller_copies_to_stderr.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/base/unique_fd.h"

namespace platform::log {

struct Capture::State {
    mutable std::mutex mutex;
    std::vector<Entry> entries;
    std::function<void(const Entry&)> watch;  // set before the capture is listed, never after
};

namespace {

std::atomic<bool> gDebugEnabled{false};
std::atomic<bool> gMirror{false};
// The CallerCopiesToStderr objects alive on this thread.
thread_local int tCallerCopies = 0;

// syslog keeps a pointer to its ident, so the text lives here and every
// openlog/syslog pair runs under this lock.
std::mutex gSyslogMutex;
std::string gIdent;

// The probe of the system log and of standard error, made at the first
// message (standard error may be redirected up to then).
struct Probe {
    bool systemLog = false;
    bool terminal = false;
};
std::mutex gProbeMutex;
std::string gSocketPath = "/dev/log";  // guarded by gProbeMutex
std::optional<Probe> gProbe;           // guarded by gProbeMutex

Probe probe()
{
    std::lock_guard lock(gProbeMutex);
    if (!gProbe) {
        gProbe = Probe{detail::systemLogReachable(gSocketPath), ::isatty(STDERR_FILENO) == 1};
    }
    return *gProbe;
}

std::mutex gCaptureMutex;
std::vector<Capture::State*> gCaptures;

int priorityOf(Type type)
{
    switch (type) {
    case Type::Debug:
        return LOG_DEBUG;
    case Type::Info:
        return LOG_INFO;
    case Type::Default:
        return LOG_NOTICE;
    case Type::Error:
        return LOG_ERR;
    case Type::Fault:
        return LOG_CRIT;
    }
    return LOG_NOTICE;
}

}  // namespace

const char* typeName(Type type)
{
    switch (type) {
    case Type::Debug:
        return "debug";
    case Type::Info:
        return "info";
    case Type::Default:
        return "default";
    case Type::Error:
        return "error";
    case Type::Fault:
        return "fault";
    }
    return "default";
}

bool Log::enabled(Type type) const
{
    return type != Type::Debug || gDebugEnabled.load(std::memory_order_relaxed);
}

void Log::write(Type type, std::string_view message) const
{
    if (!enabled(type)) {
        return;
    }
    {
        std::lock_guard lock(gCaptureMutex);
        for (Capture::State* capture : gCaptures) {
            Entry entry{subsystem_, category_, type, std::string(message)};
            if (capture->watch) {
                capture->watch(entry);
            }
            std::lock_guard entriesLock(capture->mutex);
            capture->entries.push_back(std::move(entry));
        }
    }
    const std::string ident =
        subsystem_.empty() && category_.empty() ? std::string("zir") : subsystem_ + ":" + category_;
    const Probe found = probe();
    const detail::Destinations to =
        detail::chooseDestinations(found.systemLog, found.terminal, gMirror.load(std::memory_order_relaxed));
    if (to.standardError && tCallerCopies == 0) {
        std::fprintf(stderr, "[%s] <%s> %.*s\n", ident.c_str(), typeName(type),
                     static_cast<int>(message.size()), message.data());
    }
    if (!to.systemLog) {
        return;
    }
    std::lock_guard lock(gSyslogMutex);
    if (ident != gIdent) {
        gIdent = ident;
        ::openlog(gIdent.c_str(), LOG_PID, LOG_USER);
    }
    ::syslog(priorityOf(type), "%.*s", static_cast<int>(message.size()), message.data());
}

const Log& defaultLog()
{
    // Never destroyed: threads and exit handlers may log while the process's
    // static objects are destroyed.
    static const Log* const log = new Log;
    return *log;
}

void setDebugEnabled(bool enabled)
{
    gDebugEnabled.store(enabled, std::memory_order_relaxed);
}

void setMirrorToStderr(bool enabled)
{
    gMirror.store(enabled, std::memory_order_relaxed);
}

CallerCopiesToStderr::CallerCopiesToStderr()
{
    ++tCallerCopies;
}

CallerCopiesToStderr::~CallerCopiesToStderr()
{
    --tCallerCopies;
}

namespace detail {

Destinations chooseDestinations(bool systemLogReachable, bool stderrIsTerminal, bool mirrorRequested)
{
    Destinations to;
    to.systemLog = systemLogReachable;
    // Without a system log, standard error is the only place a diagnostic
    // can still be seen.
    to.standardError = !systemLogReachable || stderrIsTerminal || mirrorRequested;
    return to;
}

bool systemLogReachable(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    path.copy(address.sun_path, path.size());
    // The daemons listen on a datagram socket; some on a stream one.
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        platform::base::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return true;
        }
    }
    return false;
}

void setSystemLogSocket(std::string path)
{
    std::lock_guard lock(gProbeMutex);
    gSocketPath = std::move(path);
    gProbe.reset();
}

}  // namespace detail

Capture::Capture() : Capture(nullptr) {}

Capture::Capture(std::function<void(const Entry&)> watch) : state_(new State)
{
    state_->watch = std::move(watch);
    std::lock_guard lock(gCaptureMutex);
    gCaptures.push_back(state_);
}

Capture::~Capture()
{
    {
        std::lock_guard lock(gCaptureMutex);
        gCaptures.erase(std::remove(gCaptures.begin(), gCaptures.end(), state_), gCaptures.end());
    }
    delete state_;
}

std::vector<Entry> Capture::entries() const
{
    std::lock_guard lock(state_->mutex);
    return state_->entries;
}

bool Capture::contains(std::string_view text) const
{
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->entries.begin(), state_->entries.end(),
                       [&](const Entry& e) { return e.message.find(text) != std::string::npos; });
}

void Capture::clear()
{
    std::lock_guard lock(state_->mutex);
    state_->entries.clear();
}

}  // namespace platform::log
