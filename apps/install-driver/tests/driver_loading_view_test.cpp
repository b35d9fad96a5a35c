// The driver installer's window, offscreen, pressed like a user would,
// over the real activation backend: each press starts, replaces or stops
// the driver host program under the test's own root, and the window shows
// the sentence of the state the request ends in.

#include "apps/install-driver/driver_loading_view.h"

#include "platform/log/log.h"
#include "tests/support/driver_host.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using namespace zir;
using platform::service::Status;

constexpr const char* kIdentifier = "com.brimlow.zir.driver.pci";
// The test bodies match a step's expected text against these constants to choose the follow-up
// check on the socket, so a step written with its own literal that differs by one character would
// skip that check.
const std::string kActivated = "Driver has been activated and is ready to use.";
const std::string kDeactivated = "Driver has been deactivated.";
const std::string kError = "Driver has experienced an error during.\nPlease check the logs to find the error.";

// Builds the one QApplication of the process on first use and leaves it undeleted, so every test
// shares it. QApplication keeps references to argc and argv, which is why they are static as well.
QApplication& application()
{
    // Set only when unset, so a platform chosen in the environment still wins. It has to happen
    // before the QApplication is constructed, because the platform plugin is picked there.
    if (!std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    static int argc = 1;
    static char name[] = "install_driver_view_tests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// Probes the driver by connecting to its socket and closing at once. Each call opens its own
// descriptor, so it can be polled, both for the driver coming up and, negated, for it going away.
bool driverAnswers()
{
    const std::string path = test::serviceSocketPath().string();
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying one byte less than the array leaves the terminating zero from the initializer in
    // place.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// One step of a scenario: what the user (or the packager) does, then the
// text the window settles on.
enum class Do { install, uninstall, uninstallThenInstall, uninstallTwice, ship11, removeDriver };

struct Step {
    Do action;
    std::string settlesOn;  // empty: no wait (the step changes only the bundle)
};

// One parameterized case: steps run in order against a fresh fixture, then the status is compared.
// finalVersion is read only when finalStatus is Enabled. PrintTo makes gtest report a failing case
// by its name.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    Status finalStatus;
    std::string finalVersion;  // recorded version of a registered driver
    friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

// Owns one window with its model, queue and bundle directory. The model is created and released on
// queue_, while the view is created, pressed and destroyed on the test's thread.
class DriverLoadingWindow : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override
    {
        application();
        // gtest still calls TearDown after a skip in SetUp, so TearDown has to cope with view_ and
        // model_ being null.
        if (!test::driverHostBuilt()) {
            GTEST_SKIP() << "the driver host program is not built";
        }
        describe("1.0");
        queue_.sync([&] {
            model_ = DriverLoadingViewModel::create(
                queue_, {root_.fixed("/bundle"), platform::service::Backend::Supervisor});
        });
        view_ = std::make_unique<DriverLoadingView>(model_, queue_);
        view_->show();
    }
    void TearDown() override
    {
        // The window goes first, while its model still exists. The service is then unregistered so
        // that no driver host outlives the test; the error text is dropped because many scenarios
        // end with nothing registered.
        view_.reset();
        std::string ignored;
        extension().unregisterService(&ignored);
        queue_.sync([&] { model_.reset(); });
    }

    // Writes the bundle's driver description. The path is the same for each version, so shipping
    // 1.1 after 1.0 changes only the version string in the bundle and leaves a running driver
    // alone.
    void describe(const std::string& version)
    {
        root_.write(std::string("/bundle/SystemExtensions/") + kIdentifier,
                    std::string(R"({"Label": ")") + kIdentifier + R"(", "Program": ")" +
                        test::driverHostPath().string() +
                        R"(", "ProgramArguments": ["--simulate", "1"], "KeepAlive": true,)" +
                        R"( "CFBundleShortVersionString": ")" + version + R"("})");
    }
    // Makes a new handle on each call, with the bundle and backend given to the model, so the test
    // judges the service's state without asking the model.
    platform::service::AppService extension() const
    {
        return platform::service::AppService::systemExtension(kIdentifier, root_.fixed("/bundle"),
                                                              platform::service::Backend::Supervisor);
    }
    std::string shown() const { return view_->stateLabel()->text().toStdString(); }
    bool showsEventually(const std::string& text)
    {
        // Events are processed on each poll because the label can change only when this thread
        // runs its event loop; waiting without that would never see an update that was posted to
        // it.
        return test::eventually([&] {
            QApplication::processEvents();
            return shown() == text;
        });
    }
    // Clicks `buttons` while the model's queue is held, so that every press
    // is taken before any request can answer (two presses in one turn).
    void clickInOneTurn(std::initializer_list<QPushButton*> buttons)
    {
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        // This task occupies the serial queue until release is set, so whatever the presses
        // enqueue lines up behind it, even if the task has not started yet when the first click is
        // made.
        queue_.async([&] {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        });
        for (auto* button : buttons) {
            QTest::mouseClick(button, Qt::LeftButton);
        }
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        // The waiting task refers to m, cv and release on this stack frame. Since the queue is
        // serial, an empty sync returns only after that task has finished, so the locals are not
        // left dangling.
        queue_.sync([] {});
    }

    // Performs only the action. The caller waits for step.settlesOn, and the two bundle actions
    // press nothing and so submit no request.
    void run(const Step& step)
    {
        switch (step.action) {
        case Do::install:
            clickInOneTurn({view_->installButton()});
            break;
        case Do::uninstall:
            clickInOneTurn({view_->uninstallButton()});
            break;
        case Do::uninstallThenInstall:
            clickInOneTurn({view_->uninstallButton(), view_->installButton()});
            break;
        case Do::uninstallTwice:
            clickInOneTurn({view_->uninstallButton(), view_->uninstallButton()});
            break;
        case Do::ship11:
            describe("1.1");
            break;
        case Do::removeDriver:
            std::filesystem::remove(root_.fixed(std::string("/bundle/SystemExtensions/") + kIdentifier));
            break;
        }
    }

    test::TempRoot root_;
    platform::dispatch::SerialQueue queue_{"test.model"};
    std::shared_ptr<DriverLoadingViewModel> model_;
    std::unique_ptr<DriverLoadingView> view_;
    platform::log::Capture log_;
};

TEST_P(DriverLoadingWindow, PressesReachTheDriverHostAndTheWindowShowsTheOutcome)
{
    const auto& scenario = GetParam();
    EXPECT_EQ(shown(), "Choose your action.");
    EXPECT_TRUE(view_->installButton()->isEnabled());
    EXPECT_TRUE(view_->uninstallButton()->isEnabled());
    // Empty until the first activation, so the first pid always differs from it. It survives a
    // deactivation, so reactivating must also show a new pid.
    std::optional<pid_t> lastPid;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const auto& step = scenario.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        run(step);
        if (step.settlesOn.empty()) {
            continue;
        }
        ASSERT_TRUE(showsEventually(step.settlesOn)) << "shows: " << shown();
        if (step.settlesOn == kActivated) {
            // The window's text and the driver's socket are separate signals, so the socket is
            // polled after the text instead of being expected at once.
            ASSERT_TRUE(test::eventually(driverAnswers)) << "the driver host never served its socket";
            const auto pid = extension().daemonPid();
            ASSERT_TRUE(pid);
            EXPECT_NE(pid, lastPid) << "an activation over a running driver replaces its program";
            lastPid = pid;
        }
        if (step.settlesOn == kDeactivated) {
            EXPECT_TRUE(test::eventually([] { return !driverAnswers(); }));
        }
    }
    // Requests still running (those of two presses in one turn) end before
    // the record is judged.
    EXPECT_TRUE(test::eventually([&] {
        std::size_t submitted = 0, ended = 0;
        for (const auto& entry : log_.entries()) {
            // rfind with position 0 is a prefix test, and the boolean adds 0 or 1. Success and
            // failure both count as an end.
            ended += entry.message.rfind("sysex didFinishWithResult", 0) == 0 ||
                     entry.message.rfind("sysex didFailWithError", 0) == 0;
        }
        for (const auto& step : scenario.steps) {
            // A double press counts as two requests. For uninstallTwice that is 1 for the install
            // plus 2, so three ends must be logged before the status is read.
            submitted += step.action == Do::install || step.action == Do::uninstall ? 1
                         : step.action == Do::uninstallThenInstall || step.action == Do::uninstallTwice ? 2
                                                                                                          : 0;
        }
        return ended == submitted;
    }));
    EXPECT_EQ(extension().status(), scenario.finalStatus);
    if (scenario.finalStatus == Status::Enabled) {
        // A missing record becomes "-", which matches no scenario's version and so fails with a
        // readable value.
        EXPECT_EQ(extension().recordedShortVersion().value_or("-"), scenario.finalVersion);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DriverLoadingWindow, ::testing::Values(
    Scenario{"activate", {{Do::install, kActivated}}, Status::Enabled, "1.0"},
    Scenario{"replaceWithNewerVersion",
             {{Do::install, kActivated}, {Do::ship11, ""}, {Do::install, kActivated}}, Status::Enabled, "1.1"},
    Scenario{"deactivate", {{Do::install, kActivated}, {Do::uninstall, kDeactivated}}, Status::NotRegistered, ""},
    Scenario{"reactivateAfterDeactivation",
             {{Do::install, kActivated}, {Do::uninstall, kDeactivated}, {Do::install, kActivated}}, Status::Enabled,
             "1.0"},
    Scenario{"deactivateWithNothingActive", {{Do::uninstall, kError}}, Status::NotRegistered, ""},
    Scenario{"activateWithoutADriverInTheBundle", {{Do::removeDriver, ""}, {Do::install, kError}},
             Status::NotFound, ""},
    Scenario{"errorLeftByANewPress", {{Do::uninstall, kError}, {Do::install, kActivated}}, Status::Enabled, "1.0"},
    Scenario{"uninstallTwice", {{Do::install, kActivated}, {Do::uninstallTwice, kError}}, Status::NotRegistered, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Install while a deactivation is pending: the window shows the error,
// both requests still go out; which one the backend serves last decides
// whether a driver runs, so only the text and the two answers are judged.
TEST_F(DriverLoadingWindow, InstallWhileADeactivationIsPendingShowsTheError)
{
    run({Do::install, kActivated});
    ASSERT_TRUE(showsEventually(kActivated));
    // The count below starts at this index to leave out the first install's answer, so the pair of
    // presses alone has to account for exactly two ends.
    const auto before = log_.entries().size();
    run({Do::uninstallThenInstall, kError});
    EXPECT_TRUE(showsEventually(kError)) << "shows: " << shown();
    ASSERT_TRUE(test::eventually([&] {
        std::size_t ended = 0;
        const auto entries = log_.entries();
        for (std::size_t i = before; i < entries.size(); ++i) {
            ended += entries[i].message.rfind("sysex didFinishWithResult", 0) == 0 ||
                     entries[i].message.rfind("sysex didFailWithError", 0) == 0;
        }
        return ended == 2;
    }));
    // Delivers updates already posted by the second answer, so the check sees the text after both
    // answers and not just the first error.
    QApplication::processEvents();
    EXPECT_EQ(shown(), kError) << "an answer in the error state keeps it";
}

}  // namespace
