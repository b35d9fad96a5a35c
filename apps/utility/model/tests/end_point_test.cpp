#include "apps/utility/model/end_point.h"

#include <gtest/gtest.h>

namespace {

using brimlow::EndPoint;

TEST(EndPoint, ParsesItsTextForm)
{
    const struct {
        const char* text;
        const char* address;
        std::int64_t port;
    } cases[] = {
        {"10.0.0.1:5004", "10.0.0.1", 5004},
        {"10.0.0.1", "10.0.0.1", 0},
        {"10.0.0.1:abc", "10.0.0.1", 0},
        {"10.0.0.1:-5", "10.0.0.1", -5},
        {"10.0.0.1:+7", "10.0.0.1", 7},
        {":5004", "5004", 0},
        {"", "", 0},
        {"a:1:2", "a", 1},
        {"a::9", "a", 9},
        {"a:99999999999999999999", "a", 0},
        {"a:-9223372036854775808", "a", INT64_MIN},
        {"a:5 ", "a", 0},
    };
    for (const auto& c : cases) {
        auto e = EndPoint::initWithString(c.text);
        EXPECT_EQ(e->ipAddress(), c.address) << c.text;
        EXPECT_EQ(e->port(), c.port) << c.text;
    }
}

TEST(EndPoint, TextFormOfANewEndpoint)
{
    EXPECT_EQ(EndPoint::init()->toString(), "0.0.0.0:0");
    EXPECT_EQ(EndPoint::initWithIPAddress("239.1.1.1", -3)->toString(), "239.1.1.1:-3");
}

TEST(EndPoint, EqualityIgnoresTheIdentity)
{
    auto a = EndPoint::initWithIPAddress("10.0.0.1", 5004);
    auto b = EndPoint::initWithIPAddress("10.0.0.1", 5004);
    EXPECT_NE(a->id(), b->id());
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->hash(), b->hash());
    b->setPort(5005);
    EXPECT_FALSE(a->isEqual(*b));
    EXPECT_FALSE(a->isEqual(std::shared_ptr<EndPoint>()));
}

TEST(EndPoint, JsonKeepsTheIdentityAndNeedsEveryMember)
{
    auto e = EndPoint::initWithIPAddress("10.0.0.1", 5004);
    const auto text = e->write().dump();
    auto back = EndPoint::read(brimlow::Json::parse(text), "$");
    EXPECT_EQ(back->id(), e->id());
    EXPECT_TRUE(back->isEqual(*e));
    EXPECT_EQ(e->write()["id"].get<std::string>().size(), 36u);

    const char* bad[] = {
        R"({"ip_address": "a", "port": 1})",
        R"({"id": "not-a-uuid", "ip_address": "a", "port": 1})",
        R"({"id": "6F1B8E2A-3C4D-4E5F-8A9B-0C1D2E3F4A5B", "ip_address": 1, "port": 1})",
        R"({"id": "6F1B8E2A-3C4D-4E5F-8A9B-0C1D2E3F4A5B", "ip_address": "a", "port": 1.5})",
        R"({"id": "6F1B8E2A-3C4D-4E5F-8A9B-0C1D2E3F4A5B", "ip_address": "a", "port": null})",
    };
    for (const char* text : bad) {
        EXPECT_THROW(EndPoint::read(brimlow::Json::parse(text), "$"), brimlow::ReadError) << text;
    }
    auto lower = EndPoint::read(
        brimlow::Json::parse(R"({"id": "6f1b8e2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b", "ip_address": "a", "port": 1})"), "$");
    EXPECT_EQ(lower->id().text(), "6F1B8E2A-3C4D-4E5F-8A9B-0C1D2E3F4A5B");
}

}  // namespace
