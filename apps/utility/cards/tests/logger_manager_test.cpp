/*
 * Checks the shared logger's cap of 1000 entries, its change notices, its printed lines and the
 * lookup of levels by text and by number. The first two tests work on the same shared logger, so
 * entries left by one are still there for the other.
 */
#include "apps/utility/cards/logger_manager.h"

#include <gtest/gtest.h>

namespace {

using utility::LogEntry;
using utility::LoggerManager;

TEST(LoggerManager, KeepsTheNewestThousand)
{
    LoggerManager& log = LoggerManager::shared();
    // The shared logger may already hold entries, so the count has to start from an emptied log.
    log.clear();
    for (int i = 0; i < 1000; ++i) {
        log.log("m" + std::to_string(i), LogEntry::LogLevel::debug);
    }
    EXPECT_EQ(log.entries().size(), 1000u);
    int told = 0;
    apps::common::Observation watch = log.observe([&](apps::common::ChangePhase phase, apps::common::PropertyName) {
        told += phase == apps::common::ChangePhase::didChange;
    });
    log.log("last", LogEntry::LogLevel::info);
    watch.reset();
    // One call at the cap gives two didChange notices, and m0 makes room, so that m1 is now the
    // oldest entry.
    EXPECT_EQ(told, 2);
    ASSERT_EQ(log.entries().size(), 1000u);
    EXPECT_EQ(log.entries().front().message, "m1");
    EXPECT_EQ(log.entries().back().message, "last");
    log.clear();
    log.log("", LogEntry::LogLevel::info);
    log.log("", LogEntry::LogLevel::info);
    ASSERT_EQ(log.entries().size(), 2u);
    // Equal texts must still get distinct ids, because the logs page remembers its opened rows by
    // id.
    EXPECT_NE(log.entries()[0].id, log.entries()[1].id);
    EXPECT_EQ(log.entries()[0].message, "");
}

TEST(LoggerManager, PrintsLevelAndMessage)
{
    testing::internal::CaptureStdout();
    LoggerManager::shared().log("disk full", LogEntry::LogLevel::warning);
    LoggerManager::shared().log("", LogEntry::LogLevel::info);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Warning] disk full\n[Info] \n");
}

TEST(LogLevel, TextsAndNumbers)
{
    EXPECT_EQ(LogEntry::levelFromText("Debug"), LogEntry::LogLevel::debug);
    EXPECT_EQ(LogEntry::levelFromText("Info"), LogEntry::LogLevel::info);
    EXPECT_EQ(LogEntry::levelFromText("Warning"), LogEntry::LogLevel::warning);
    EXPECT_EQ(LogEntry::levelFromText("Error"), LogEntry::LogLevel::error);
    // The lookup is case-sensitive: "Debug" is found above, "debug" is not.
    for (const char* other : {"debug", "INFO", ""}) {
        EXPECT_FALSE(LogEntry::levelFromText(other)) << other;
    }
    EXPECT_EQ(LogEntry::levelFromNumber(2), LogEntry::LogLevel::warning);
    EXPECT_FALSE(LogEntry::levelFromNumber(4));
}

}  // namespace
