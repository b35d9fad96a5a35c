/*
 * Drives a LogsPage through its child widgets, found by object name, and checks filtering, export,
 * clearing, row expansion and auto scroll. The entries live in the process-wide
 * LoggerManager::shared(), so the fixture refills it with four known ones before each test.
 * Instead of real dialogs the page gets two callbacks, which record the proposed file name and the
 * error messages for the test to inspect. A test changes the log or operates a widget, lets
 * settle() run the posted redraws, and then reads the page, the logger or the exported file.
 */
#include "apps/utility/config_pages/logs_page.h"
#include "page_test_support.h"
#include "tests/support/temp_root.h"

#include <QComboBox>
#include <QDateTime>
#include <QListWidget>
#include <QScrollBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace utility::pages::test {
namespace {

using Level = LogEntry::LogLevel;

// Binary mode keeps line ends as they are on disk, so the export can be compared byte for byte. A
// file that can't be opened reads as an empty string.
std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LogsPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The logger outlives each test, so entries of an earlier one must go first. The four
        // messages overlap on purpose: "card" occurs in two of them in different case, "failed" in
        // two of different level.
        logger().clear();
        logger().log("Card found: 1", Level::info);
        logger().log("scan failed", Level::warning);
        logger().log("CARD read failed", Level::error);
        logger().log("timer started", Level::debug);
    }
    static LoggerManager& logger() { return LoggerManager::shared(); }
    static std::vector<std::string> messages(const std::vector<LogEntry>& entries)
    {
        std::vector<std::string> out;
        for (const auto& e : entries) {
            out.push_back(e.message);
        }
        return out;
    }
    // The callbacks capture the fixture and read saveLocation only when an export runs, so a test
    // may set it after making the page. The page must be gone before the fixture is.
    std::unique_ptr<LogsPage> makePage()
    {
        auto page = std::make_unique<LogsPage>(
            logger(),
            [this](const QString& proposed) {
                proposedNames.push_back(proposed);
                return saveLocation;
            },
            [this](const QString&, const QString& message) { errors.push_back(message); });
        showPage(*page);
        return page;
    }

    ::test::TempRoot root;
    // What the save callback answers: a path to write to, or nullopt for a cancelled choice.
    std::optional<std::filesystem::path> saveLocation;
    std::vector<QString> proposedNames;
    std::vector<QString> errors;
};

// One page serves all cases, so each round sets both the level and the search text. With error and
// "card", two messages contain the word but only "CARD read failed" has the level. The last case
// shows that the search looks at messages, not at level names.
TEST_F(LogsPageTest, FilterAndSearchApplyTogether)
{
    struct Case {
        std::optional<Level> level;
        const char* search;
        std::vector<std::string> shown;
    } cases[] = {
        {std::nullopt, "", {"Card found: 1", "scan failed", "CARD read failed", "timer started"}},
        {Level::warning, "", {"scan failed"}},
        {std::nullopt, "card", {"Card found: 1", "CARD read failed"}},
        {Level::error, "card", {"CARD read failed"}},
        {Level::info, "failed", {}},
        {std::nullopt, "Info", {}},
    };
    auto page = makePage();
    auto* list = child<QListWidget>(*page, "logList");
    for (const auto& c : cases) {
        page->setFilterLevel(c.level);
        // The text is typed without Return, so the search has to follow the typing itself.
        typeInto(child<QLineEdit>(*page, "searchField"), c.search, false);
        EXPECT_EQ(messages(page->filteredEntries()), c.shown) << c.search;
        EXPECT_EQ(list->count(), static_cast<int>(c.shown.size())) << c.search;
    }
    auto* picker = child<QComboBox>(*page, "filterPicker");
    EXPECT_EQ(picker->itemText(0), "All Levels");
    EXPECT_EQ(picker->itemText(3), "Warning");
}

TEST_F(LogsPageTest, ExportWritesTheShownLinesWithoutTrailingLineFeed)
{
    auto page = makePage();
    page->setFilterLevel(std::nullopt);
    // "ed" hides only "Card found: 1"; the other three messages contain it in "failed" or
    // "started".
    typeInto(child<QLineEdit>(*page, "searchField"), "ed", false);
    saveLocation = root.path() / "export.txt";
    {
        // The target already holds text, so an export that appended to it would fail the
        // comparison. The inner block closes the stream before the page writes the file.
        std::ofstream old(*saveLocation);
        old << "old content that is longer than the export will be, to show a whole replacement\n";
    }
    child<QToolButton>(*page, "exportButton")->click();
    settle();
    ASSERT_EQ(proposedNames.size(), 1u);
    const std::string text = readFile(*saveLocation);
    const std::vector<std::pair<Level, std::string>> expected = {
        {Level::warning, "scan failed"}, {Level::error, "CARD read failed"}, {Level::debug, "timer started"}};
    std::string wanted;
    const auto& entries = logger().entries();
    // `e` is not reset between rounds: the expected messages stand in log order, so one forward
    // walk finds them all. The first round steps over "Card found: 1" and stops at index 1. Each
    // expected message must be in the log.
    for (std::size_t i = 0, e = 0; i < expected.size(); ++i) {
        while (entries[e].message != expected[i].second) {
            ++e;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            entries[e].timestamp.time_since_epoch()).count();
        const std::string time = QDateTime::fromMSecsSinceEpoch(ms).time().toString("HH:mm:ss.zzz").toStdString();
        ASSERT_EQ(time.size(), 12u);
        // The line feed goes before every line but the first, which leaves none at the end of the
        // text.
        wanted += (i ? "\n[" : "[") + time + "] [" + std::string(i == 0 ? "Warning" : i == 1 ? "Error" : "Debug") +
                  "] " + expected[i].second;
    }
    EXPECT_EQ(text, wanted);
    EXPECT_TRUE(errors.empty());
}

