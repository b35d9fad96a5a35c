/*
 * Passes spdlog messages to a named system log object. The constructor validates the names through
 * `makeLog` before the member exists; after that each message is mapped to a type, checked,
 * formatted and written.
 */
#include "sdk/log/os_log_sink.h"

#include <spdlog/common.h>

namespace zir::log {

namespace {

platform::log::Log makeLog(std::string subsystem, std::string category)
{
    if (subsystem.empty() || category.empty()) {
        throw spdlog::spdlog_ex("os_log_create failed to initialize log object.");
    }
    return platform::log::Log(std::move(subsystem), std::move(category));
}

} // namespace

os_log_sink::os_log_sink(std::string subsystem, std::string category)
    : log_(makeLog(std::move(subsystem), std::move(category)))
{
}

platform::log::Type os_log_sink::typeFor(spdlog::level::level_enum level)
{
    using platform::log::Type;
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
        return Type::Debug;
    case spdlog::level::info:
    case spdlog::level::warn:
        return Type::Default;
    case spdlog::level::err:
        return Type::Error;
    case spdlog::level::critical:
        return Type::Fault;
    default:
        return Type::Default;
    }
}

// The base class calls this with its mutex held, which also protects `formatter_`. Testing the
// type first saves formatting a message that would be dropped.
void os_log_sink::sink_it_(const spdlog::details::log_msg& msg)
{
    const platform::log::Type type = typeFor(msg.level);
    if (!log_.enabled(type)) {
        return;
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view text(formatted.data(), formatted.size());
    // The pattern ends every message with a line break; the system log keeps
    // one entry per message and adds none of its own.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    log_.write(type, text);
}

} // namespace zir::log
