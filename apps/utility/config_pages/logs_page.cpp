/*
 * Shows the log as a list of rows under a toolbar and writes the shown entries to a file. A change
 * of the log reaches the page through an observation, which queues one refresh; the refresh
 * observes again and rebuilds the rows. Filter and search changes refresh directly. List and
 * export both take their entries from filteredEntries, so the file holds what the current filter
 * and search let through.
 */
#include "apps/utility/config_pages/logs_page.h"

#include "apps/utility/pages/page_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSaveFile>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>

namespace utility::pages {

namespace {

// Counted in QString's UTF-16 units: a message of 100 gets no chevron, one of 101 does. A shorter
// message of several lines still opens by a click on the row.
constexpr int kExpandableLength = 100;

// Serves both the rows and the filter's items. The switch has no default, so the final return
// covers only a value outside the four levels.
QIcon levelIcon(LogEntry::LogLevel level)
{
    QStyle* style = QApplication::style();
    switch (level) {
    case LogEntry::LogLevel::debug:
        return style->standardIcon(QStyle::SP_FileDialogDetailedView);
    case LogEntry::LogLevel::info:
        return style->standardIcon(QStyle::SP_MessageBoxInformation);
    case LogEntry::LogLevel::warning:
        return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case LogEntry::LogLevel::error:
        return style->standardIcon(QStyle::SP_MessageBoxCritical);
    }
    return {};
}

// The tints have an alpha of 13 out of 255, about 5 percent, so the text stays readable on them.
QString rowBackground(LogEntry::LogLevel level)
{
    switch (level) {
    case LogEntry::LogLevel::warning:
        return "rgba(255, 149, 0, 13)";
    case LogEntry::LogLevel::error:
        return "rgba(255, 59, 48, 13)";
    default:
        return "transparent";
    }
}

// One entry: time, level symbol, message; a long message opens and closes
// with a click anywhere on the row or on its chevron.
class LogEntryRow : public QWidget {
public:
    LogEntryRow(const LogEntry& entry, QWidget* parent)
        : QWidget(parent), message_(QString::fromStdString(entry.message))
    {
        setObjectName("logEntryRow");
        // A plain QWidget subclass paints a style sheet background only with this attribute. The
        // object name in the selector keeps the tint on the row itself and off its child widgets.
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QString("#logEntryRow { background: %1; }").arg(rowBackground(entry.level)));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 4, 12, 4);
        row->setSpacing(8);
        const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);

        auto* time = new QLabel(LogsPage::timeText(entry.timestamp), this);
        QFont small = mono;
        small.setPointSizeF(mono.pointSizeF() * 0.85);
        time->setFont(small);
        utility::pages::makeSecondary(time);
        // The width follows from the font size alone, so the messages of all rows start at the
        // same place. With a 17 point font it is 17 * 9 + 8 = 161.
        time->setFixedWidth(small.pointSize() * 9 + 8);
        row->addWidget(time, 0, Qt::AlignTop);

        auto* icon = new QLabel(this);
        icon->setPixmap(levelIcon(entry.level).pixmap(14, 14));
        icon->setFixedWidth(16);
        icon->setToolTip(QString::fromUtf8(LogEntry::text(entry.level).data(),
                                           static_cast<int>(LogEntry::text(entry.level).size())));
        row->addWidget(icon, 0, Qt::AlignTop);

        text_ = new QLabel(this);
        text_->setObjectName("messageText");
        text_->setFont(mono);
        text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Ignoring the label's own width keeps a long unwrapped line from making the row wider
        // than the list; the stretch of 1 gives it the space that is left.
        text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(text_, 1, Qt::AlignTop);

        if (message_.size() > kExpandableLength) {
            chevron_ = new QToolButton(this);
            chevron_->setObjectName("expandButton");
            chevron_->setAutoRaise(true);
            connect(chevron_, &QToolButton::clicked, this, [this] { toggle(); });
            row->addWidget(chevron_, 0, Qt::AlignTop);
        }
        show(false);
    }

    // Called after each toggle with the new state.
    void setToggled(std::function<void(bool)> toggled) { toggled_ = std::move(toggled); }
    void setExpanded(bool expanded) { show(expanded); }

