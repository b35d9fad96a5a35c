#include "apps/install-driver/driver_loading.h"

#include "platform/log/log.h"

namespace zir {

using State = DriverLoadingStateMachine::State;
using Event = DriverLoadingStateMachine::Event;
namespace service = platform::service;

State DriverLoadingStateMachine::next(State state, Event event)
{
    using S = State;
    // One row per event, indexed by the state before it.
    static constexpr std::array<S, 7> installDext{S::activating, S::activating, S::stateError, S::activating,
                                                  S::activating, S::activating, S::activating};
    static constexpr std::array<S, 7> uninstallDext{S::deactivating, S::stateError,   S::stateError,  S::stateError,
                                                    S::deactivating, S::deactivating, S::deactivating};
    static constexpr std::array<S, 7> approval{S::stateError, S::needsApproval, S::stateError, S::needsApproval,
                                               S::stateError, S::stateError,    S::stateError};
    static constexpr std::array<S, 7> finished{S::stateError, S::activated,  S::deactivated, S::activated,
                                               S::stateError, S::stateError, S::stateError};
    static constexpr std::array<S, 7> failed{S::stateError, S::stateError, S::stateError, S::stateError,
                                             S::stateError, S::stateError, S::stateError};
    const auto at = static_cast<std::size_t>(state);
    switch (event) {
    case Event::installDext:
    case Event::replacement:
        return installDext.at(at);
    case Event::uninstallDext:
        return uninstallDext.at(at);
    case Event::approval:
        return approval.at(at);
    case Event::finished:
        return finished.at(at);
    case Event::failed:
        return failed.at(at);
    }
    return S::stateError;
}

DriverLoadingViewModel::DriverLoadingViewModel(platform::dispatch::SerialQueue& queue, Options options)
    : queue_(queue), options_(std::move(options))
{
}

std::shared_ptr<DriverLoadingViewModel> DriverLoadingViewModel::create(platform::dispatch::SerialQueue& queue,
                                                                       Options options)
{
    return std::make_shared<DriverLoadingViewModel>(queue, std::move(options));
}

std::string DriverLoadingViewModel::stateText(State state)
{
    switch (state) {
    case State::unloaded:
        return "Choose your action.";
    case State::activating:
        return "Activating Driver, please wait.";
    case State::deactivating:
        return "Deactivating Driver, please wait.";
    case State::needsApproval:
        return "Please follow the prompt to approve Driver.";
    case State::activated:
        return "Driver has been activated and is ready to use.";
    case State::deactivated:
        return "Driver has been deactivated.";
    case State::stateError:
        return "Driver has experienced an error during.\nPlease check the logs to find the error.";
    }
    return {};
}

std::string DriverLoadingViewModel::stateText() const
{
    return stateText(state());
}

void DriverLoadingViewModel::apply(Event event)
{
    assign(state_, DriverLoadingStateMachine::next(state_, event), "state");
}

void DriverLoadingViewModel::activate(const std::string& identifier)
{
    auto request = service::ExtensionRequest::activationRequest(identifier, queue_, options_.bundleDir,
                                                                options_.backend);
    request->setDelegate(weak_from_this());
    service::ExtensionManager::sharedManager().submitRequest(request);
    apply(Event::installDext);
}

void DriverLoadingViewModel::deactivate(const std::string& identifier)
{
    auto request = service::ExtensionRequest::deactivationRequest(identifier, queue_, options_.bundleDir,
                                                                  options_.backend);
    request->setDelegate(weak_from_this());
    service::ExtensionManager::sharedManager().submitRequest(request);
    apply(Event::uninstallDext);
}

namespace {
std::string describe(const service::ExtensionProperties& properties)
{
    return "<" + properties.bundleIdentifier + " " + properties.program.string() + ">";
}
}  // namespace

service::ReplacementAction DriverLoadingViewModel::actionForReplacingExtension(
    const service::ExtensionRequest&, const service::ExtensionProperties& existing,
    const service::ExtensionProperties& replacement)
{
    platform::log::defaultLog().write(platform::log::Type::Default,
                                      "sysex actionForReplacingExtension: " + describe(existing) + " " +
                                          describe(replacement));
    apply(Event::replacement);
    return service::ReplacementAction::Replace;
}

void DriverLoadingViewModel::requestNeedsUserApproval(const service::ExtensionRequest&)
{
    platform::log::defaultLog().write(platform::log::Type::Default, "sysex requestNeedsUserApproval");
    apply(Event::approval);
}

void DriverLoadingViewModel::didFinishWithResult(const service::ExtensionRequest&, service::RequestResult result)
{
    platform::log::defaultLog().write(platform::log::Type::Default,
                                      "sysex didFinishWithResult: " + std::to_string(static_cast<int>(result)));
    apply(Event::finished);
}

void DriverLoadingViewModel::didFailWithError(const service::ExtensionRequest&, const std::string& error)
{
    platform::log::defaultLog().write(platform::log::Type::Default, "sysex didFailWithError: " + error);
    apply(Event::failed);
}

}  // namespace zir
