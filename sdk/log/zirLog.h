#pragma once
// The logging front end of the card SDK and of the programs built with it.
//
// Every message goes through `zirLog_dispatch`: it is dropped when its level
// is above the front end's level (or is ZIR_LOG_NONE), formatted with fmt
// ("{}" placeholders) and handed either to the process-wide logger of
// `zir::log::LogManager` (sink type ZIR_LOG_SINK_INTERNAL) or to the caller's
// callback (ZIR_LOG_SINK_CALLBACK). Before the first `zirLog_open` the level
// is error and no logger exists, so messages go nowhere.
//
// SDK code logs with the ZIRLOG_ERROR / ZIRLOG_WARNING / ZIRLOG_INFO /
// ZIRLOG_DEBUG macros below, which add the source file and line.
//
// Thread model: messages may come from any thread. `zirLog_open` and
// `zirLog_close` change process-wide settings; they may run while other
// threads log, but not at the same time as each other. Once `zirLog_close`
// has returned 0 no callback runs any more until the next open in callback
// mode.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "sdk/api/zir_result.h"
#include "sdk/log/LogManager.h"

// Opens the front end. A null `cfg` changes no setting of the front end
// (level, sink type, callback stay as they are); otherwise the sink type,
// callback, user pointer and `cfg->level` are stored, and the level also goes
// into the logger's configuration. The logger is built from the default
// configuration on the first open only. Returns 0.
int zirLog_open(const zir_log_config_t* cfg, zir_log_sink_t sink, zir_log_callback_t cb, void* user);

// As `zirLog_open` with the caller's logger configuration; `cfg->level`,
// when `cfg` is given, overrides `config.level`.
int zirLog_open_with_config(const zir_log_config_t* cfg, zir_log_sink_t sink, zir_log_callback_t cb,
                            void* user, const zir::log::LogConfig& config);

// Returns to internal mode and waits up to about 100 ms for callbacks still
// running. Returns 0, or ZIR_ERR_TIMEOUT (after logging "log callback still
// running at close") when one still runs. The logger stays.
int zirLog_close();

zir_log_sink_t zirLog_get_type();
zir_log_level_t zirLog_get_level();

// Logs `text` with its source location through the logger, at error,
// warning, info or debug; other levels and a missing logger drop it.
void zirLog_dispatch_spdlog(zir_log_level_t level, const char* file, int line, const std::string& text);

// Calls the registered callback with (level, text, user pointer), when one
// is set, counting the call as in flight for `zirLog_close`.
void zirLog_dispatch_impl(zir_log_level_t level, const char* file, int line, const std::string& text);

// Logs `text` unchanged (braces in it are plain characters).
void zirLog_print(zir_log_level_t level, const char* text);

namespace zir::log::detail {

// Whether a message of `level` passes the front end's filter.
bool passes(zir_log_level_t level) noexcept;

// Hands a formatted message to the current sink type.
void deliver(zir_log_level_t level, const char* file, int line, const std::string& text) noexcept;

} // namespace zir::log::detail

// The formatting entry point of every SDK message. The format is checked at
// compile time; `fmt::runtime(text)` passes a format built at run time, and a
// format that then fails is logged as its raw text.
template <typename... Args>
void zirLog_dispatch(zir_log_level_t level, const char* file, int line, fmt::format_string<Args...> format,
                     Args&&... args)
{
    if (!zir::log::detail::passes(level)) {
        return;
    }
    std::string text;
    try {
        text = fmt::format(format, std::forward<Args>(args)...);
    } catch (const std::exception&) {
        const fmt::string_view raw = format;
        try {
            text.assign(raw.data(), raw.size());
        } catch (const std::exception&) {
            return;
        }
    }
    zir::log::detail::deliver(level, file, line, text);
}

#define ZIRLOG_ERROR(...) ::zirLog_dispatch(ZIR_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define ZIRLOG_WARNING(...) ::zirLog_dispatch(ZIR_LOG_WARNING, __FILE__, __LINE__, __VA_ARGS__)
#define ZIRLOG_INFO(...) ::zirLog_dispatch(ZIR_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define ZIRLOG_DEBUG(...) ::zirLog_dispatch(ZIR_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
