#pragma once
// Shared set-up of the application shell's widget tests: a private root, a
// web server on a free port, doubles that answer the GUI's questions for
// the user, and cards put straight into the card model.

#include "apps/common/main_thread_owned.h"
#include "apps/common/qt/qt_main_thread.h"
#include "apps/utility/app/user_defaults.h"
#include "apps/utility/app/utility_app.h"
#include "apps/utility/qt/tests/qt_test_app.h"

#include "tests/support/printed_lines.h"
#include "tests/support/temp_root.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace app_test {

struct ScriptedAlerts : utility::AlertPresenter {
    std::vector<utility::Alert> shown;
    std::deque<int> answers;  // empty: the first button
    int runModal(const utility::Alert& alert) override {
        shown.push_back(alert);
        if (answers.empty()) {
            return 1000;
        }
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
};

struct ScriptedOpen : utility::FilePicker {
    std::optional<std::filesystem::path> answer;
    utility::OpenPanelRequest request;
    int opened = 0;
    void open(const utility::OpenPanelRequest& r, std::function<bool(const std::filesystem::path&, bool)>,
              std::function<void(std::optional<std::filesystem::path>)> done) override {
        ++opened;
        request = r;
        done(answer);
    }
};

struct ScriptedSave : utility::qt::SavePicker {
    std::optional<std::filesystem::path> answer;
    utility::qt::SavePanelRequest request;
    void save(const utility::qt::SavePanelRequest& r,
              std::function<void(std::optional<std::filesystem::path>)> done) override {
        request = r;
        done(answer);
    }
};

// A card as a scan would list it.
inline utility::BrimlowCardPtr makeCard(std::uint8_t id, std::string serial, bool hasFan = false,
                                        utility::PTPStatus ptp = utility::PTPStatus::sync) {
    auto card = std::make_shared<utility::BrimlowCard>();
    card->setId(id);
    card->setSerialNumber(std::move(serial));
    card->setHasFan(hasFan);
    card->ptpStatus()->setStatus(ptp);
    return card;
}

class AppFixture {
public:
    AppFixture() {
        utility::qt::testing::testApplication();
        // A free port for each test's web server.
        utility::app::UserDefaults::set(utility::app::kHTTPServerPortKey, "0");
        apps::common::setApplicationMainThread(mainThread);
    }
    ~AppFixture() { apps::common::setApplicationMainThread(nullptr); }

    std::unique_ptr<utility::app::UtilityApp> makeApp(bool connectToDaemon = false,
                                                      brimlow::DaemonAccessOptions access = {}) {
        utility::app::UtilityAppOptions options;
        options.mainThread = mainThread;
        options.alerts = alerts;
        options.filePicker = openPicker;
        options.savePicker = savePicker;
        options.connectToDaemon = connectToDaemon;
        options.daemonAccess = std::move(access);
        options.print = printed_.sink();
        return std::make_unique<utility::app::UtilityApp>(std::move(options));
    }

    test::TempRoot root;
    std::shared_ptr<apps::common::qt::QtMainThread> mainThread = std::make_shared<apps::common::qt::QtMainThread>();
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<ScriptedOpen> openPicker = std::make_shared<ScriptedOpen>();
    std::shared_ptr<ScriptedSave> savePicker = std::make_shared<ScriptedSave>();

    // What the app printed so far; it prints from its worker threads too.
    std::vector<std::string> printed() { return printed_.lines(); }

private:
    test::PrintedLines printed_;
};

}  // namespace app_test
