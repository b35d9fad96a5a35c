/*
 * Starts the application shell without a daemon, feeds cards, settings and errors into its models,
 * and checks what the main window shows for them. Test bodies act through the card model, the
 * route selection or simulated clicks and keys, then read labels, buttons and sidebar items back
 * by object name. Model changes may reach the widgets later through the event loop, so a test
 * pumps events until the expected state appears before it reads further. The web server tests at
 * the end build their application themselves, because the port has to be configured before it
 * starts.
 */
#include "apps/utility/app/overview_page.h"
#include "apps/utility/app/tests/app_test_support.h"
#include "platform/base/unique_fd.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

using namespace utility::app;
using app_test::makeCard;
using utility::qt::testing::pumpUntil;

namespace {

// AppFixture is a base class, so the main thread object and the scripted alerts exist before the
// application is built and outlive it.
class MainWindowTest : public ::testing::Test, public app_test::AppFixture {
protected:
    void SetUp() override {
        // The window is really shown, because isVisible() on a child widget is true only while its
        // ancestors are visible too.
        app = makeApp();
        app->showMainWindow();
    }
    // Destroys the application while the main thread registered by AppFixture is still in place;
    // the base destructor unregisters it afterwards.
    void TearDown() override { app.reset(); }

    MainWindow& window() { return app->window(); }

    // Replaces the whole card list rather than adding to it, so a card left out of the argument
    // counts as removed. One round of event processing follows; tests that depend on a later
    // redraw still wait with pumpUntil.
    void putCards(std::vector<utility::BrimlowCardPtr> cards) {
        app->cardManager()->globalSettings().setCards(std::move(cards));
        QApplication::processEvents();
    }

    // The sidebar's entries as "depth:title:id", in order.
    std::vector<std::string> sidebarRows() {
        std::vector<std::string> rows;
        // The iterator visits a parent before its children, so a card's row comes directly before
        // its Inputs and Outputs rows.
        for (QTreeWidgetItemIterator it(window().sidebar()); *it; ++it) {
            int depth = 0;
            // Depth is the number of ancestors: a fixed entry has none and gives 0, a card under
            // Cards gives 1, and its Inputs entry gives 2.
            for (auto* p = (*it)->parent(); p; p = p->parent()) {
                ++depth;
            }
            rows.push_back(std::to_string(depth) + ":" + (*it)->text(0).toStdString() + ":" +
                           (*it)->data(0, Qt::AccessibleDescriptionRole).toString().toStdString());
        }
        return rows;
    }

    // Returns the text of a placeholder page, which is a bare QLabel. Any other kind of page gives
    // an empty string, so comparing with a placeholder's text fails when a real page is up.
    QString pageText() {
        auto* label = qobject_cast<QLabel*>(window().page());
        return label ? label->text() : QString();
    }

