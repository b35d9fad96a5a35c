/*
 * Opens XPC connections to a daemon's named service and accepts the ones the daemon opens back.
 * openDaemonConnection is the base of the outgoing side: the version query and the ping both go
 * through it. Those one-off calls have no owner, so their handlers capture the connection and end
 * it when a reply or an error arrives. On the incoming side, the listener's delegate adds each
 * accepted connection to a mutex-guarded list that it shares with DaemonCallbackListener, and drop
 * empties that list.
 */
#include "apps/common/daemon_link.h"

namespace apps::common {

namespace xpc = platform::xpc;

// The emptiness and kind tests come first, so asBool is reached only on a boolean. A first value
// of another kind counts as no.
bool replyIsYes(const xpc::Array& values)
{
    return !values.empty() && values[0].is(xpc::Kind::Bool) && values[0].asBool();
}

std::optional<std::string> daemonVersionIn(const xpc::Array& values)
{
    // Only the first value is searched. An empty reply, a missing key and a version that is not a
    // string all end as nullopt.
    const xpc::Value* version = values.empty() ? nullptr : values[0].find("version");
    if (version == nullptr || !version->is(xpc::Kind::String)) {
        return std::nullopt;
    }
    return version->asString();
}

std::shared_ptr<xpc::Connection> openDaemonConnection(const std::string& machServiceName,
                                                      xpc::Interface remote, DaemonConnectionEvents events)
{
    auto connection = xpc::Connection::toService(machServiceName);
    connection->setRemoteInterface(std::move(remote));
    std::weak_ptr<xpc::Connection> weakConnection = connection;
    // Calling an empty std::function throws, so a handler is set only for an event the caller
    // supplied.
    if (events.interrupted) {
        connection->setInterruptionHandler(
            [weakConnection, interrupted = std::move(events.interrupted)] { interrupted(weakConnection); });
    }
    if (events.invalidated) {
        connection->setInvalidationHandler(
            [weakConnection, invalidated = std::move(events.invalidated)] { invalidated(weakConnection); });
    }
    // Resumed last, so that the interface and the handlers are in place before messages or events
    // flow.
    connection->resume();
    return connection;
}

void unregisterDaemonClient(const std::optional<std::string>& clientID,
                            const std::shared_ptr<xpc::Connection>& connection)
{
    if (!clientID || !connection) {
        return;
    }
    auto proxy = connection->remoteObjectProxy([](const xpc::Error&) {});
    // The call is made only when the proxy knows the selector. Both handlers are empty because the
    // outcome changes nothing here.
    if (proxy.responds("unregisterClient:reply:")) {
        proxy.call("unregisterClient:reply:", {xpc::Value(*clientID)}, [](xpc::Array) {});
    }
}

void DaemonCallbackListener::start(Configure configure)
{
    if (listener_) {
        listener_->invalidate();
    }
    listener_ = xpc::Listener::anonymous();
    // Runs on the listener's thread: configure and resume the connection,
    // and keep it so that teardown can end it.
    listener_->setDelegate([accepted = accepted_, configure = std::move(configure)](
                               const std::shared_ptr<xpc::Connection>& connection) {
        configure(*connection);
        connection->resume();
        // The list is reached through the captured shared pointer, not through `this`, so a
        // delegate call still running does not depend on the DaemonCallbackListener being alive.
        // The lock covers the list alone; `configure` has already run without it.
        std::lock_guard lock(accepted->mutex);
        // Ended connections are pruned at each accept, so a daemon that reconnects often does not
        // make the list grow without end.
        std::erase_if(accepted->connections, [](const auto& c) { return c->invalidated(); });
        accepted->connections.push_back(connection);
        return true;
    });
    listener_->resume();
}

void DaemonCallbackListener::drop()
{
    if (listener_) {
        listener_->invalidate();
        listener_.reset();
    }
    std::vector<std::shared_ptr<xpc::Connection>> connections;
    {
        std::lock_guard lock(accepted_->mutex);
        // Swapped out under the lock and invalidated after its release, so no invalidation runs
        // while the mutex is held.
        connections.swap(accepted_->connections);
    }
    for (auto& c : connections) {
        c->invalidate();
    }
}

void askDaemonVersion(const std::string& machServiceName, xpc::Interface remote,
                      std::shared_ptr<MainThread> main, DaemonLinePrinter print,
                      std::function<void(const std::string&)> onVersion)
{
    auto held = openDaemonConnection(machServiceName, std::move(remote));
    auto proxy = held->remoteObjectProxy([main, print, held](const xpc::Error& error) {
        const std::string line = "XPC error: " + error.describe();
        // `post` returns false when it drops the task, so the line is printed once, either there
        // or here.
        if (!main || !main->post([print, line] { print(line); })) {
            print(line);
        }
        // A one-off connection: nothing else will use it.
        held->invalidate();
    });
    if (!proxy.responds("getDaemonInfo:")) {
        return;
    }
    proxy.call("getDaemonInfo:", {}, [held, onVersion = std::move(onVersion)](xpc::Array values) {
        // Ended before the answer is examined, so a reply without a usable version closes the
        // connection too; `onVersion` is then not called.
        held->invalidate();
        if (auto version = daemonVersionIn(values)) {
            onVersion(*version);
        }
    });
}

xpc::RemoteProxy oneOffProxy(const std::shared_ptr<xpc::Connection>& connection, DaemonLinePrinter print,
                             std::string errorPrefix)
{
    // The handler owns a reference to the connection, so a caller may let go of its own. The
    // prefix is joined as it is and must bring its own separator.
    return connection->remoteObjectProxy([print = std::move(print), prefix = std::move(errorPrefix),
                                          held = connection](const xpc::Error& error) {
        print(prefix + error.describe());
        held->invalidate();
    });
}

void pingDaemon(const std::string& machServiceName, xpc::Interface remote, DaemonLinePrinter print)
{
    auto held = openDaemonConnection(machServiceName, std::move(remote));
    auto proxy = oneOffProxy(held, print, "Ping error: ");
    if (!proxy.responds("ping:")) {
        return;
    }
    proxy.call("ping:", {}, [print, held](xpc::Array values) {
        // An empty reply or a value that is not a boolean also prints "false"; the error line is
        // for XPC failures.
        print(std::string("Ping reply: ") + (replyIsYes(values) ? "true" : "false"));
        held->invalidate();
    });
}

platform::service::Status registerDaemonService(platform::service::AppService& service,
                                                const DaemonLinePrinter& print)
{
    std::string error;
    // A refusal does not end the function: the status is read and returned either way.
    if (!service.registerService(&error)) {
        print("SMAppService register error: " + error);
    }
    const auto status = service.status();
    print("Daemon status: " + std::to_string(static_cast<int>(status)));
    return status;
}

}  // namespace apps::common
