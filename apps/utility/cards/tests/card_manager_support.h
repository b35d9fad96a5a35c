/*
 * Lets tests run the card manager without a screen or a user. Alerts are stored in the order they
 * are raised, and a panel's callbacks wait until the test calls them. The log helpers read the
 * process-wide LoggerManager, so entries from earlier work count too unless the test clears them
 * first.
 */
#pragma once
// Test doubles of the card manager's GUI seams and log helpers.

#include "apps/utility/cards/card_manager.h"

#include <algorithm>
#include <string>
#include <vector>

namespace cards_test {

struct RecordingAlerts : utility::AlertPresenter {
    std::vector<utility::Alert> shown;
    int runModal(const utility::Alert& alert) override
    {
        shown.push_back(alert);
        return 1000;
    }
};

// Keeps the panel's request and callbacks; the test answers for the user.
struct ScriptedPicker : utility::FilePicker {
    utility::OpenPanelRequest request;
    std::function<bool(const std::filesystem::path&, bool)> shouldEnable;
    std::function<void(std::optional<std::filesystem::path>)> completion;
    int opened = 0;
    void open(const utility::OpenPanelRequest& r, std::function<bool(const std::filesystem::path&, bool)> enable,
              std::function<void(std::optional<std::filesystem::path>)> done) override
    {
        ++opened;
        request = r;
        // The callbacks are stored, not called. A second open replaces them, so a test that wants
        // the first panel's answer must give it before then.
        shouldEnable = std::move(enable);
        completion = std::move(done);
    }
};

inline std::vector<std::string> messages()
{
    std::vector<std::string> out;
    for (const auto& entry : utility::LoggerManager::shared().entries()) {
        out.push_back(entry.message);
    }
    return out;
}

inline int countLogged(const std::string& message)
{
    const auto all = messages();
    return static_cast<int>(std::count(all.begin(), all.end(), message));
}

inline bool logged(const std::string& message, utility::LogEntry::LogLevel level)
{
    for (const auto& entry : utility::LoggerManager::shared().entries()) {
        // Both conditions must hold for the same entry, and the message is compared in full.
        if (entry.message == message && entry.level == level) {
            return true;
        }
    }
    return false;
}

}  // namespace cards_test
