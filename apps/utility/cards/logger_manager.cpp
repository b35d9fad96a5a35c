/*
 * Keeps log entries in a bounded in-memory list and echoes each message to standard output. Edits
 * of the list run inside `change`, so observers get a notification before and after them. The
 * conversions from text and number both go through `allLevels`, whose order must therefore match
 * the numbers 0 to 3.
 */
#include "apps/utility/cards/logger_manager.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <iostream>

namespace utility {

std::string_view LogEntry::text(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return "Debug";
    case LogLevel::info:
        return "Info";
    case LogLevel::warning:
        return "Warning";
    case LogLevel::error:
        return "Error";
    }
    return "Info";
}

std::optional<LogEntry::LogLevel> LogEntry::levelFromText(std::string_view value)
{
    for (LogLevel level : allLevels) {
        if (text(level) == value) {
            return level;
        }
    }
    return std::nullopt;
}

std::optional<LogEntry::LogLevel> LogEntry::levelFromNumber(int number)
{
    if (number < 0 || number > 3) {
        return std::nullopt;
    }
    return allLevels[static_cast<std::size_t>(number)];
}

std::string newUuidText()
{
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

LoggerManager& LoggerManager::shared()
{
    // Never destroyed: log tasks may still be posted while the process ends.
    static LoggerManager* instance = new LoggerManager();
    return *instance;
}

void LoggerManager::log(std::string message, LogEntry::LogLevel level)
{
    std::cout << "[" << LogEntry::text(level) << "] " << message << "\n" << std::flush;
    change("entries", [&] {
        // The message is moved away here, so the print above has to come first.
        entries_.push_back(LogEntry{newUuidText(), std::chrono::system_clock::now(), level, std::move(message)});
    });
    // With 1001 entries the erased range is one long and the oldest goes. The trim is a change of
    // its own, so observers can briefly see 1001 entries.
    if (entries_.size() > maxEntries) {
        change("entries", [&] {
            entries_.erase(entries_.begin(),
                           entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - maxEntries));
        });
    }
}

void LoggerManager::clear()
{
    change("entries", [&] { entries_.clear(); });
}

}  // namespace utility
