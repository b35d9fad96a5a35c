/*
 * Checks that CSysMsg passes on texts and colour changes in call order, both when it writes
 * directly and when `delayed` sends them through its queue. A Recorder stands in for the real
 * output: calls enter through the base class and come out through the overrides, which append to
 * one locked list. The parameterised tests make the same calls in both modes and expect the same
 * list, while the others cover the queue and the process-wide defaults.
 */
#include "passthrough/std/sys_msg_class.h"

#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

using BrimlowStd::CSysMsg;

// Records what would have been written, in order.
class Recorder : public CSysMsg {
public:
    using CSysMsg::PopColor;
    using CSysMsg::PushColor;
    void Output(ESysMsgType, FILE*, const std::string& text) override { record(text); }
    void PushColor(ESysMsgType, FILE*, const char* fg, const char* bg) override
    {
        // The override replaces the base's handling, so it must keep g_colors in step itself; the
        // nested colour test reads that global at the end.
        BrimlowStd::g_colors = _COLORS{fg, bg};
        record(fg);
        record(bg);
    }
    void PopColor(ESysMsgType, FILE*, const _COLORS& colors) override
    {
        BrimlowStd::g_colors = colors;
        record(colors.fg);
        record(colors.bg);
    }
    std::vector<std::string> written()
    {
        // The copy is made under the lock because in delayed mode another thread may be appending.
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

private:
    void record(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written_.push_back(text);
    }
    std::mutex mutex_;
    std::vector<std::string> written_;
};

const char* const kDefFg = "\033[39m";
const char* const kDefBg = "\033[49m";
const char* const kRedFg = "\033[31m";
const char* const kRedBg = "\033[41m";
const char* const kBlueFg = "\033[34m";
const char* const kBlueBg = "\033[44m";

class BrimlowSysMsg : public ::testing::TestWithParam<bool> {
protected:
    // g_colors belongs to the whole process, so a pair left by an earlier test could otherwise
    // change what the last pop restores.
    void SetUp() override { BrimlowStd::g_colors = _COLORS{kDefFg, kDefBg}; }
};

TEST_P(BrimlowSysMsg, TextsKeepTheirOrder)
{
    Recorder out;
    out.delayed = GetParam();
    out.FPutS(Info, "a", stdout);
    out.FPutC(Info, 'b', stdout);
    out.FPrintF(Info, stdout, "%s-%d", "c", 3);
    out.Flush();
    EXPECT_TRUE(out.queue.empty());
    // Flush may return while the last text is being written.
    test::eventually([&] { return out.written().size() >= 3; });
    EXPECT_EQ(out.written(), (std::vector<std::string>{"a", "b", "c-3"}));
}

TEST_P(BrimlowSysMsg, LongFormattedTextIsWhole)
{
    Recorder out;
    out.delayed = GetParam();
    const std::string long_text(5000, 'x');
    out.FPrintF(Info, stdout, "<%s>", long_text.c_str());
    out.Flush();
    test::eventually([&] { return !out.written().empty(); });
    // This has to stop the test, since indexing an empty list is undefined. One entry of 5002
    // characters is expected, neither cut nor split.
    ASSERT_EQ(out.written().size(), 1u);
    EXPECT_EQ(out.written()[0], "<" + long_text + ">");
}

TEST_P(BrimlowSysMsg, NestedColoursRestoreInBothModes)
{
    std::vector<std::string> seen;
    {
        Recorder out;
        out.delayed = GetParam();
        const _COLORS first = out.PushColor(Info, kRedFg, kRedBg, stdout);
        const _COLORS second = out.PushColor(Info, kBlueFg, kBlueBg, stdout);
        out.PopColor(Info, second, stdout);
        out.PopColor(Info, first, stdout);
        out.Flush();
        if (GetParam()) {
            // Two pushes and two pops leave only the default entry at the bottom: 1 + 2 - 2 = 1.
            EXPECT_EQ(out.colors.size(), 1u);
        }
        // Destruction writes whatever is still queued.
        out.output_rsc.Quit(false);
        seen = out.written();
    }
    // Each call records a foreground and a background: push red, push blue, pop to red, pop to
    // default, so 4 x 2 = 8 strings.
    const std::vector<std::string> expected = {kRedFg, kRedBg, kBlueFg, kBlueBg, kRedFg, kRedBg, kDefFg, kDefBg};
    EXPECT_EQ(seen, expected);
    EXPECT_STREQ(BrimlowStd::g_colors.fg, kDefFg);
    EXPECT_STREQ(BrimlowStd::g_colors.bg, kDefBg);
}

INSTANTIATE_TEST_SUITE_P(Modes, BrimlowSysMsg, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Delayed" : "Direct"; });

TEST(BrimlowSysMsgQueue, DestructionWritesEverythingQueued)
{
    std::vector<std::string> seen;
    auto out = std::make_unique<Recorder>();
    out->delayed = true;
    for (int i = 0; i < 500; ++i) {
        out->FPutS(Info, std::to_string(i).c_str(), stdout);
    }
    // No Flush comes first, so Quit has to see the remaining texts written while the Recorder's
    // overrides and list still exist.
    out->output_rsc.Quit(false);
    seen = out->written();
    ASSERT_EQ(seen.size(), 500u);
    EXPECT_EQ(seen.front(), "0");
    EXPECT_EQ(seen.back(), "499");
}

TEST(BrimlowSysMsgQueue, PopOnDefaultOnlyStackRestoresDefaults)
{
    Recorder out;
    out.delayed = true;
    // The red pair passed here must not appear: a delayed pop restores from the stack, not from
    // its argument.
    out.PopColor(Info, _COLORS{kRedFg, kRedBg}, stdout);
    out.Flush();
    out.output_rsc.Quit(false);
    EXPECT_EQ(out.written(), (std::vector<std::string>{kDefFg, kDefBg}));
}

TEST(BrimlowSysMsgQueue, ProcessWriterAndFlagsStartWithTheirDefaults)
{
    ASSERT_TRUE(BrimlowStd::gptrSysMsg != nullptr);
    EXPECT_TRUE(BrimlowStd::g_sys_msg_on.load());
    EXPECT_TRUE(BrimlowStd::g_sys_err_on.load());
    EXPECT_FALSE(BrimlowStd::g_sys_dbg_on.load());
    EXPECT_FALSE(BrimlowStd::gptrSysMsg->delayed.load());
    // Direct mode: the queue stays empty and Flush returns at once.
    testing::internal::CaptureStdout();
    BrimlowStd::gptrSysMsg->FPutS(Info, "abc", stdout);
    BrimlowStd::gptrSysMsg->Flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "abc");
}

}  // namespace
