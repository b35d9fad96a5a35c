#include "apps/utility/web/http_requests_handler.h"
#include "apps/utility/web/tests/server_fixture.h"
#include "apps/utility/web/tests/web_test_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace utility::web {
namespace {

TEST(CardsRoute, AnswersTheCardListAsJsonOnlyForGet)
{
    webtest::ServerFixture fixture;
    nlohmann::json cards = nlohmann::json::array();
    HTTPRequestsHandler handler(fixture.server(), [&cards] { return std::optional<std::string>(cards.dump(2)); });
    ASSERT_TRUE(fixture.server().running());

    auto empty = webtest::get(fixture.port(), "/cards");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(nlohmann::json::parse(empty.body), nlohmann::json::array());

    fixture.mainQueue().sync([&] {
        cards = nlohmann::json::array({{{"id", 1}, {"name", "first"}}, {{"id", 2}, {"name", "second"}}});
    });
    const auto two = webtest::get(fixture.port(), "/cards?ignored=1");
    EXPECT_EQ(two.status, 200);
    EXPECT_EQ(nlohmann::json::parse(two.body), cards);

    const auto post = webtest::exchange(fixture.port(), {"POST /cards HTTP/1.1\r\nContent-Length: 0\r\n\r\n"});
    EXPECT_EQ(post.status, 404);
    EXPECT_EQ(nlohmann::json::parse(post.body)["path"], "/cards");
}

TEST(CardsRoute, UnencodableCardListGivesEmptyObject)
{
    webtest::ServerFixture fixture;
    HTTPRequestsHandler handler(fixture.server(), [] { return std::optional<std::string>(); });
    const auto answer = webtest::get(fixture.port(), "/cards");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{}");
}

}  // namespace
}  // namespace utility::web
