#pragma once
// The process-wide logger of the card SDK.
//
// `LogManager` builds one spdlog logger, "AppLogger", from a `LogConfig` the
// first time `init` runs and keeps it for the life of the process: later
// calls of `init` change nothing (the sinks, the logger's level and the
// pattern stay those of the first configuration). The logger is also made
// spdlog's default logger.
//
// Thread model: `getInstance`, `init` and `getLogger` may be called from any
// thread; `init` runs under the manager's mutex. The logger and each of its
// sinks serialise their own output.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "sdk/api/zir_result.h"

namespace zir::log {

struct LogConfig {
    // Level of the logger itself (a `zir_log_level_t`); the front end filters
    // first with its own level.
    zir_log_level_t level = ZIR_LOG_INFO;
    // File of the "file" sink; no default, a configuration naming "file" sets it.
    std::string log_file_path;
    // Sinks, in order: "console", "file", "syslog", "os_log"; other names
    // are ignored.
    std::vector<std::string> sinks;
    // Names of the unified system log object of the "os_log" sink.
    std::string os_log_subsystem;
    std::string os_log_category;
};

// Level 2, no file, sinks ["os_log"], subsystem "com.brimlow.zir", category "sdk".
LogConfig loadConfigDefault();

// 0 error, 1 warning, 2 info, 3 debug; 4 and above off.
spdlog::level::level_enum to_spdlog_level(zir_log_level_t level);

// Size limit of one file of the "file" sink, in bytes, and the number of
// rotated files kept beside the current one.
inline constexpr std::size_t kRotatingFileMaxBytes = 0xA00000; // 10 MiB
inline constexpr std::size_t kRotatingFileCount = 5;

class LogManager {
public:
    // Created on first use; never destroyed, so that threads still logging
    // while the process exits find a live logger.
    static LogManager& getInstance();

    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    // Builds the logger from `config` unless one exists already. Sink
    // failures are reported on standard error and never fail the call; with
    // no usable sink a colour console sink on standard output is used.
    void init(const LogConfig& config);

    // The logger, or null before the first `init`.
    std::shared_ptr<spdlog::logger> getLogger() const;

    // Same, without touching the reference count (hot path of every message).
    // The logger lives until the process ends once it exists.
    spdlog::logger* logger() const noexcept { return raw_.load(std::memory_order_acquire); }

private:
    LogManager() = default;

    mutable std::mutex mutex_;
    std::shared_ptr<spdlog::logger> logger_; // guarded by mutex_
    std::atomic<spdlog::logger*> raw_{nullptr};
};

} // namespace zir::log
