#pragma once
// The driver installer's model: the seven-state machine of activation and
// deactivation requests and the view model that submits the requests for
// the PCI driver extension and follows the system's answers.
//
// An activation counts as done only once the driver answers on its socket:
// after the request finishes, a thread of its own waits for the driver to
// serve (or for its program to end, which fails the activation with the
// program's last words and removes the registration).
//
// Threads: the view model belongs to the queue it was made with (the main
// queue of the application); its requests call back on that queue, and so
// does the wait for the driver, so `state` is only read and written there.

#include "apps/common/observable.h"
#include "platform/dispatch/dispatch.h"
#include "platform/service/system_extension.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zir {

struct DriverLoadingStateMachine {
    enum class State : std::uint8_t {
        unloaded = 0,
        activating = 1,
        deactivating = 2,
        needsApproval = 3,
        activated = 4,
        deactivated = 5,
        stateError = 6,
    };
    enum class Event : std::uint8_t { installDext, uninstallDext, replacement, approval, finished, failed };

    // The state after `event` in `state`.
    static State next(State state, Event event);
};

class DriverLoadingViewModel : public apps::common::Observable,
                               public platform::service::ExtensionRequestDelegate,
                               public std::enable_shared_from_this<DriverLoadingViewModel> {
public:
    using State = DriverLoadingStateMachine::State;
    using Event = DriverLoadingStateMachine::Event;

    struct Options {
        // Where the extension's description is found (default: beside the
        // program) and how it is started.
        std::filesystem::path bundleDir;
        platform::service::Backend backend = platform::service::Backend::Auto;
        // How long an activated driver may take to answer on its socket.
        std::chrono::milliseconds answerTimeout{30000};
    };

    static std::shared_ptr<DriverLoadingViewModel> create(platform::dispatch::SerialQueue& queue, Options options);
    static std::shared_ptr<DriverLoadingViewModel> create(platform::dispatch::SerialQueue& queue)
    {
        return create(queue, Options{});
    }

    State state() const
    {
        access("state");
        return state_;
    }
    const std::string& dextIdentifier() const { return dextIdentifier_; }
    // The sentence shown for `state`.
    std::string stateText() const;
    static std::string stateText(State state);

    void activate(const std::string& identifier);
    void deactivate(const std::string& identifier);

    // Request delegate, called on the queue.
    platform::service::ReplacementAction actionForReplacingExtension(
        const platform::service::ExtensionRequest& request, const platform::service::ExtensionProperties& existing,
        const platform::service::ExtensionProperties& replacement) override;
    void requestNeedsUserApproval(const platform::service::ExtensionRequest& request) override;
    void didFinishWithResult(const platform::service::ExtensionRequest& request,
                             platform::service::RequestResult result) override;
    void didFailWithError(const platform::service::ExtensionRequest& request, const std::string& error) override;

    DriverLoadingViewModel(platform::dispatch::SerialQueue& queue, Options options);

private:
    void apply(Event event);
    // After a finished activation: reports `finished` once the driver
    // answers, `failed` (with the reason) when it does not.
    void awaitDriver(std::shared_ptr<const platform::service::ExtensionRequest> request);

    platform::dispatch::SerialQueue& queue_;
    Options options_;
    State state_ = State::unloaded;
    std::string dextIdentifier_ = "com.brimlow.zir.driver.pci";
};

}  // namespace zir
