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
