#pragma once
// The in-app log: a bounded, observable list of entries, each also printed
// as one line to standard output.
//
// Thread model: main thread only. Other threads post their `log` calls to
// the main thread (CardManager::log does).

#include "apps/utility/cards/observable.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utility {

struct LogEntry {
    enum class LogLevel { debug, info, warning, error };

    std::string id;  // a random UUID in text form
    std::chrono::system_clock::time_point timestamp;
    LogLevel level = LogLevel::info;
    std::string message;

    static constexpr std::array<LogLevel, 4> allLevels{LogLevel::debug, LogLevel::info, LogLevel::warning,
                                                       LogLevel::error};
    static std::string_view text(LogLevel level);
    // Exact, case-sensitive match of one of the four texts.
    static std::optional<LogLevel> levelFromText(std::string_view text);
    // 0 debug to 3 error.
    static std::optional<LogLevel> levelFromNumber(int number);
};

class LoggerManager : public Observable {
public:
    static constexpr std::size_t maxEntries = 1000;

    // The one instance, made on first use (safe against concurrent first use).
    static LoggerManager& shared();

    const std::vector<LogEntry>& entries() const
    {
        access("entries");
        return entries_;
    }
    void log(std::string message, LogEntry::LogLevel level);
    void clear();

private:
    LoggerManager() = default;
    std::vector<LogEntry> entries_;
};

// A new random (version 4) UUID in upper-case text form.
std::string newUuidText();

}  // namespace utility