protected:
    // The event's button is not looked at, so a press with any mouse button toggles. A left press
    // on the chevron is taken by the button itself, which toggles once through its clicked signal.
    void mousePressEvent(QMouseEvent* event) override
    {
        QWidget::mousePressEvent(event);
        toggle();
    }

private:
    void toggle()
    {
        show(!expanded_);
        if (toggled_) {
            toggled_(expanded_);
        }
    }
    // Applies a state without calling toggled_, so that setExpanded can restore a row without
    // reporting back; only toggle() reports. Closed, the row shows the text before the first line
    // feed: "a\nb" reads "a".
    void show(bool expanded)
    {
        expanded_ = expanded;
        text_->setWordWrap(expanded);
        text_->setText(expanded ? message_ : message_.section('\n', 0, 0));
        if (chevron_) {
            chevron_->setArrowType(expanded ? Qt::UpArrow : Qt::DownArrow);
            chevron_->setAccessibleName(expanded ? "chevron.up" : "chevron.down");
        }
    }

    QString message_;
    std::function<void(bool)> toggled_;
    QLabel* text_ = nullptr;
    QToolButton* chevron_ = nullptr;
    bool expanded_ = false;
};

}  // namespace

// Builds the widgets first and fills the list last, since refresh() needs them. An empty chooser
// or presenter is replaced by a standard dialog with this page as its parent.
LogsPage::LogsPage(LoggerManager& logger, SaveLocationChooser chooseLocation, ErrorPresenter presentError,
                   QWidget* parent)
    : QWidget(parent),
      logger_(logger),
      chooseLocation_(std::move(chooseLocation)),
      presentError_(std::move(presentError))
{
    setObjectName("LogsView");
    if (!chooseLocation_) {
        chooseLocation_ = [this](const QString& proposed) -> std::optional<std::filesystem::path> {
            const QString file =
                QFileDialog::getSaveFileName(this, "Export", proposed, "Plain text (*.txt)");
            if (file.isEmpty()) {
                return std::nullopt;
            }
            return std::filesystem::path(file.toStdString());
        };
    }
    if (!presentError_) {
        presentError_ = [this](const QString& title, const QString& message) {
            QMessageBox::critical(this, title, message);
        };
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* toolbar = new QWidget(this);
    toolbar->setObjectName("logsToolbar");
    toolbar->setAutoFillBackground(true);
    toolbar->setBackgroundRole(QPalette::Button);
    auto* bar = new QHBoxLayout(toolbar);
    bar->setContentsMargins(8, 8, 8, 8);

    filter_ = new QComboBox(toolbar);
    filter_->setObjectName("filterPicker");
    filter_->setToolTip("Filter");
    filter_->setFixedWidth(140);
    // -1 stands for no level, so the number of a real level must not be negative.
    filter_->addItem("All Levels", -1);
    for (auto level : LogEntry::allLevels) {
        const auto text = LogEntry::text(level);
        filter_->addItem(levelIcon(level), QString::fromUtf8(text.data(), static_cast<int>(text.size())),
                         static_cast<int>(level));
    }
    // Connected only after the items are in: the first addItem moves the index from -1 to 0, and
    // the handler would then call refresh() while list_ is still null.
    connect(filter_, &QComboBox::currentIndexChanged, this, [this](int index) {
        const int value = filter_->itemData(index).toInt();
        setFilterLevel(value < 0 ? std::nullopt : std::optional(static_cast<LogEntry::LogLevel>(value)));
    });
    bar->addWidget(filter_);

    search_ = new QLineEdit(toolbar);
    search_->setObjectName("searchField");
    search_->setPlaceholderText("Search logs...");
    search_->setMaximumWidth(300);
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { setSearchText(text); });
    bar->addWidget(search_, 1);
    bar->addStretch(1);

    QStyle* style = QApplication::style();
    autoScrollButton_ = new QToolButton(toolbar);
    autoScrollButton_->setObjectName("autoScrollToggle");
    autoScrollButton_->setText("Auto-scroll");
    autoScrollButton_->setIcon(style->standardIcon(QStyle::SP_ArrowDown));
    autoScrollButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    autoScrollButton_->setCheckable(true);
    autoScrollButton_->setChecked(true);
    // Switching this on does not scroll at once; the flag is read at the next refresh.
    connect(autoScrollButton_, &QToolButton::toggled, this, [this](bool on) { autoScroll_ = on; });
    bar->addWidget(autoScrollButton_);

    auto* clear = new QToolButton(toolbar);
    clear->setObjectName("clearButton");
    clear->setText("Clear");
    clear->setIcon(style->standardIcon(QStyle::SP_TrashIcon));
    clear->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Empties the log itself, including entries the filter hides. The list follows through the
    // observation.
    connect(clear, &QToolButton::clicked, this, [this] { logger_.clear(); });
    bar->addWidget(clear);

    auto* exportButton = new QToolButton(toolbar);
    exportButton->setObjectName("exportButton");
    exportButton->setText("Export");
    exportButton->setIcon(style->standardIcon(QStyle::SP_DialogSaveButton));
    exportButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(exportButton, &QToolButton::clicked, this, [this] { exportLogs(); });
    bar->addWidget(exportButton);
    layout->addWidget(toolbar);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    list_ = new QListWidget(this);
    list_->setObjectName("logList");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setSpacing(0);
    layout->addWidget(list_, 1);

    // Taken before the first refresh, which therefore sees no change in the count and leaves the
    // list at its top.
    seenCount_ = logger_.entries().size();
    watch();
    refresh();
}