    std::unique_ptr<UtilityApp> app;
};

TEST_F(MainWindowTest, SidebarListsFixedEntriesThenCardsInIdOrderWithTheirStreams) {
    EXPECT_EQ(sidebarRows(), (std::vector<std::string>{"0:Overview:overview", "0:Logs:logs", "0:Cards:cards"}));
    // The cards go in with id 2 first, so the order found below comes from sorting by id and not
    // from the order of insertion.
    putCards({makeCard(2, "00000000000000bb"), makeCard(1, "00000000000000aa")});
    // Three fixed entries plus three rows for each of two cards make 9.
    ASSERT_TRUE(pumpUntil([&] { return sidebarRows().size() == 9; }));
    const auto rows = sidebarRows();
    // Joins the depth prefix "1:" to the part from the last colon on, which gives
    // "1::card-00000000000000aa". The title between them is the card's own name and is left out of
    // the comparison.
    EXPECT_EQ(rows[3].substr(0, 2) + rows[3].substr(rows[3].rfind(':')), "1::card-00000000000000aa");
    EXPECT_EQ(rows[4], "2:Inputs:card-00000000000000aa-inputs");
    EXPECT_EQ(rows[5], "2:Outputs:card-00000000000000aa-outputs");
    EXPECT_EQ(rows[6].substr(rows[6].rfind(':')), ":card-00000000000000bb");
    // A card that goes away takes its three entries with it.
    putCards({makeCard(2, "00000000000000bb")});
    ASSERT_TRUE(pumpUntil([&] { return sidebarRows().size() == 6; }));
}

TEST_F(MainWindowTest, CardRowShowsTheWarningBadgeOnlyWhenTheCardWarns) {
    auto card = makeCard(1, "00000000000000aa");
    putCards({card});
    // Looks the row up at each call, so no item pointer is held across a sidebar update. Top-level
    // item 2 is the Cards entry, after Overview and Logs.
    auto cardRow = [&] { return window().sidebar()->topLevelItem(2)->child(0); };
    ASSERT_TRUE(pumpUntil([&] { return window().sidebar()->topLevelItem(2)->childCount() == 1; }));
    EXPECT_TRUE(cardRow()->icon(1).isNull());
    card->setHasWarning(true);
    ASSERT_TRUE(pumpUntil([&] { return !cardRow()->icon(1).isNull(); }));
    EXPECT_EQ(cardRow()->toolTip(1), "Warning");
}

struct RouteCase {
    const char* name;
    Route route;
    bool cardPresent;
    const char* title;      // nullptr: the card's name with the suffix
    const char* suffix;
    const char* pageText;   // text of the placeholder page, nullptr for a real page
    bool applyBar;
};

// MainWindowTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RouteTest : public MainWindowTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, TitlePageAndApplyBarFollowTheRoute) {
    const auto& c = GetParam();
    // The card is made even when the case keeps it out of the model, because the expected title
    // may need its name.
    auto card = makeCard(1, "00000000000000aa");
    if (c.cardPresent) {
        putCards({card});
    }
    window().select(c.route);
    QApplication::processEvents();
    // For the "inputs" case title is null, so the expected text is the card's name followed by "
    // Inputs"; the "inputsMissing" case expects the fixed title "Inputs".
    const QString expectedTitle = c.title ? QString(c.title) : QString::fromStdString(card->name()) + c.suffix;
    EXPECT_EQ(window().titleLabel()->text(), expectedTitle);
    EXPECT_EQ(window().titleFor(c.route), expectedTitle);
    if (c.pageText) {
        EXPECT_EQ(pageText(), c.pageText);
    }
    EXPECT_EQ(window().applyBar()->isVisible(), c.applyBar);
    if (c.applyBar) {
        EXPECT_EQ(window().applyBar()->height(), 38);
    }
}

// The apply bar belongs to the NMOS, inputs and outputs routes and stays up even over their
// placeholders. "inputsMissing" lists a card with a different serial, which shows that the page is
// looked up by serial and does not fall back on whichever card is there. The last argument turns
// the case name into the test name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Routes, RouteTest, ::testing::Values(
    RouteCase{"overview", Route::overview(), false, "Overview", "", nullptr, false},
    RouteCase{"logs", Route::logs(), false, "Logs", "", nullptr, false},
    RouteCase{"nmosWithoutManager", Route::nmos(), false, "NMOS", "", "NMOS is disabled", true},
    RouteCase{"cardMissing", Route::card("00000000000000ff"), false, "Card", "", nullptr, false},
    RouteCase{"card", Route::card("00000000000000aa"), true, nullptr, "", nullptr, false},
    RouteCase{"inputsMissing", Route::cardInputs("00000000000000ff"), true, "Inputs", "", "Card not found", true},
    RouteCase{"inputs", Route::cardInputs("00000000000000aa"), true, nullptr, " Inputs", nullptr, true},
    RouteCase{"outputsMissing", Route::cardOutputs("00000000000000ff"), false, "Outputs", "", "Card not found", true},
    RouteCase{"outputs", Route::cardOutputs("00000000000000aa"), true, nullptr, " Outputs", nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A window given an NMOS manager shows the settings page on the NMOS route;
// the application itself never has one (the route table above).
TEST_F(MainWindowTest, NmosRouteShowsTheSettingsPageOnlyWithAManager) {
    window().select(Route::nmos());
    QApplication::processEvents();
    EXPECT_EQ(pageText(), "NMOS is disabled");
    // Setting or clearing the manager while the NMOS route is selected swaps the page in place,
    // with no new select() call.
    window().setNmosManager(std::make_shared<NMOSManager>());
    QApplication::processEvents();
    EXPECT_EQ(window().page()->objectName(), "page");
    EXPECT_NE(window().page()->findChild<QCheckBox*>("registrySwitch"), nullptr);
    EXPECT_TRUE(window().applyBar()->isVisible());
    window().setNmosManager(nullptr);
    QApplication::processEvents();
    EXPECT_EQ(pageText(), "NMOS is disabled");
}

// One Apply: the bar under a page commits that page's working copy into the
// configuration; the pages carry no Apply of their own.
struct ApplyCase {
    const char* name;
    Route route;
    const char* field;       // a line edit of the page
    const char* typed;
    // Reads the value behind the field out of a configuration, so one test body can check pages
    // that store into different settings.
    std::function<std::string(brimlow::Configuration&)> stored;
    const char* expected;
    // Makes GoogleTest print the case by name instead of dumping the bytes of the struct.
    friend void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }
};

