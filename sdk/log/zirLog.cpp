#include "sdk/log/zirLog.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include <spdlog/logger.h>

namespace {

// Process-wide front-end settings. Atomics, because any thread may read them
// while open or close writes them.
std::atomic<zir_log_level_t> gLevel{ZIR_LOG_ERROR};
std::atomic<zir_log_sink_t> gSinkType{ZIR_LOG_SINK_INTERNAL};

// The callback and its user pointer change together, so they are read as a
// pair under this lock (never held while the callback runs).
std::mutex gCallbackMutex;
zir_log_callback_t gCallback = nullptr; // guarded by gCallbackMutex
void* gUser = nullptr;                  // guarded by gCallbackMutex

// Callback invocations running now; close waits for it to reach 0.
std::atomic<std::uint32_t> gCallsInFlight{0};

struct CallbackSlot {
    zir_log_callback_t callback;
    void* user;
};

CallbackSlot currentCallback()
{
    std::lock_guard lock(gCallbackMutex);
    return {gCallback, gUser};
}

void invoke(const CallbackSlot& slot, zir_log_level_t level, const std::string& text)
{
    if (slot.callback != nullptr) {
        slot.callback(level, text.c_str(), slot.user);
    }
}

int openWith(const zir_log_config_t* cfg, zir_log_sink_t sink, zir_log_callback_t cb, void* user,
             zir::log::LogConfig config)
{
    if (cfg != nullptr) {
        {
            std::lock_guard lock(gCallbackMutex);
            gCallback = cb;
            gUser = user;
        }
        gLevel.store(cfg->level);
        gSinkType.store(sink);
        config.level = cfg->level;
    }
    zir::log::LogManager::getInstance().init(config);
    return 0;
}

} // namespace

namespace zir::log::detail {

bool passes(zir_log_level_t level) noexcept
{
    return level < ZIR_LOG_NONE && level <= gLevel.load(std::memory_order_relaxed);
}

void deliver(zir_log_level_t level, const char* file, int line, const std::string& text) noexcept
{
    const zir_log_sink_t type = gSinkType.load();
    if (type == ZIR_LOG_SINK_INTERNAL) {
        zirLog_dispatch_spdlog(level, file, line, text);
    } else if (type == ZIR_LOG_SINK_CALLBACK) {
        // Count the call before looking at the sink type again: close stores
        // the type first and then waits for the count, so either it sees this
        // call or this call sees the type it stored, and no callback starts
        // after close has returned 0.
        gCallsInFlight.fetch_add(1);
        if (gSinkType.load() == ZIR_LOG_SINK_CALLBACK) {
            invoke(currentCallback(), level, text);
        }
        gCallsInFlight.fetch_sub(1);
    }
}

} // namespace zir::log::detail

int zirLog_open(const zir_log_config_t* cfg, zir_log_sink_t sink, zir_log_callback_t cb, void* user)
{
    return openWith(cfg, sink, cb, user, zir::log::loadConfigDefault());
}

int zirLog_open_with_config(const zir_log_config_t* cfg, zir_log_sink_t sink, zir_log_callback_t cb,
                            void* user, const zir::log::LogConfig& config)
{
    return openWith(cfg, sink, cb, user, config);
}

int zirLog_close()
{
    gSinkType.store(ZIR_LOG_SINK_INTERNAL);
    for (int check = 0; check < 100; ++check) {
        if (gCallsInFlight.load() == 0) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ZIRLOG_ERROR("log callback still running at close");
    return static_cast<int>(ZIR_ERR_TIMEOUT);
}

zir_log_sink_t zirLog_get_type()
{
    return gSinkType.load();
}

zir_log_level_t zirLog_get_level()
{
    return gLevel.load();
}

void zirLog_dispatch_spdlog(zir_log_level_t level, const char* file, int line, const std::string& text)
{
    spdlog::logger* logger = zir::log::LogManager::getInstance().logger();
    if (logger == nullptr) {
        return;
    }
    spdlog::level::level_enum spdLevel;
    switch (level) {
    case ZIR_LOG_ERROR:
        spdLevel = spdlog::level::err;
        break;
    case ZIR_LOG_WARNING:
        spdLevel = spdlog::level::warn;
        break;
    case ZIR_LOG_INFO:
        spdLevel = spdlog::level::info;
        break;
    case ZIR_LOG_DEBUG:
        spdLevel = spdlog::level::debug;
        break;
    default:
        return;
    }
    // The logger catches what its sinks throw; the string_view overload
    // takes the text as it is, without formatting it again.
    logger->log(spdlog::source_loc{file, line, ""}, spdLevel, spdlog::string_view_t(text));
}

void zirLog_dispatch_impl(zir_log_level_t level, [[maybe_unused]] const char* file, [[maybe_unused]] int line,
                          const std::string& text)
{
    gCallsInFlight.fetch_add(1);
    invoke(currentCallback(), level, text);
    gCallsInFlight.fetch_sub(1);
}

void zirLog_print(zir_log_level_t level, const char* text)
{
    zirLog_dispatch(level, __FILE__, __LINE__, "{}", text != nullptr ? text : "");
}
