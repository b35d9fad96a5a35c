/*
 * Turns a list of sink names into one spdlog logger and publishes it in two forms: a shared
 * pointer read under the mutex and a raw pointer read without it. `init` asks `makeSink` for each
 * name, keeps what it gets and falls back to the console if nothing is left.
 */
#include "sdk/log/LogManager.h"

#include <cstdio>
#include <syslog.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>

#include "sdk/log/os_log_sink.h"

namespace zir::log {

LogConfig loadConfigDefault()
{
    LogConfig config;
    config.level = ZIR_LOG_INFO;
    config.sinks = {"os_log"};
    config.os_log_subsystem = "com.brimlow.zir";
    config.os_log_category = "sdk";
    return config;
}

spdlog::level::level_enum to_spdlog_level(zir_log_level_t level)
{
    if (level < ZIR_LOG_NONE) {
        // The two scales run in opposite directions: 0 gives 4 (err) and 3 gives 1 (debug). The
        // guard above keeps larger values from wrapping in the subtraction.
        return static_cast<spdlog::level::level_enum>(4 - level);
    }
    return spdlog::level::off;
}

LogManager& LogManager::getInstance()
{
    // Deliberately leaked: see the declaration.
    static LogManager* const instance = new LogManager;
    return *instance;
}

std::shared_ptr<spdlog::logger> LogManager::getLogger() const
{
    std::lock_guard lock(mutex_);
    return logger_;
}

namespace {

// Returns null for an unknown name or a refused os_log sink. Exceptions from the other sinks reach
// the handler in `init`, so one bad sink does not cost the rest.
spdlog::sink_ptr makeSink(const LogConfig& config, const std::string& name)
{
    if (name == "console") {
        return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    }
    if (name == "file") {
        return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            config.log_file_path, kRotatingFileMaxBytes, kRotatingFileCount);
    }
    if (name == "syslog") {
        return std::make_shared<spdlog::sinks::syslog_sink_mt>("AppName", LOG_PID, LOG_USER, true);
    }
    if (name == "os_log") {
        if (config.os_log_subsystem.empty() || config.os_log_category.empty()) {
            std::fputs("os_log sink requires 'os_log_subsystem' and 'os_log_category' in config.\n", stderr);
            return nullptr;
        }
        try {
            return std::make_shared<os_log_sink>(config.os_log_subsystem, config.os_log_category);
        } catch (const spdlog::spdlog_ex& e) {
            std::fprintf(stderr, "os_log sink creation failed: %s\n", e.what());
            return nullptr;
        }
    }
    return nullptr;
}

} // namespace

void LogManager::init(const LogConfig& config)
{
    std::lock_guard lock(mutex_);
    // Checked under the lock, so two threads making the first call cannot both build a logger.
    if (logger_) {
        spdlog::debug("LogManager already initialized.");
        return;
    }

    std::vector<spdlog::sink_ptr> sinks;
    for (const std::string& name : config.sinks) {
        try {
            if (spdlog::sink_ptr sink = makeSink(config, name)) {
                sinks.push_back(std::move(sink));
            }
        } catch (const spdlog::spdlog_ex& e) {
            std::fprintf(stderr, "Log sink creation failed: %s\n", e.what());
        }
    }
    if (sinks.empty()) {
        std::fputs("No valid sinks configured. Using default console sink.\n", stderr);
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
    }

    auto logger = std::make_shared<spdlog::logger>("AppLogger", sinks.begin(), sinks.end());
    logger->set_level(to_spdlog_level(config.level));
    // Must precede `set_pattern`, which reaches registered loggers only; this call registers the
    // new one.
    spdlog::set_default_logger(logger);
    spdlog::set_pattern("[%^%l%$] [%#] %v", spdlog::pattern_time_type::local);

    logger_ = logger;
    // Stored last, with release order, so a thread that sees the pointer also sees a fully
    // configured logger. `logger_` keeps the object alive.
    raw_.store(logger.get(), std::memory_order_release);
}

} // namespace zir::log
