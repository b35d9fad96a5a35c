/*
 * Drives the whole application with scripted alerts and file pickers in place of real dialogs, so
 * a menu entry can be triggered and its outcome checked straight away. A test sets the answers
 * first, acts through the window or an action, and then reads the recorded alerts, printed lines,
 * files and configuration. Quitting, failed imports and stored ports run as tables of cases.
 * Settings and files live below a test root, which the port and folder tests set up for
 * themselves.
 */
#include "apps/utility/app/tests/app_test_support.h"

#include <QCloseEvent>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace utility::app;
using utility::qt::testing::pumpUntil;

namespace {

class UtilityAppTest : public ::testing::Test, public app_test::AppFixture {
protected:
    void TearDown() override { app.reset(); }

    std::string slurp(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // A configuration that differs from the default one in a visible field.
    std::shared_ptr<brimlow::Configuration> edited() {
        auto configuration = brimlow::Configuration::init();
        // Asking for the settings of a serial that has none adds an entry; the tests recognise
        // this configuration by that entry.
        configuration->settingsForCardSerial("00000000000000aa");
        return configuration;
    }

    std::unique_ptr<UtilityApp> app;
};

// answers holds the button codes the scripted alert returns, 1000 for the first button and 1001
// for the second; alerts is how many alerts must have been shown.
struct QuitCase {
    const char* name;
    bool uploading;
    std::deque<int> answers;
    bool terminates;
    std::size_t alerts;
};

class QuitGuardTest : public UtilityAppTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitGuardTest, AnUploadAsksBeforeQuitting) {
    const auto& c = GetParam();
    app = makeApp();
    app->showMainWindow();
    app->cardManager()->setIsUploadingFirmware(c.uploading);
    alerts->answers = c.answers;
    // Closing the window goes through the same guard as the Quit entry.
    EXPECT_EQ(app->window().close(), c.terminates);
    // Stops here on a wrong count, since front() below needs an alert.
    ASSERT_EQ(alerts->shown.size(), c.alerts);
    if (c.alerts) {
        const auto& alert = alerts->shown.front();
        EXPECT_EQ(alert.style, utility::AlertStyle::Critical);
        EXPECT_EQ(alert.message, "Firmware Upload In Progress");
        EXPECT_EQ(alert.informativeText,
                  "Quitting now may corrupt the firmware on your card. Are you sure you want to quit?");
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Cancel", "Quit Anyway"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, QuitGuardTest, ::testing::Values(
    QuitCase{"noUpload", false, {}, true, 0},
    QuitCase{"cancel", true, {1000}, false, 1},
    QuitCase{"quitAnyway", true, {1001}, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UtilityAppTest, TerminationStopsTheWebServerAndTheCardManager) {
    app = makeApp();
    ASSERT_TRUE(app->httpServer()->running());
    // Before the window was shown there is nothing to stop yet.
    app->willTerminate();
    EXPECT_TRUE(app->httpServer()->running());
    app->showMainWindow();
    // The earlier call returned without marking the application as terminated, so this one still
    // does the work.
    app->willTerminate();
    EXPECT_FALSE(app->httpServer()->running());
    EXPECT_TRUE(app->cardManager()->hasShutDown());
}

TEST_F(UtilityAppTest, ImportThroughTheMenuReplacesTheConfiguration) {
    app = makeApp();
    app->showMainWindow();
    const auto file = root.path() / "good.json";
    ASSERT_TRUE(edited()->save(file));
    openPicker->answer = file;
    app->importAction()->trigger();
    EXPECT_EQ(openPicker->request.allowedExtension, "json");
    EXPECT_EQ(app->configuration()->cardSettings().count("00000000000000aa"), 1u);
    EXPECT_TRUE(alerts->shown.empty());
}

struct BadImport {
    const char* name;
    const char* content;  // nullptr: the file does not exist
};

class BadImportTest : public UtilityAppTest, public ::testing::WithParamInterface<BadImport> {};

TEST_P(BadImportTest, KeepsTheConfigurationInUseAndShowsTheError) {
    app = makeApp();
    app->showMainWindow();
    // The configuration in use must differ from a default one, or a failed import that reset it
    // would go unnoticed.
    app->replaceConfiguration(edited());
    const auto before = app->configuration();
    const auto file = root.path() / "bad.json";
    // An empty string still creates the file, so "empty" tests a file without content and
    // "missing" one that is not there.
    if (GetParam().content) {
        std::ofstream(file) << GetParam().content;
    }
    openPicker->answer = file;
    app->importAction()->trigger();
    // The first check catches a configuration that was replaced, the next one a configuration
    // altered in place.
    EXPECT_EQ(app->configuration(), before);
    EXPECT_EQ(app->configuration()->cardSettings().count("00000000000000aa"), 1u);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, "The configuration could not be imported.");
    EXPECT_NE(alerts->shown[0].informativeText.find("bad.json"), std::string::npos);
    const auto lines = printed();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 matches only at the start of the line.
    EXPECT_EQ(lines.back().rfind("Failed to load configuration from URL: ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, BadImportTest, ::testing::Values(
    BadImport{"missing", nullptr},
    BadImport{"notJson", "this is not json"},
    BadImport{"empty", ""},
    BadImport{"wrongShape", "[1, 2, 3]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UtilityAppTest, CancelledImportChangesNothing) {
    app = makeApp();
    app->showMainWindow();
    const auto before = app->configuration();
    // An unset answer stands for a cancelled picker.
    openPicker->answer.reset();
    app->importAction()->trigger();
    EXPECT_EQ(openPicker->opened, 1);
    EXPECT_EQ(app->configuration(), before);
    EXPECT_TRUE(alerts->shown.empty());
}

TEST_F(UtilityAppTest, ExportThroughTheMenuWritesTheDocumentThatImportsBack) {
    app = makeApp();
    app->showMainWindow();
    app->replaceConfiguration(edited());
    const auto file = root.path() / "out.json";
    savePicker->answer = file;
    app->exportAction()->trigger();
    EXPECT_EQ(savePicker->request.suggestedName, "Configuration.json");
    EXPECT_TRUE(alerts->shown.empty());
    // A fresh configuration has no such card entry, so finding it after the load proves that it
    // came from the file.
    auto back = brimlow::Configuration::init();
    ASSERT_TRUE(back->load(slurp(file)));
    EXPECT_EQ(back->cardSettings().count("00000000000000aa"), 1u);
}

TEST_F(UtilityAppTest, ExportThatCannotBeWrittenIsReported) {
    app = makeApp();
    app->showMainWindow();
    // A plain file where the folder should be: nothing can be written there.
    std::ofstream(root.path() / "not-a-folder") << "x";
    // A path through a plain file fails even for a user whom folder permissions would not stop.
    savePicker->answer = root.path() / "not-a-folder" / "out.json";
    app->exportAction()->trigger();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, "The configuration could not be exported.");
    EXPECT_NE(alerts->shown[0].informativeText.find("out.json"), std::string::npos);
    EXPECT_EQ(slurp(root.path() / "not-a-folder"), "x");
}

TEST_F(UtilityAppTest, StatusLineReadsDisconnectedWithoutADaemon) {
    app = makeApp();
    EXPECT_EQ(app->daemonStatusText(), "Status: Disconnected");
    EXPECT_FALSE(app->daemonStatusAction()->isEnabled());
}

struct PortCase {
    const char* name;
    const char* stored;  // nullptr: unset
    std::uint16_t expected;
};

class PortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortTest, StoredPortOrTheDefault) {
    // The settings file lies below this root, so the root has to be in place before a value is
    // stored or read.
    test::TempRoot root;
    utility::qt::testing::testApplication();
    if (GetParam().stored) {
        UserDefaults::set(kHTTPServerPortKey, GetParam().stored);
    }
    std::string problem;
    EXPECT_EQ(UserDefaults::httpServerPort(&problem), GetParam().expected);
    // A problem is expected only when a stored value was refused. "8080" is taken and "unset" has
    // nothing to refuse, so both leave it empty; "-1" falls back to 8091 and must explain itself.
    EXPECT_EQ(problem.empty(), GetParam().expected != 8091 || !GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Values, PortTest, ::testing::Values(
    PortCase{"unset", nullptr, 8091},
    PortCase{"stored", "8080", 8080},
    PortCase{"tooLarge", "65536", 8091},
    PortCase{"negative", "-1", 8091},
    PortCase{"notANumber", "http", 8091}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UserDefaultsTest, FolderDefaultsBelowTheRootAndTakesTheStoredValue) {
    test::TempRoot root;
    utility::qt::testing::testApplication();
    EXPECT_EQ(UserDefaults::httpServerFolder(), root.path() / "Library/WebServer/Documents/");
    // A stored folder is used as it stands and is not moved below the root.
    UserDefaults::set(kHTTPServerFolderKey, "/srv/www");
    EXPECT_EQ(UserDefaults::httpServerFolder(), std::filesystem::path("/srv/www"));
    // The file sits in Library/Preferences below the root, so three steps up lead back to the
    // root.
    EXPECT_EQ(UserDefaults::file().parent_path().parent_path().parent_path(), root.path());
}

}  // namespace
