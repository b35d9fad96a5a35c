#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using platform::log::Capture;
using platform::log::Log;
using platform::log::Type;

TEST(Log, CaptureRecordsSubsystemCategoryAndType)
{
    Capture capture;
    Log log("com.brimlow.zir", "sdk");
    log.write(Type::Error, "card 1 lost its link");
    log.write(Type::Info, "hello %s %d");  // no format expansion

    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, "com.brimlow.zir");
    EXPECT_EQ(entries[0].category, "sdk");
    EXPECT_EQ(entries[0].type, Type::Error);
    EXPECT_EQ(entries[1].message, "hello %s %d");
}

TEST(Log, DebugIsDroppedUntilEnabled)
{
    Capture capture;
    Log log("s", "c");
    EXPECT_FALSE(log.enabled(Type::Debug));
    log.write(Type::Debug, "hidden");
    platform::log::setDebugEnabled(true);
    log.write(Type::Debug, "shown");
    platform::log::setDebugEnabled(false);
    EXPECT_FALSE(capture.contains("hidden"));
    EXPECT_TRUE(capture.contains("shown"));
}

TEST(Log, CapturesEndWithTheirScopeAndSeeAllThreads)
{
    Capture outer;
    {
        Capture inner;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 50; ++i) {
                    platform::log::defaultLog().write(Type::Default, "t" + std::to_string(t));
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        EXPECT_EQ(inner.entries().size(), 200u);
    }
    platform::log::defaultLog().write(Type::Default, "after");
    EXPECT_EQ(outer.entries().size(), 201u);
}

}  // namespace