TEST_F(LogsPageTest, CancelledExportWritesNothingAndAFailedOneIsReported)
{
    auto page = makePage();
    auto filesUnderRoot = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
            ++n;
        }
        return n;
    };
    const std::size_t before = filesUnderRoot();
    saveLocation.reset();
    child<QToolButton>(*page, "exportButton")->click();
    settle();
    EXPECT_EQ(proposedNames.size(), 1u);
    EXPECT_EQ(filesUnderRoot(), before);

    // The parent folder does not exist, so the file can't be created.
    saveLocation = root.path() / "no-such-folder" / "export.txt";
    child<QToolButton>(*page, "exportButton")->click();
    settle();
    // The count covers both exports, so it also proves that the cancelled one reported no error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].contains("no-such-folder"));
    EXPECT_FALSE(std::filesystem::exists(*saveLocation));
}

// A whole number of seconds keeps its ".0". The fraction .25 is exact in binary, so the expected
// name does not depend on rounding.
TEST_F(LogsPageTest, ProposedNameIsSecondsSince1970AsADecimal)
{
    EXPECT_EQ(LogsPage::proposedExportName(1700000000.0), "brimlow-logs-1700000000.0.txt");
    EXPECT_EQ(LogsPage::proposedExportName(1700000000.25), "brimlow-logs-1700000000.25.txt");
}

TEST_F(LogsPageTest, ClearEmptiesTheLogAndTheList)
{
    auto page = makePage();
    child<QToolButton>(*page, "clearButton")->click();
    settle();
    EXPECT_TRUE(logger().entries().empty());
    EXPECT_EQ(child<QListWidget>(*page, "logList")->count(), 0);
}

// Pins the limit: 100 characters get no button, 101 do.
TEST_F(LogsPageTest, LongMessagesGetAnExpandButtonThatTogglesTheRow)
{
    logger().clear();
    logger().log(std::string(100, 'x'), Level::info);
    logger().log(std::string(101, 'y'), Level::info);
    auto page = makePage();
    auto* list = child<QListWidget>(*page, "logList");
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->itemWidget(list->item(0))->findChild<QToolButton*>("expandButton"), nullptr);
    auto* chevron = list->itemWidget(list->item(1))->findChild<QToolButton*>("expandButton");
    ASSERT_NE(chevron, nullptr);
    EXPECT_EQ(chevron->accessibleName(), "chevron.down");
    const int closedHeight = list->item(1)->sizeHint().height();
    chevron->click();
    EXPECT_EQ(chevron->accessibleName(), "chevron.up");
    EXPECT_GE(list->item(1)->sizeHint().height(), closedHeight);
    logger().log("later entry", Level::info);
    settle();
    // The button is looked up again because the redraw may have replaced the row's widgets, and
    // settle() carries out deferred deletes.
    chevron = list->itemWidget(list->item(1))->findChild<QToolButton*>("expandButton");
    EXPECT_EQ(chevron->accessibleName(), "chevron.up") << "a new entry keeps the row open";
    // Clicks near the corner of the row, not on the button, to show that the row toggles too.
    QTest::mouseClick(list->itemWidget(list->item(1)), Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(chevron->accessibleName(), "chevron.down");
}

TEST_F(LogsPageTest, NewEntriesScrollToTheBottomOnlyWithAutoScroll)
{
    auto page = makePage();
    auto* bar = child<QListWidget>(*page, "logList")->verticalScrollBar();
    for (int i = 0; i < 200; ++i) {
        logger().log("entry " + std::to_string(i), Level::info);
    }
    settle();
    // Without an overflowing list both scroll checks would hold trivially, as 0 would be top and
    // bottom at once.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    // Auto scroll is on in a new page, so this click turns it off.
    child<QToolButton>(*page, "autoScrollToggle")->click();
    bar->setValue(0);
    logger().log("one more", Level::info);
    settle();
    EXPECT_EQ(bar->value(), 0);
}

}  // namespace
}  // namespace utility::pages::test
