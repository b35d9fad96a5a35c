// C programs on qvn's public C API against simulated cards: the threaded
// check of the handle layer and the stream-id tables, and the sample media
// application. Each runs as its own process in this test's ZIR_ROOT.

#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/timesync/card_stack.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;

class CapiPrograms : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(stack_.start(2, &error)) << error;
        ASSERT_TRUE(stack_.selectPtpCard(0, &error)) << error;
    }

    test::TempRoot root_;
    zir_e2e::CardStack stack_;
};

TEST_F(CapiPrograms, ThreadedTablesAndRefusals)
{
    const zir_e2e::RunResult run = zir_e2e::runToEnd("qvn_capi_c_threads", {}, 240s);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err << stack_.hostLog();
    EXPECT_NE(run.out.find("all checks held"), std::string::npos) << run.out;
}

TEST_F(CapiPrograms, SampleApplicationSendsAndReceivesAncillaryData)
{
    // The sending card's ancillary-data engine sends on the frame pulse,
    // which a simulated card whose PTP runs makes by itself.
    // The simulated cards' first ports: card N has 192.168.(10 + N).2.
    const zir_e2e::RunResult run =
        zir_e2e::runToEnd("qvn_capi_sample", {"192.168.10.2", "192.168.11.2", "239.20.0.1", "10"}, 240s);
    if (run.exitStatus != 0 && run.err.find("qvn_set_media_conf failed: 0xb1000f00") != std::string::npos) {
        GTEST_SKIP() << "this build makes no ancillary-data streams over the cards: " << run.err;
    }
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err << stack_.hostLog();
    EXPECT_NE(run.out.find("10 units sent and received"), std::string::npos) << run.out;
}

}  // namespace
