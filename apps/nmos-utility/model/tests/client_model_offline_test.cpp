// The client model without any daemon: the display state over the first
// seconds, and operations that cannot be sent completing at once.

#include "apps/nmos-utility/model/nmos_daemon_client_model.h"

#include "apps/common/virtual_main_thread.h"
#include "tests/support/printed_lines.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

namespace {

using namespace pellory;
using namespace std::chrono_literals;
using State = PelloryNMOSDaemonClientModel::ConnectionState;

// The model gets a virtual main thread, so its timers move only when a test calls advance(), and
// nothing here waits in real time. The same object is registered as the application's main thread
// and passed in the options, so both routes lead to one queue.
class OfflineModel : public ::testing::Test {
protected:
    OfflineModel()
    {
        apps::common::setApplicationMainThread(main_);
        options_.mainThread = main_;
        options_.bundleDir = test::programDir();
        options_.backend = platform::service::Backend::Supervisor;
        options_.print = printed_.sink();
        model_ = PelloryNMOSDaemonClientModel::create(options_);
        // Runs what create() left queued, so a test body starts with that work done and the grace
        // period still ahead.
        main_->runPending();
    }
    ~OfflineModel() override
    {
        // The order matters: the model goes first, then work queued by its release runs while the
        // main thread is still registered, and only then is the registration withdrawn.
        model_.reset();
        main_->runPending();
        apps::common::setApplicationMainThread(nullptr);
    }

    test::TempRoot root_;
    std::shared_ptr<apps::common::VirtualMainThread> main_ = std::make_shared<apps::common::VirtualMainThread>();
    NMOSDaemonAccessOptions options_;
    test::PrintedLines printed_;
    std::shared_ptr<PelloryNMOSDaemonClientModel> model_;
};

TEST_F(OfflineModel, ShowsConnectingForTheGraceThenNotConnected)
{
    EXPECT_EQ(model_->daemonStatus(), 0);
    EXPECT_EQ(model_->daemonVersion(), "?");
    EXPECT_FALSE(model_->hasServiceConnection());
    // The two steps bracket the grace period: at 3900 ms it still runs, and at 3900 + 100 = 4000
    // ms it is over.
    main_->advance(3900ms);
    EXPECT_EQ(model_->connectionState(), State::connecting);
    EXPECT_FALSE(model_->startupGraceElapsed());
    main_->advance(100ms);
    EXPECT_TRUE(model_->startupGraceElapsed());
    EXPECT_EQ(model_->connectionState(), State::notConnected);
    // The loop keeps polling once a second and connects to nothing.
    main_->advance(10s);
    EXPECT_FALSE(model_->hasServiceConnection());
    // Exactly one timer is left after 14 virtual seconds, so polling re-arms a single timer and
    // does not pile them up.
    EXPECT_EQ(main_->pendingTimers(), 1u);
}

TEST_F(OfflineModel, OperationsThatCannotBeSentCompleteBeforeTheyReturn)
{
    std::vector<std::string> seen;
    // Nothing pumps main_ between these calls and the comparison below. A completion that was
    // merely queued would therefore be missing from `seen`.
    model_->createDevice("Camera", std::nullopt, [&](std::optional<std::string> id) {
        seen.push_back(id ? "created" : "create failed");
    });
    model_->addSender("D", "Out", std::nullopt, std::nullopt, PelloryNMOSDaemonClientModel::MediaFormat::audio, 2,
                      [&](std::optional<std::string> id) { seen.push_back(id ? "sender" : "sender failed"); });
    model_->addReceiver("D", "In", std::nullopt, std::nullopt, PelloryNMOSDaemonClientModel::MediaFormat::video,
                        [&](std::optional<std::string> id) { seen.push_back(id ? "receiver" : "receiver failed"); });
    model_->removeDevice("D", [&](bool ok) { seen.push_back(ok ? "removed" : "remove failed"); });
    model_->removeSender("S", "D", [&](bool ok) { seen.push_back(ok ? "removed" : "remove sender failed"); });
    model_->removeReceiver("R", "D", [&](bool ok) { seen.push_back(ok ? "removed" : "remove receiver failed"); });
    model_->updateConfiguration({{"node_label", platform::xpc::Value("x")}},
                                [&](bool ok) { seen.push_back(ok ? "updated" : "update failed"); });
    model_->parseSDP("v=0\r\n", [&](std::optional<platform::xpc::Dictionary> d) {
        seen.push_back(d ? "parsed" : "parse failed");
    });
    // The order is that of the calls, and each failure text differs, so a skipped, doubled or
    // swapped completion shows up.
    EXPECT_EQ(seen, (std::vector<std::string>{"create failed", "sender failed", "receiver failed", "remove failed",
                                              "remove sender failed", "remove receiver failed", "update failed",
                                              "parse failed"}));
}

TEST(ClientModelIdentifiers, AreNewUpperCaseUUIDs)
{
    // The third group must start with 4 (the version) and the fourth with 8, 9, A or B (the
    // variant). regex_match covers the whole string, so braces or lower-case digits fail.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const auto a = PelloryNMOSDaemonClientModel::newIdentifier();
    const auto b = PelloryNMOSDaemonClientModel::newIdentifier();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

}  // namespace
