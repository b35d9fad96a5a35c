#pragma once
// The card pages against the real SDK and two of the driver host's simulated
// cards. The card manager's timers run on virtual time; the SDK, the driver
// host and the cards' HPS run for real. A QApplication is made once per
// process (offscreen unless the environment names a platform).

#include "apps/utility/pages/card_view.h"
#include "apps/utility/pages/firmware_upload_progress_view.h"
#include "apps/utility/pages/ptp_editor.h"

#include "apps/common/virtual_main_thread.h"
#include "apps/utility/cards/tests/card_manager_support.h"
#include "tests/e2e/sdk/sdk_e2e_support.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

namespace pages_test {

inline QApplication& application()
{
    static int argc = 1;
    static char name[] = "utility_pages_tests";
    static char* argv[] = {name, nullptr};
    if (!std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Answers the modal alerts from a script (1000 "Cancel" when it runs out).
struct ScriptedAlerts : utility::AlertPresenter {
    std::vector<utility::Alert> shown;
    std::deque<int> answers;
    int runModal(const utility::Alert& alert) override
    {
        shown.push_back(alert);
        if (answers.empty()) {
            return 1000;
        }
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

class CardPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        utility::LoggerManager::shared().clear();
        ASSERT_EQ(e2e_setup(2), 0);
        ready_ = true;
        manager_ = utility::CardManager::create(utility::CardManagerEnvironment{main_, alerts_, picker_});
        main_->runPending();
        ASSERT_TRUE(manager_->zirLibOpened());
        ASSERT_EQ(manager_->globalSettings().cards().size(), 2u);
        context_ = utility::pages::PageContext{manager_, main_, alerts_};
    }
    void TearDown() override
    {
        QApplication::closeAllWindows();
        pump();
        if (manager_) {
            manager_->shutdown(false);
            main_->runPending();
            manager_.reset();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (ready_) {
            e2e_teardown();
        }
    }
    // The card at bus position `position`.
    utility::BrimlowCardPtr cardAt(int position)
    {
        const std::uint8_t id = e2e_card_id(position);
        for (const auto& card : manager_->globalSettings().cards()) {
            if (card->id() == id) {
                return card;
            }
        }
        return nullptr;
    }
    // Runs the main thread's queued work and Qt's events until both are idle.
    void pump()
    {
        for (int i = 0; i < 5; ++i) {
            main_->runPending();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    bool pumpUntil(const std::function<bool()>& predicate)
    {
        return test::eventually([&] {
            pump();
            return predicate();
        });
    }
    // Virtual time in 0.5 s steps, with real time between for the card.
    bool stepUntil(const std::function<bool()>& predicate)
    {
        return test::eventually(
            [&] {
                main_->advance(std::chrono::milliseconds(500));
                pump();
                return predicate();
            },
            test::kDefaultDeadline, std::chrono::milliseconds(20));
    }
    std::unique_ptr<utility::pages::CardView> page(int position)
    {
        auto view = std::make_unique<utility::pages::CardView>(context_, cardAt(position)->serialNumber());
        view->resize(900, 860);
        view->show();
        pump();
        return view;
    }
    // A firmware image newer than the one the simulated cards carry.
    std::filesystem::path writeImage()
    {
        const std::filesystem::path file =
            std::filesystem::path(e2e_root()) /
            "Library/Application Support/Brimlow/firmware/efcc9de83b60453f_9999_user1.bin";
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << std::string(4096, 'z') << "9999";
        return file;
    }

    bool ready_ = false;
    std::shared_ptr<apps::common::VirtualMainThread> main_ = std::make_shared<apps::common::VirtualMainThread>();
    std::shared_ptr<ScriptedAlerts> alerts_ = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<cards_test::ScriptedPicker> picker_ = std::make_shared<cards_test::ScriptedPicker>();
    std::shared_ptr<utility::CardManager> manager_;
    utility::pages::PageContext context_;
};

}  // namespace pages_test