class ApplyBarTest : public MainWindowTest, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(ApplyBarTest, ApplyCommitsThePageCopyAndLeavingThePageKeepsIt) {
    const auto& c = GetParam();
    // The NMOS case needs a manager, since its route otherwise shows a placeholder without the
    // registryPort field.
    window().setNmosManager(std::make_shared<NMOSManager>());
    app->configuration()->nmosSettings()->setEnableRegistry(true);
    app->configuration()->nmosSettings()->setAutoRegistryDiscovery(false);
    putCards({makeCard(1, "00000000000000aa")});
    // This application has no daemon: Apply saves nothing, says so and
    // leaves the edit on the page; with a daemon that can take it (stood in
    // for by canApply) Apply commits the page.
    const auto noDaemon = window().canApply;
    // The refused Apply runs first, with the window's own canApply; the two later steps replace
    // that with one that agrees.
    enum class Step { applyWithoutDaemon, apply, leave };
    for (Step step : {Step::applyWithoutDaemon, Step::apply, Step::leave}) {
        const bool leaveInstead = step == Step::leave;
        SCOPED_TRACE(leaveInstead ? "leaving the page" : step == Step::apply ? "Apply" : "Apply without daemon");
        window().canApply = step == Step::applyWithoutDaemon ? noDaemon : [] { return true; };
        // The alert list belongs to the fixture and would carry the refusal of the first step into
        // the later ones, which expect it to be empty.
        alerts->shown.clear();
        // Each step starts from a fresh configuration, so a value committed by the step before
        // cannot pass for a commit of this one. The registry switches are set again because they
        // belonged to the configuration just replaced.
        app->replaceConfiguration(brimlow::Configuration::init());
        app->configuration()->nmosSettings()->setEnableRegistry(true);
        app->configuration()->nmosSettings()->setAutoRegistryDiscovery(false);
        // The previous step may have ended on c.route, so passing through the overview makes the
        // next select() a real change of route.
        window().select(Route::overview());
        window().select(c.route);
        QApplication::processEvents();
        EXPECT_EQ(window().page()->findChild<QPushButton*>("pageApplyButton"), nullptr);
        auto* field = window().page()->findChild<QLineEdit*>(c.field);
        ASSERT_NE(field, nullptr);
        // Keyboard focus takes effect only in the active window, and the test relies on the field
        // holding focus when Apply is clicked or the page is left.
        QApplication::setActiveWindow(&window());
        window().activateWindow();
        const std::string before = c.stored(*app->configuration());
        field->setFocus();
        // With the old text selected, the typed text replaces it instead of being added to it.
        field->selectAll();
        QTest::keyClicks(field, c.typed);
        // The text is still in the focused field: Apply or leaving hands it over.
        EXPECT_EQ(c.stored(*app->configuration()), before);
        if (leaveInstead) {
            window().select(Route::logs());
        } else {
            window().findChild<QPushButton*>("applyButton")->click();
        }
        QApplication::processEvents();
        if (step == Step::applyWithoutDaemon) {
            EXPECT_EQ(c.stored(*app->configuration()), before);
            // Stops here unless exactly one alert was shown, since the next lines index the first
            // entry.
            ASSERT_EQ(alerts->shown.size(), 1u);
            EXPECT_EQ(alerts->shown[0].message, "Configuration Not Saved");
            EXPECT_EQ(alerts->shown[0].buttons, std::vector<std::string>{"OK"});
            // The page may have redrawn its fields from its copy.
            auto* shown = window().page()->findChild<QLineEdit*>(c.field);
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(shown->text().toStdString(), c.typed);
            auto* cancel = window().page()->findChild<QPushButton*>("pageCancelButton");
            ASSERT_NE(cancel, nullptr);
            EXPECT_TRUE(cancel->isEnabled()) << "Cancel greyed as if the edit were saved";
            continue;
        }
        EXPECT_TRUE(alerts->shown.empty());
        // Apply and leaving the page share this expectation: both commit the typed value to the
        // configuration.
        EXPECT_EQ(c.stored(*app->configuration()), c.expected);
    }
}