// Returns copies in log order. An entry must pass both tests; the search looks at the message only
// and ignores case. With the level at warning and the search "DISK", a warning "disk full" is
// shown, while the same text logged as info is not.
std::vector<LogEntry> LogsPage::filteredEntries() const
{
    std::vector<LogEntry> shown;
    for (const auto& entry : logger_.entries()) {
        if (filterLevel_ && entry.level != *filterLevel_) {
            continue;
        }
        if (!searchText_.isEmpty() &&
            !QString::fromStdString(entry.message).contains(searchText_, Qt::CaseInsensitive)) {
            continue;
        }
        shown.push_back(entry);
    }
    return shown;
}

// Used by the picker and by callers alike. When the picker shows another level, moving it emits
// currentIndexChanged and enters this method again; the nested call finds the picker already
// right, which ends the recursion. The level is stored first, so both calls refresh with the same
// filter.
void LogsPage::setFilterLevel(std::optional<LogEntry::LogLevel> level)
{
    filterLevel_ = level;
    const int wanted = level ? static_cast<int>(*level) : -1;
    if (filter_->currentData().toInt() != wanted) {
        filter_->setCurrentIndex(filter_->findData(wanted));
    }
    refresh();
}

void LogsPage::setSearchText(const QString& text)
{
    searchText_ = text;
    // Setting the text emits textChanged, which calls this method again; the comparison stops it
    // there, and keeps the field untouched while the user types.
    if (search_->text() != text) {
        search_->setText(text);
    }
    refresh();
}

void LogsPage::setAutoScroll(bool on)
{
    autoScroll_ = on;
    // If this changes the button, its toggled handler stores the same value once more.
    autoScrollButton_->setChecked(on);
}

// The first function reads the entries so that the tracking knows what to observe; the second runs
// when they change. Assigning to watch_ replaces the observations of the round before.
void LogsPage::watch()
{
    watch_ = apps::common::withObservationTracking([this] { (void)logger_.entries(); },
                                                   [this] { scheduleRefresh(); });
}

// Log calls that come in a burst share one rebuild: the first sets the flag, the others return.
// The queued call runs from the event loop, after the change is complete, and is dropped if the
// page is destroyed before.
void LogsPage::scheduleRefresh()
{
    if (refreshPending_) {
        return;
    }
    refreshPending_ = true;
    QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
}

