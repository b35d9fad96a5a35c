/*
 * Checks that GET /cards is answered from a text prepared ahead of the request, not built for it.
 * A small observable model stands in for the card manager: the handler's provider reads it, and a
 * change to it makes the handler build the text again on the main queue. Requests come from the
 * test's thread, so a GET right after a change may still get the old text; the tests therefore
 * poll for the new one.
 */
#include "apps/common/observable.h"
#include "apps/utility/web/http_requests_handler.h"
#include "apps/utility/web/tests/server_fixture.h"
#include "apps/utility/web/tests/web_test_client.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

namespace utility::web {
namespace {

// The card list as an observable model holds it (main thread).
class CardListModel : public apps::common::Observable {
public:
    nlohmann::json cards() const
    {
        // Reports the read under the name `setCards` assigns with. The two must match, or a change
        // would not reach whoever read the list.
        access("cards");
        return cards_;
    }
    void setCards(nlohmann::json cards) { assign(cards_, std::move(cards), "cards"); }

private:
    nlohmann::json cards_ = nlohmann::json::array();
};

TEST(CardsRoute, AnswersTheCardListAsJsonOnlyForGet)
{
    webtest::ServerFixture fixture;
    CardListModel model;
    // The provider holds the model by reference, so the handler is declared after it and destroyed
    // first.
    HTTPRequestsHandler handler(fixture.server(), [&model] { return std::optional<std::string>(model.cards().dump(2)); });
    ASSERT_TRUE(fixture.server().running());

    auto empty = webtest::get(fixture.port(), "/cards");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(nlohmann::json::parse(empty.body), nlohmann::json::array());

    const auto cards = nlohmann::json::array({{{"id", 1}, {"name", "first"}}, {{"id", 2}, {"name", "second"}}});
    // The model belongs to the main thread, so the change is made there.
    fixture.mainQueue().sync([&] { model.setCards(cards); });
    webtest::Answer two;
    EXPECT_TRUE(test::eventually([&] {
        // The query must not keep the path from matching the route.
        two = webtest::get(fixture.port(), "/cards?ignored=1");
        return two.body == cards.dump(2);
    }));
    EXPECT_EQ(two.status, 200);

    const auto post = webtest::exchange(fixture.port(), {"POST /cards HTTP/1.1\r\nContent-Length: 0\r\n\r\n"});
    EXPECT_EQ(post.status, 404);
    EXPECT_EQ(nlohmann::json::parse(post.body)["path"], "/cards");
}

TEST(CardsRoute, TheTextIsBuiltOnceAndAgainOnlyAfterAChange)
{
    webtest::ServerFixture fixture;
    CardListModel model;
    // Atomic because the provider runs on the main queue while the test's thread reads the
    // results.
    std::atomic<int> builds{0};
    std::atomic<bool> offMain{false};
    HTTPRequestsHandler handler(fixture.server(), [&] {
        ++builds;
        // The build belongs to the main thread; the handler is made on the
        // test's thread, which stands in for it here.
        if (builds > 1 && !fixture.mainQueue().isCurrent()) {
            offMain = true;
        }
        return std::optional<std::string>(model.cards().dump(2));
    });
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(webtest::get(fixture.port(), "/cards").status, 200);
    }
    // The one build is that of the handler's construction; the five GETs added none.
    EXPECT_EQ(builds.load(), 1);
    // Several changes in one main-thread turn give one build.
    fixture.mainQueue().sync([&] {
        model.setCards(nlohmann::json::array({1}));
        model.setCards(nlohmann::json::array({1, 2}));
    });
    EXPECT_TRUE(test::eventually([&] { return webtest::get(fixture.port(), "/cards").body == "[\n  1,\n  2\n]"; }));
    // An empty turn waits for work queued before it, so a surplus build would be counted by now:
    // one at construction and one for both changes make 2.
    fixture.mainQueue().sync([] {});
    EXPECT_EQ(builds.load(), 2);
    EXPECT_FALSE(offMain.load());
}

TEST(CardsRoute, IsAnsweredWhileTheMainThreadIsBusy)
{
    webtest::ServerFixture fixture;
    CardListModel model;
    HTTPRequestsHandler handler(fixture.server(), [&model] { return std::optional<std::string>(model.cards().dump(2)); });
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds the main queue until `release` is set. A route that needed the main thread could not
    // answer the GET below, which returns before the release.
    fixture.mainQueue().async([released] { released.wait(); });
    const auto answer = webtest::get(fixture.port(), "/cards");
    release.set_value();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "[]");
}

TEST(CardsRoute, UnencodableCardListGivesEmptyObject)
{
    webtest::ServerFixture fixture;
    // A provider without a text still gives status 200, with an empty object as the body.
    HTTPRequestsHandler handler(fixture.server(), [] { return std::optional<std::string>(); });
    const auto answer = webtest::get(fixture.port(), "/cards");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{}");
}

}  // namespace
}  // namespace utility::web
