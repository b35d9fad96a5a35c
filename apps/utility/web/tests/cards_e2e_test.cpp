// GET /cards against the card manager of the utility with two simulated
// cards behind the driver host: the answer is the card list's JSON form.

#include "apps/common/virtual_main_thread.h"
#include "apps/utility/cards/card_json.h"
#include "apps/utility/cards/card_manager.h"
#include "apps/utility/cards/tests/card_manager_support.h"
#include "apps/utility/web/http_requests_handler.h"
#include "apps/utility/web/tests/web_test_client.h"
#include "tests/e2e/sdk/sdk_e2e_support.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>

namespace {

using namespace std::chrono_literals;

class CardsOverHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(e2e_setup(2), 0);
        ready_ = true;
        manager_ = utility::CardManager::create(utility::CardManagerEnvironment{main_, alerts_, picker_});
        main_->runPending();
        ASSERT_TRUE(manager_->zirLibOpened());
    }
    void TearDown() override
    {
        if (manager_) {
            manager_->shutdown(false);
            main_->runPending();
            manager_.reset();
        }
        if (ready_) {
            e2e_teardown();
        }
    }

    // A GET from another thread while this one plays the main thread.
    webtest::Answer get(std::uint16_t port, const std::string& target)
    {
        auto answer = std::async(std::launch::async, [port, target] { return webtest::get(port, target); });
        EXPECT_TRUE(test::eventually([&] {
            main_->runPending();
            return answer.wait_for(0s) == std::future_status::ready;
        }));
        return answer.get();
    }

    bool ready_ = false;
    std::shared_ptr<apps::common::VirtualMainThread> main_ = std::make_shared<apps::common::VirtualMainThread>();
    std::shared_ptr<cards_test::RecordingAlerts> alerts_ = std::make_shared<cards_test::RecordingAlerts>();
    std::shared_ptr<cards_test::ScriptedPicker> picker_ = std::make_shared<cards_test::ScriptedPicker>();
    std::shared_ptr<utility::CardManager> manager_;
};

TEST_F(CardsOverHttp, GetCardsIsTheCardJsonOfTheModel)
{
    ASSERT_EQ(manager_->globalSettings().cards().size(), 2u);
    const std::filesystem::path folder = std::filesystem::path(e2e_root()) / "Library/WebServer/Documents";
    std::filesystem::create_directories(folder);
    utility::web::KDVHTTPServer server(folder, 0, *main_);
    utility::web::HTTPRequestsHandler handler(server, manager_);
    ASSERT_TRUE(server.running());

    const auto answer = get(server.boundPort(), "/cards");
    const auto expected = utility::cardsJsonText(manager_->sortedCards());
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_EQ(answer.body, *expected);
    const auto cards = nlohmann::json::parse(answer.body);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_LT(cards[0]["id"].get<int>(), cards[1]["id"].get<int>());
    for (const auto& card : cards) {
        EXPECT_EQ(card["serial_number"].get<std::string>().size(), 16u);
        EXPECT_TRUE(card["is_connected"].get<bool>());
    }
}

TEST_F(CardsOverHttp, AnswerFollowsACardChangeWithoutTheMainThread)
{
    const std::filesystem::path folder = std::filesystem::path(e2e_root()) / "Library/WebServer/Documents";
    std::filesystem::create_directories(folder);
    utility::web::KDVHTTPServer server(folder, 0, *main_);
    utility::web::HTTPRequestsHandler handler(server, manager_);
    const auto card = manager_->sortedCards().front();
    const auto changed = card->rxVideoStreamsInUse() + 5;
    card->setRxVideoStreamsInUse(changed);
    // Only the rebuild needs the main thread; the GETs run on this thread,
    // the main thread, which is not serving them.
    nlohmann::json cards;
    EXPECT_TRUE(test::eventually([&] {
        main_->runPending();
        cards = nlohmann::json::parse(webtest::get(server.boundPort(), "/cards").body);
        return cards.size() == 2 && cards[0]["rx_video_streams_in_use"] == changed;
    }));
    EXPECT_EQ(webtest::get(server.boundPort(), "/cards").body, utility::cardsJsonText(manager_->sortedCards()));
}

// The driver host killed (SIGKILL, as a crash ends it) under the running
// manager: GET /cards stops showing the cards as connected, and once a new
// host runs with the cards booted again the cards come back connected, with
// the PTP state the new host's cards report.
TEST_F(CardsOverHttp, CardsOfAKilledDriverHostShowAsLostAndComeBackWithTheNextHost)
{
    const std::filesystem::path folder = std::filesystem::path(e2e_root()) / "Library/WebServer/Documents";
    std::filesystem::create_directories(folder);
    utility::web::KDVHTTPServer server(folder, 0, *main_);
    utility::web::HTTPRequestsHandler handler(server, manager_);
    nlohmann::json cards;
    const auto fetch = [&] {
        cards = nlohmann::json::parse(webtest::get(server.boundPort(), "/cards").body);
        return cards;
    };
    const auto connected = [](const nlohmann::json& list) {
        return std::count_if(list.begin(), list.end(),
                             [](const nlohmann::json& c) { return c["is_connected"].get<bool>(); });
    };
    const int watched = e2e_card_id(0);
    const auto ptpStateOfWatched = [watched](const nlohmann::json& list) {
        for (const nlohmann::json& c : list) {
            if (c["id"].get<int>() == watched) {
                return c["ptp_status"]["status"].get<int>();
            }
        }
        return -1;
    };
    ASSERT_EQ(connected(fetch()), 2);
    // The watched card in hold-over (the simulator's state 5, read as 4):
    // the new host's cards start in sync (3), so the state after the
    // restart shows whether the manager follows the new host.
    ASSERT_EQ(e2e_set_ptp_state(0, 5), 0);
    ASSERT_TRUE(main_->runUntilWithTimers([&] { return ptpStateOfWatched(fetch()) == 4; }, 60s)) << cards.dump();

    ASSERT_EQ(e2e_kill_host(), 0);
    EXPECT_TRUE(main_->runUntilWithTimers([&] { return connected(fetch()) == 0; }, 60s))
        << "cards still shown connected without their driver host: " << cards.dump();

    ASSERT_EQ(e2e_restart_host(), 0);
    EXPECT_TRUE(main_->runUntilWithTimers(
        [&] {
            fetch();
            return connected(cards) == 2 && ptpStateOfWatched(cards) == 3;
        },
        60s))
        << "the cards of the new host were not picked up: " << cards.dump();
}

TEST_F(CardsOverHttp, ManagerGoneGivesAnEmptyList)
{
    const std::filesystem::path folder = std::filesystem::path(e2e_root()) / "Library/WebServer/Documents";
    std::filesystem::create_directories(folder);
    utility::web::KDVHTTPServer server(folder, 0, *main_);
    utility::web::HTTPRequestsHandler handler(server, manager_);
    manager_->shutdown(false);
    main_->runPending();
    manager_.reset();
    const auto answer = get(server.boundPort(), "/cards");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(nlohmann::json::parse(answer.body), nlohmann::json::array());
}

}  // namespace