void LogsPage::refresh()
{
    // Cleared and observed again before the entries are read, so that a later change can queue the
    // next refresh.
    refreshPending_ = false;
    watch();
    list_->clear();
    // Rows are made anew on every change; their expansion lives on by id.
    std::erase_if(expanded_, [this](const std::string& id) {
        // Looks at the whole log and not at the filtered entries: a row hidden by the filter keeps
        // its state, while the id of an entry that has left the log is forgotten.
        const auto& all = logger_.entries();
        return std::none_of(all.begin(), all.end(), [&](const LogEntry& e) { return e.id == id; });
    });
    const auto shown = filteredEntries();
    for (const auto& entry : shown) {
        auto* item = new QListWidgetItem(list_);
        auto* row = new LogEntryRow(entry, list_);
        // Comes before the size hint is taken, since an open row is taller, and before the
        // callback is set.
        row->setExpanded(expanded_.count(entry.id) > 0);
        // The callback holds plain pointers to the item and the row, so neither may outlive the
        // other's use here; both are replaced together at the next refresh.
        row->setToggled([this, item, row, id = entry.id](bool expanded) {
            if (expanded) {
                expanded_.insert(id);
            } else {
                expanded_.erase(id);
            }
            // The list takes a row's height from the item and not from the widget, so each toggle
            // must hand over the new size.
            item->setSizeHint(row->sizeHint());
        });
        item->setSizeHint(row->sizeHint());
        list_->setItemWidget(item, row);
    }
    const std::size_t count = logger_.entries().size();
    // A refresh caused by the filter or the search leaves the count alone and so does not jump to
    // the end. The count is noted even with auto-scroll off, so entries that came in meanwhile
    // cause no jump after it is switched on.
    if (count != seenCount_) {
        seenCount_ = count;
        if (autoScroll_ && !shown.empty()) {
            list_->scrollToBottom();
        }
    }
}

std::string LogsPage::exportText() const
{
    std::string text;
    bool first = true;
    for (const auto& entry : filteredEntries()) {
        if (!first) {
            text += '\n';
        }
        first = false;
        // A line reads like "[14:03:07.125] [Warning] disk full". Line feeds inside a message are
        // written as they are, so such an entry takes several lines.
        text += "[" + timeText(entry.timestamp).toStdString() + "] [" + std::string(LogEntry::text(entry.level)) +
                "] " + entry.message;
    }
    return text;
}

// QSaveFile writes to a temporary file and replaces the target only in commit(), so a failure
// before that leaves an existing file as it was. Comparing the written size also catches a short
// write.
bool LogsPage::exportTo(const std::filesystem::path& file, QString* error) const
{
    const std::string text = exportText();
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !out.commit()) {
        // The error text is copied before cancelWriting(), which sets an error of its own.
        if (error) {
            *error = out.errorString();
        }
        out.cancelWriting();
        return false;
    }
    return true;
}

void LogsPage::exportLogs()
{
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto location = chooseLocation_(proposedExportName(now));
    // Cancelling the choice ends the export without a message.
    if (!location) {
        return;
    }
    QString error;
    if (!exportTo(*location, &error)) {
        // Both values go into one arg() call, so a "%2" within the path is not taken for a
        // placeholder.
        presentError_("Export Failed",
                      QString("The log could not be written to %1: %2")
                          .arg(QString::fromStdString(location->string()), error));
    }
}

// Writes the seconds in plain decimal notation with the fewest digits that give the same double,
// whatever the locale. 1700000000.25 stays as it is, while 1700000000 has no point and becomes
// 1700000000.0. If the digits do not fit the buffer, the number is left empty before ".0" is
// added.
QString LogsPage::proposedExportName(double secondsSince1970)
{
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), secondsSince1970, std::chars_format::fixed);
    std::string number(buffer, ec == std::errc() ? end : buffer);
    if (number.find_first_of(".e") == std::string::npos) {
        number += ".0";
    }
    return QString("brimlow-logs-%1.txt").arg(QString::fromStdString(number));
}

// Gives the local time of day without the date, for the rows and the export alike. Fractions of a
// millisecond are cut off, not rounded: 1999 microseconds count as 1 ms.
QString LogsPage::timeText(std::chrono::system_clock::time_point time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toString("HH:mm:ss.zzz");
}

}  // namespace utility::pages
