#include "platform/log/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace platform::log {

struct Capture::State {
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

namespace {

std::atomic<bool> gDebugEnabled{false};
std::atomic<bool> gMirror{false};

// syslog keeps a pointer to its ident, so the text lives here and every
// openlog/syslog pair runs under this lock.
std::mutex gSyslogMutex;
std::string gIdent;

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
            std::lock_guard entriesLock(capture->mutex);
            capture->entries.push_back({subsystem_, category_, type, std::string(message)});
        }
    }
    const std::string ident =
        subsystem_.empty() && category_.empty() ? std::string("zir") : subsystem_ + ":" + category_;
    if (gMirror.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "[%s] <%s> %.*s\n", ident.c_str(), typeName(type),
                     static_cast<int>(message.size()), message.data());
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
    static const Log log;
    return log;
}

void setDebugEnabled(bool enabled)
{
    gDebugEnabled.store(enabled, std::memory_order_relaxed);
}

void setMirrorToStderr(bool enabled)
{
    gMirror.store(enabled, std::memory_order_relaxed);
}

Capture::Capture() : state_(new State)
{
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