// Each case types a value and expects the same digits back from the configuration: 50400 in
// port_0_1 must come back as the video primary port of the card's default output port settings.
INSTANTIATE_TEST_SUITE_P(Pages, ApplyBarTest, ::testing::Values(
    ApplyCase{"outputsPort", Route::cardOutputs("00000000000000aa"), "port_0_1", "50400",
              [](brimlow::Configuration& c) {
                  return std::to_string(c.settingsForCardSerial("00000000000000aa")->cardOutputSettings()
                                            ->defaultPortSettings()->video()->primaryPort());
              }, "50400"},
    ApplyCase{"inputsCount", Route::cardInputs("00000000000000aa"), "streamCountField", "3",
              [](brimlow::Configuration& c) {
                  return std::to_string(c.settingsForCardSerial("00000000000000aa")->cardInputSettings()
                                            ->numberOfStreams());
              }, "3"},
    ApplyCase{"nmosRegistryPort", Route::nmos(), "registryPort", "3211",
              [](brimlow::Configuration& c) {
                  return std::to_string(c.nmosSettings()->manualRegistry()->portNumber());
              }, "3211"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, ChoosingASidebarEntrySelectsItsRouteAndPluggedFactoriesBuildThePage) {
    putCards({makeCard(1, "00000000000000aa")});
    ASSERT_TRUE(pumpUntil([&] { return window().sidebar()->topLevelItem(2)->childCount() == 1; }));
    std::vector<std::string> built;
    // The factory records the serial it is asked for, so the test can count how often the page is
    // built. It returns a QLabel so that pageText() can read it.
    window().setPageFactory(Route::Kind::cardOutputs, [&](const Route& r, const PageContext& context) -> QWidget* {
        built.push_back(r.serial);
        EXPECT_NE(context.configuration(), nullptr);
        return new QLabel("outputs page");
    });
    // Goes from Cards to its first card and then to that card's second child, Outputs; child 0
    // would be Inputs.
    auto* outputs = window().sidebar()->topLevelItem(2)->child(0)->child(1);
    window().sidebar()->setCurrentItem(outputs);
    // No events are pumped after setCurrentItem(), so the selection and the page must change
    // within that call.
    EXPECT_EQ(window().selection(), Route::cardOutputs("00000000000000aa"));
    EXPECT_EQ(built, (std::vector<std::string>{"00000000000000aa"}));
    EXPECT_EQ(pageText(), "outputs page");
    // A replaced configuration rebuilds the page, so it never keeps the old one.
    app->replaceConfiguration(brimlow::Configuration::init());
    // One build came from choosing the entry and the second from replacing the configuration,
    // which must also happen before the call returns.
    EXPECT_EQ(built.size(), 2u);

    window().sidebar()->setCurrentItem(window().sidebar()->topLevelItem(1));
    EXPECT_EQ(window().selection(), Route::logs());
}

TEST_F(MainWindowTest, OverviewGoButtonOpensThatCardAndTheTableFollowsTheModel) {
    auto a = makeCard(1, "00000000000000aa", true, utility::PTPStatus::adjust);
    auto b = makeCard(2, "00000000000000bb");
    auto c = makeCard(3, "00000000000000cc");
    putCards({c, a, b});
    auto page = [&] { return window().page(); };
    // Dividers stand between cards, so three cards give two. Waiting for them ensures the page has
    // been redrawn with the full list.
    ASSERT_TRUE(pumpUntil([&] { return page()->findChildren<QFrame*>("cardDivider").size() == 2; }));
    // Only card a was made with a fan, so one label has the name with F and the other two cards
    // share the plain name.
    EXPECT_NE(page()->findChild<QLabel*>("Brimlow_zirtalF_300"), nullptr);
    EXPECT_EQ(page()->findChildren<QLabel*>("Brimlow_zirtal_300").size(), 2);
    auto* ptp = page()->findChild<QWidget*>("card:00000000000000aa")->findChild<QLabel*>("ptpText");
    ASSERT_NE(ptp, nullptr);
    EXPECT_EQ(ptp->text(), "ADUJST");

    // Changes a card already in the list without calling setCards(), so the page has to follow the
    // card's own PTP status.
    b->ptpStatus()->setStatus(utility::PTPStatus::holdover);
    ASSERT_TRUE(pumpUntil([&] {
        auto* entry = page()->findChild<QWidget*>("card:00000000000000bb");
        return entry && entry->findChild<QLabel*>("ptpText")->text() == "HOLDOVER";
    }));

    auto* go = page()->findChild<QToolButton*>("open:00000000000000bb");
    ASSERT_NE(go, nullptr);
    go->click();
    EXPECT_EQ(window().selection(), Route::card("00000000000000bb"));
}

TEST_F(MainWindowTest, OverviewShowsTheScanErrorWhenNoCardIsListed) {
    app->cardManager()->setLastScanError(std::string("device busy"));
    ASSERT_TRUE(pumpUntil([&] { return window().page()->findChild<QLabel*>("scanErrorText") != nullptr; }));
    EXPECT_EQ(window().page()->findChild<QLabel*>("scanErrorText")->text(),
              "The ZIR library failed to scan for cards (but will try again to scan): device busy.");
    // The scan error is not cleared here; listing a card is enough to take its text off the page.
    putCards({makeCard(1, "00000000000000aa")});
    ASSERT_TRUE(pumpUntil([&] { return window().page()->findChild<QLabel*>("scanErrorText") == nullptr; }));
}

TEST_F(MainWindowTest, DriverRowIsRedWhenTheDriverExtensionIsNotActive) {
    // The reported driver version decides both the status text and the dot; setting "1.2" later
    // turns the dot green.
    app->cardManager()->globalSettings().setZirDriverKitPCIVersion("");
    ASSERT_TRUE(pumpUntil([&] {
        auto* status = window().page()->findChild<QLabel*>("status:ZIR DriverKit");
        return status && status->text() == "Not installed";
    }));
    // The colour is checked by name through the label's "dot" property, so the test does not
    // depend on rendered pixels.
    EXPECT_EQ(window().page()->findChild<QLabel*>("dot:ZIR DriverKit")->property("dot").toString(), "red");
    app->cardManager()->globalSettings().setZirDriverKitPCIVersion("1.2");
    ASSERT_TRUE(pumpUntil([&] {
        auto* dot = window().page()->findChild<QLabel*>("dot:ZIR DriverKit");
        return dot && dot->property("dot").toString() == "green";
    }));
}

}  // namespace

namespace {

// Leaves out MainWindowTest, whose SetUp would start the application before a test could choose
// the port.
class WebServerProblemTest : public ::testing::Test, public app_test::AppFixture {};

TEST_F(WebServerProblemTest, APortThatIsTakenIsShownInTheWindowAndTheLog) {
    // Another program holds the configured port.
    platform::base::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(holder.valid());
    // The port stays zero, which lets the system pick a free one at bind(); getsockname() then
    // reports which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    // Overrides the "0" stored by the AppFixture constructor, and has to happen before makeApp()
    // for the web server to try the taken port. The holder is declared before the application, so
    // it keeps the port until the application is gone.
    UserDefaults::set(kHTTPServerPortKey, QString::fromStdString(port));

    auto app = makeApp();
    app->showMainWindow();
    QLabel* problem = app->window().problemLabel();
    ASSERT_NE(problem, nullptr) << "nothing in the window says the web server is missing";
    EXPECT_TRUE(problem->isVisible());
    EXPECT_NE(problem->text().toStdString().find("could not listen on port " + port), std::string::npos)
        << problem->text().toStdString();
    bool logged = false;
    // The log is shared by the whole process and may hold entries of other tests, so the search
    // asks for an error that names this very port.
    for (const auto& entry : utility::LoggerManager::shared().entries()) {
        logged |= entry.level == utility::LogEntry::LogLevel::error &&
                  entry.message.find("could not listen on port " + port) != std::string::npos;
    }
    EXPECT_TRUE(logged) << "the in-app log does not say it";
}

TEST_F(WebServerProblemTest, AServerThatListensShowsNoProblem) {
    // The port is still the "0" set by the fixture, so the server gets a free one and the window
    // has no problem label at all.
    auto app = makeApp();
    app->showMainWindow();
    EXPECT_EQ(app->window().problemLabel(), nullptr);
}

}  // namespace
