/*
 * Drives activation and deactivation requests from submission to the delegate's answer, with a
 * real process as the extension. Each test submits a request through the shared manager, waits
 * until a Recorder has noted the expected number of delegate calls, and compares the whole list as
 * text. The calls arrive on the fixture's queue while the test thread waits, so the recorded list
 * is guarded by a mutex. Only after the final answer are the extension's status and pid checked,
 * through an AppService for the same identifier.
 */
#include "platform/service/system_extension.h"

#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace platform::service;

// Serves both as the file name of the description and as its Label, which have to agree.
constexpr const char* kIdentifier = "com.example.driver";

// Records the delegate calls, answering the replacement question as told.
class Recorder : public ExtensionRequestDelegate {
public:
    explicit Recorder(ReplacementAction answer) : answer_(answer) {}
    ReplacementAction actionForReplacingExtension(const ExtensionRequest&, const ExtensionProperties& existing,
                                                  const ExtensionProperties& replacement) override
    {
        // Only the file names are noted, so the expected text does not depend on where the
        // programs lie.
        note("replace " + existing.program.filename().string() + " with " + replacement.program.filename().string());
        return answer_;
    }
    // No expected list contains this entry, so an approval call would show up as a mismatch.
    void requestNeedsUserApproval(const ExtensionRequest&) override { note("approval"); }
    void didFinishWithResult(const ExtensionRequest&, RequestResult result) override
    {
        // The result is noted as its number: Completed gives "finished 0".
        note("finished " + std::to_string(static_cast<int>(result)));
    }
    // The error's wording is left out, so the tests rely only on the failure itself.
    void didFailWithError(const ExtensionRequest&, const std::string&) override { note("failed"); }

    // Returns a copy made under the lock, so the caller can compare it while the queue may still
    // add entries.
    std::vector<std::string> events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Reaching the count is enough, even if more calls came; comparing the full list afterwards
    // catches a surplus one. It returns false if they do not come in time.
    bool waitFor(std::size_t count)
    {
        return test::eventually([&] { return events().size() >= count; });
    }

private:
    void note(std::string text)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(text));
    }
    // Set once by the constructor and only read afterwards, so it needs no lock.
    ReplacementAction answer_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class ExtensionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write(std::string("/bundle/SystemExtensions/") + kIdentifier,
                    std::string(R"({"Label": ")") + kIdentifier +
                        R"(", "Program": "/bin/sleep", "ProgramArguments": ["1000"], "KeepAlive": true})");
    }
    // Stops an extension that a test left running, also after a failed ASSERT; having none
    // registered is fine.
    void TearDown() override
    {
        std::string ignored;
        AppService::systemExtension(kIdentifier, root_.fixed("/bundle"), Backend::Supervisor)
            .unregisterService(&ignored);
    }
    void submit(ExtensionRequest::Kind kind, const std::shared_ptr<Recorder>& recorder)
    {
        auto request = kind == ExtensionRequest::Kind::Activation
                           ? ExtensionRequest::activationRequest(kIdentifier, queue_, root_.fixed("/bundle"),
                                                                 Backend::Supervisor)
                           : ExtensionRequest::deactivationRequest(kIdentifier, queue_, root_.fixed("/bundle"),
                                                                   Backend::Supervisor);
        // The request holds its delegate weakly, so the test must keep the recorder alive until
        // the answer is in. It is set before submitting, as the work starts on another thread at
        // once.
        request->setDelegate(recorder);
        ExtensionManager::sharedManager().submitRequest(request);
    }
    AppService extension() const
    {
        return AppService::systemExtension(kIdentifier, root_.fixed("/bundle"), Backend::Supervisor);
    }

    test::TempRoot root_;
    // Requests keep a reference to this queue, not a copy, so it must outlive them; tests
    // therefore wait for the final answer before they end.
    platform::dispatch::SerialQueue queue_{"test.extensions"};
};

TEST_F(ExtensionTest, ActivationStartsTheExtensionAndDeactivationStopsIt)
{
    auto first = std::make_shared<Recorder>(ReplacementAction::Replace);
    submit(ExtensionRequest::Kind::Activation, first);
    // One call is expected: with nothing registered yet, there is no replacement to ask about.
    ASSERT_TRUE(first->waitFor(1));
    EXPECT_EQ(first->events(), std::vector<std::string>{"finished 0"});
    EXPECT_EQ(extension().status(), Status::Enabled);
    // Each look is one reading: the daemon may end between two.
    std::optional<pid_t> running;
    ASSERT_TRUE(test::eventually([&] { return (running = extension().daemonPid()).has_value(); }));
    const pid_t pid = *running;

    // Activating again asks whether to replace, and does.
    auto second = std::make_shared<Recorder>(ReplacementAction::Replace);
    submit(ExtensionRequest::Kind::Activation, second);
    ASSERT_TRUE(second->waitFor(2));
    EXPECT_EQ(second->events(), (std::vector<std::string>{"replace sleep with sleep", "finished 0"}));
    // A different pid proves that the old process was really replaced and not just left running.
    ASSERT_TRUE(test::eventually([&] { return (running = extension().daemonPid()).has_value() && *running != pid; }));

    auto off = std::make_shared<Recorder>(ReplacementAction::Replace);
    submit(ExtensionRequest::Kind::Deactivation, off);
    ASSERT_TRUE(off->waitFor(1));
    EXPECT_EQ(off->events(), std::vector<std::string>{"finished 0"});
    EXPECT_EQ(extension().status(), Status::NotRegistered);
}

TEST_F(ExtensionTest, CanceledReplacementAndNeedlessDeactivationFail)
{
    auto off = std::make_shared<Recorder>(ReplacementAction::Replace);
    // Nothing is registered at this point, so deactivating fails without any question.
    submit(ExtensionRequest::Kind::Deactivation, off);
    ASSERT_TRUE(off->waitFor(1));
    EXPECT_EQ(off->events(), std::vector<std::string>{"failed"});

    auto on = std::make_shared<Recorder>(ReplacementAction::Replace);
    submit(ExtensionRequest::Kind::Activation, on);
    ASSERT_TRUE(on->waitFor(1));
    // Gives 0 if no daemon appeared. The comparison at the end falls back to -1 instead, so two
    // missing daemons do not pass as the same one.
    const pid_t pid = [&] {
        std::optional<pid_t> running;
        test::eventually([&] { return (running = extension().daemonPid()).has_value(); });
        return running.value_or(0);
    }();
    auto keep = std::make_shared<Recorder>(ReplacementAction::Cancel);
    submit(ExtensionRequest::Kind::Activation, keep);
    ASSERT_TRUE(keep->waitFor(2));
    // Refusing the replacement ends the request as a failure, not as a completed one.
    EXPECT_EQ(keep->events(), (std::vector<std::string>{"replace sleep with sleep", "failed"}));
    // The running extension keeps its process: a canceled replacement must not touch it.
    EXPECT_EQ(extension().daemonPid().value_or(-1), pid);
}

TEST_F(ExtensionTest, AnUnknownExtensionFailsToActivate)
{
    auto recorder = std::make_shared<Recorder>(ReplacementAction::Replace);
    // No description exists under this identifier. submitRequest returns nothing, so the failure
    // can be seen only through the delegate.
    auto request = ExtensionRequest::activationRequest("com.example.absent", queue_, root_.fixed("/bundle"),
                                                       Backend::Supervisor);
    request->setDelegate(recorder);
    ExtensionManager::sharedManager().submitRequest(request);
    ASSERT_TRUE(recorder->waitFor(1));
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"failed"});
}

}  // namespace
