#pragma once
// The logs page: the in-app log under a level filter and a search, kept
// scrolled to the newest entry on request, emptied by "Clear" and written
// to a text file by "Export".
//
// Thread model: GUI thread only, like the log it reads.

#include "apps/common/observable.h"
#include "apps/utility/cards/logger_manager.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QComboBox;
class QLineEdit;
class QListWidget;
class QToolButton;

namespace utility::pages {

class LogsPage : public QWidget {
public:
    // Asks the user where to save, proposing a file name; nothing when the
    // user cancels.
    using SaveLocationChooser = std::function<std::optional<std::filesystem::path>(const QString& proposedName)>;
    // Tells the user that something failed.
    using ErrorPresenter = std::function<void(const QString& title, const QString& message)>;

    explicit LogsPage(LoggerManager& logger, SaveLocationChooser chooseLocation = {},
                      ErrorPresenter presentError = {}, QWidget* parent = nullptr);

    std::vector<LogEntry> filteredEntries() const;
    void setFilterLevel(std::optional<LogEntry::LogLevel> level);
    void setSearchText(const QString& text);
    void setAutoScroll(bool on);

    void exportLogs();
    // The export's text: one line per shown entry, no line feed at the end.
    std::string exportText() const;
    // Writes the export atomically; false (and `error` set) on failure.
    bool exportTo(const std::filesystem::path& file, QString* error = nullptr) const;

    static QString proposedExportName(double secondsSince1970);
    static QString timeText(std::chrono::system_clock::time_point time);

private:
    void watch();
    void scheduleRefresh();
    void refresh();

    LoggerManager& logger_;
    SaveLocationChooser chooseLocation_;
    ErrorPresenter presentError_;
    std::optional<LogEntry::LogLevel> filterLevel_;
    QString searchText_;
    bool autoScroll_ = true;

    std::set<std::string> expanded_;
    std::size_t seenCount_ = 0;
    bool refreshPending_ = false;
    std::vector<apps::common::Observation> watch_;

    QComboBox* filter_ = nullptr;
    QLineEdit* search_ = nullptr;
    QToolButton* autoScrollButton_ = nullptr;
    QListWidget* list_ = nullptr;
};

}  // namespace utility::pages
