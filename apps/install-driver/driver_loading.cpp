/*
 * Turns presses and the system's answers into one of seven states, and each state into the
 * sentence shown for it. A press submits a request with the model as its delegate and then moves
 * the state; the delegate calls move it on through the same table lookup. A finished deactivation
 * settles at once, while a finished activation hands over to a detached thread that polls the
 * driver's socket and posts the outcome back to the model's queue. That thread works on copies and
 * a weak pointer, so the state itself is touched only on the queue.
 */
#include "apps/install-driver/driver_loading.h"
#include "platform/base/file_stream.h"

#include "platform/base/unique_fd.h"
#include "platform/iokit/iokit.h"
#include "platform/log/log.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>
#include <vector>

namespace zir {

using State = DriverLoadingStateMachine::State;
using Event = DriverLoadingStateMachine::Event;
namespace service = platform::service;

// A pure lookup: the enumerator's number is the column, so the order of State and of these arrays
// must change together. For example, approval in activating (1) gives needsApproval, and finished
// there (3) gives activated.
State DriverLoadingStateMachine::next(State state, Event event)
{
    using S = State;
    // One row per event, indexed by the state before it.
    static constexpr std::array<S, 7> installDext{S::activating, S::activating, S::stateError, S::activating,
                                                  S::activating, S::activating, S::activating};
    // Removal may start from a settled state (0, 4, 5, 6); during a pending request it is a
    // conflict and gives stateError.
    static constexpr std::array<S, 7> uninstallDext{S::deactivating, S::stateError,   S::stateError,  S::stateError,
                                                    S::deactivating, S::deactivating, S::deactivating};
    static constexpr std::array<S, 7> approval{S::stateError, S::needsApproval, S::stateError, S::needsApproval,
                                               S::stateError, S::stateError,    S::stateError};
    // Only a pending request can finish. After a conflict the state is stateError (6), and a late
    // finish leaves it there.
    static constexpr std::array<S, 7> finished{S::stateError, S::activated,  S::deactivated, S::activated,
                                               S::stateError, S::stateError, S::stateError};
    static constexpr std::array<S, 7> failed{S::stateError, S::stateError, S::stateError, S::stateError,
                                             S::stateError, S::stateError, S::stateError};
    // at() throws std::out_of_range for a number above 6 instead of reading past the row.
    const auto at = static_cast<std::size_t>(state);
    switch (event) {
    // A replacement is part of an installation, so it shares that row: in needsApproval it leads
    // back to activating.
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
    // The model must be owned by a shared_ptr: weak_from_this() yields an empty pointer otherwise,
    // and the delegate and the wait for the driver both depend on it.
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
    // Reads through state() and not the field, so that access("state") is called and an observer
    // of the sentence is tied to the state.
    return stateText(state());
}

void DriverLoadingViewModel::apply(Event event)
{
    // The one place that changes state_. The key must stay the same as the one in state().
    assign(state_, DriverLoadingStateMachine::next(state_, event), "state");
}

void DriverLoadingViewModel::activate(const std::string& identifier)
{
    auto request = service::ExtensionRequest::activationRequest(identifier, queue_, options_.bundleDir,
                                                                options_.backend);
    // Set before submitting, so that no answer can precede the delegate; the pointer is weak, so
    // it does not keep the model alive.
    request->setDelegate(weak_from_this());
    service::ExtensionManager::sharedManager().submitRequest(request);
    // An answer queued to the serial queue meanwhile runs after this task, so installDext is
    // applied ahead of it.
    apply(Event::installDext);
}

// The request goes out even when the table calls it a conflict: in activating it is submitted and
// the state becomes stateError.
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

// Agrees to each replacement without comparing versions; both sides are only logged.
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

void DriverLoadingViewModel::didFinishWithResult(const service::ExtensionRequest& request,
                                                 service::RequestResult result)
{
    if (request.kind() == service::ExtensionRequest::Kind::Activation) {
        // The state stays pending during the wait. The shared pointer keeps the request alive
        // after this callback returns, since the thread and its final report still use it.
        awaitDriver(request.shared_from_this());
        return;
    }
    platform::log::defaultLog().write(platform::log::Type::Default,
                                      "sysex didFinishWithResult: " + std::to_string(static_cast<int>(result)));
    apply(Event::finished);
}

namespace {

// Whether process `pid` listens on the driver's socket: another host of
// the same root answering there is no sign that ours runs.
bool driverAnswers(pid_t pid)
{
    const std::string path = platform::iokit::serviceSocketPath().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating null, which the copy below includes: with the 108 bytes of
    // Linux, a path of 107 characters fits and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const platform::base::UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    // A missing socket file or one without a listener fails here, which the caller treats as not
    // serving yet.
    if (!probe || ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    // A client's peer credentials are those of the process that listens.
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == pid;
}

// The program's own last line in its log (the supervisor's notes left out):
// why it ended.
std::string lastWords(const std::optional<std::filesystem::path>& log)
{
    std::string last;
    if (!log) {
        return last;
    }
    platform::base::InputFile in(*log);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 matches only at the start of the line, so a line that merely
        // mentions the supervisor further on still counts.
        if (!line.empty() && line.rfind("zirServiceSupervisor:", 0) != 0) {
            last = line;
        }
    }
    return last;
}

}  // namespace

// Runs on its own thread because the polling sleeps, by default for up to 30 seconds, and would
// hold up the queue. The options are copied so that the thread never reads the model's members
// while waiting.
void DriverLoadingViewModel::awaitDriver(std::shared_ptr<const service::ExtensionRequest> request)
{
    // The thread holds the model weakly: a model dropped meanwhile ends the
    // wait, and nothing is posted for it.
    std::thread([weak = weak_from_this(), request = std::move(request), options = options_] {
        service::AppService extension =
            service::AppService::systemExtension(request->identifier(), options.bundleDir, options.backend);
        // The deadline is tested after the probe, so even a timeout of zero gives the driver one
        // chance to answer.
        const auto end = std::chrono::steady_clock::now() + options.answerTimeout;
        std::string failure;
        for (;;) {
            if (weak.expired()) {
                return;
            }
            // Asked anew in each round, so a driver restarted under another pid is compared with
            // its current one.
            const auto pid = extension.daemonPid();
            if (pid && driverAnswers(*pid)) {
                break;
            }
            if (!pid) {
                const std::string why = lastWords(extension.logPath());
                failure = "the driver program ended without serving" + (why.empty() ? std::string() : ": " + why);
                break;
            }
            if (std::chrono::steady_clock::now() >= end) {
                failure = "the driver did not answer on " + platform::iokit::serviceSocketPath().string();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!failure.empty()) {
            // Nothing half-activated stays behind.
            std::string ignored;
            // Done before the failure is posted, so whoever sees stateError finds the removal
            // already attempted. Its own error is dropped in favour of the first reason.
            extension.unregisterService(&ignored);
        }
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // Captures the weak pointer and not `self`, so a task still in the queue does not prolong
        // the model's life; it is locked again when the task runs.
        self->queue_.async([weak, request, failure] {
            auto model = weak.lock();
            if (!model) {
                return;
            }
            if (!failure.empty()) {
                // Takes the same path as a request the system refused, giving the same log line
                // and event.
                model->didFailWithError(*request, failure);
                return;
            }
            platform::log::defaultLog().write(
                platform::log::Type::Default,
                "sysex didFinishWithResult: " + std::to_string(static_cast<int>(service::RequestResult::Completed)));
            model->apply(Event::finished);
        });
    }).detach();
}

// The reason goes to the log only; the sentence for stateError sends the user there.
void DriverLoadingViewModel::didFailWithError(const service::ExtensionRequest&, const std::string& error)
{
    platform::log::defaultLog().write(platform::log::Type::Default, "sysex didFailWithError: " + error);
    apply(Event::failed);
}

}  // namespace zir
