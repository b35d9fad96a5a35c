/*
 * Keeps the application connected to the daemon, follows the daemon's registration and passes
 * configurations both ways. A status refresh and the reconnect timer both go through
 * makeCallbackListener, connect and registerClient, in that order, because registering sends the
 * listener's endpoint over the open connection. Connection handlers hold the Shared object and not
 * the model: they print through it and reach the model on the main thread, if it still exists.
 * Pushed and reloaded bytes take one decoding path, and its outcome decides whether
 * saveConfiguration may replace what the daemon holds.
 */
#include "apps/utility/model/daemon_client_model.h"

#include "daemons/utility/protocol.h"

#include <mutex>

namespace brimlow {

namespace xpc = platform::xpc;
using ModelPtr = std::shared_ptr<BrimlowDaemonClientModel>;

// Owned jointly by the model and the handlers, so it outlasts the model while a handler still
// needs it. Its pointer back to the model is weak, and locking it tells whether the model is still
// there.
struct BrimlowDaemonClientModel::Shared : apps::common::ModelRelay<BrimlowDaemonClientModel> {
    // Handlers on connection queues outlive the model, but the sink the
    // lines go to belongs to whoever made the model and may be gone once
    // the model is: nothing is printed after `close`, and `close` waits for
    // a line being printed.
    void say(const std::string& line)
    {
        // Held while the line is printed, which is what makes close wait. The print function must
        // therefore not call say or close itself: the mutex is not recursive.
        std::lock_guard lock(printMutex);
        if (print) {
            print(line);
        }
    }
    void close()
    {
        std::lock_guard lock(printMutex);
        print = nullptr;
    }
    std::mutex printMutex;
    PrintLine print;  // guarded by printMutex
};

// main_ is taken from options_ and not from the parameter, which has been moved from by then; this
// relies on options_ being declared before main_.
BrimlowDaemonClientModel::BrimlowDaemonClientModel(DaemonAccessOptions options)
    : options_(std::move(options)), main_(options_.mainThread), shared_(std::make_shared<Shared>())
{
    // Filled in before the copy to shared_, so that the direct calls of options_.print, which do
    // not test it, have something to call.
    if (!options_.print) {
        options_.print = printToStandardOutput;
    }
    shared_->main = main_;
    shared_->print = options_.print;
}

ModelPtr BrimlowDaemonClientModel::create(DaemonAccessOptions options)
{
    auto model = apps::common::makeMainThreadOwned<BrimlowDaemonClientModel>(std::move(options));
    // The back pointer needs an existing shared_ptr, so it cannot be set in the constructor. Until
    // it is set, handlers find no model.
    model->shared_->model = model;
    BrimlowDaemonInstaller(model->options_).checkDaemonVersion();
    // The scheduled refresh keeps the model alive until it has run.
    model->main_->after(kFirstRefreshDelay, [model] { model->refreshDaemonStatus(); });
    return model;
}

// The order matters. The timer goes first so that no reconnect follows, the client is unregistered
// before its connection is invalidated, and the sink is closed last so that lines caused by the
// teardown can still be printed.
BrimlowDaemonClientModel::~BrimlowDaemonClientModel()
{
    if (reconnectTimer_ != 0) {
        main_->cancel(reconnectTimer_);
    }
    apps::common::unregisterDaemonClient(clientID_, serviceConnection_);
    if (serviceConnection_) {
        serviceConnection_->invalidate();
        // Let the invalidation line and a reply handler already running
        // finish while the line's sink surely exists.
        serviceConnection_->queue().sync([] {});
    }
    callbackListener_.drop();
    shared_->close();
}

// Made anew for each question instead of being kept in a member.
platform::service::AppService BrimlowDaemonClientModel::service() const
{
    return platform::service::AppService::daemonService(kUtilityDaemonPlistName, options_.bundleDir,
                                                        options_.backend);
}

// The connection is dereferenced without a test, so callers check serviceConnection_ first. The
// line is posted to the main thread and printed through shared, which needs no living model.
xpc::RemoteProxy BrimlowDaemonClientModel::proxyPrintingErrors()
{
    auto shared = shared_;
    return serviceConnection_->remoteObjectProxy([shared](const xpc::Error& error) {
        const std::string line = "XPC error: " + error.describe();
        shared->main->post([shared, line] { shared->say(line); });
    });
}

void BrimlowDaemonClientModel::refreshDaemonStatus()
{
    // A registration whose daemon nothing runs any more would otherwise
    // leave the application on default settings until installed again.
    std::string error;
    if (service().reviveOrphanedRegistration(&error)) {
        options_.print("Daemon was registered but not running; started it again");
    } else if (!error.empty()) {
        options_.print("Daemon was registered but not running and could not be started: " + error);
    }
    // Read after the attempt to revive the daemon, so that its effect is included.
    const int status = static_cast<int>(service().status());
    // Only a change leads to action. daemonStatus_ starts at 0, so a first refresh that finds 0
    // stops here and one that finds 1 connects. A connection lost while the status stays 1 is left
    // to the reconnect timer.
    if (status == daemonStatus_) {
        return;
    }
    if (status == static_cast<int>(platform::service::Status::Enabled)) {
        makeCallbackListener();
        connect();
        registerClient();
    } else {
        // Must come before dropConnection, which resets the connection this call is given.
        apps::common::unregisterDaemonClient(clientID_, serviceConnection_);
        dropConnection();
    }
    assign(daemonStatus_, static_cast<int>(service().status()), "daemonStatus");
    if (serviceConnection_) {
        requestDaemonInfo();
    }
}

void BrimlowDaemonClientModel::makeCallbackListener()
{
    auto shared = shared_;
    // Runs on the listener's thread.
    callbackListener_.start([shared](xpc::Connection& connection) {
        // Each accepted connection gets its own object. The handler captures only shared, so an
        // open connection does not keep the model alive.
        auto object = std::make_shared<xpc::ExportedObject>();
        object->handle("configurationDidChange:",
                       [shared](const xpc::CallContext&, xpc::Array arguments, xpc::Reply) {
                           if (arguments.empty()) {
                               return;
                           }
                           // The event is moved into the closure because the argument array ends
                           // with this call, while the model's state is touched later on the main
                           // thread.
                           shared->onMain([event = std::move(arguments[0])](BrimlowDaemonClientModel& m) {
                               m.handleConfigurationChange(event);
                           });
                       });
        connection.setExportedInterface(BrimlowDaemonClientListener());
        connection.setExportedObject(object);
    });
}

void BrimlowDaemonClientModel::connect()
{
    auto shared = shared_;
    apps::common::DaemonConnectionEvents events;
    // The handler passes on which connection was interrupted; by the time the main thread runs,
    // that one may have been replaced, and connectionLost compares.
    events.interrupted = [shared](const std::weak_ptr<xpc::Connection>& weakConnection) {
        shared->say("XPC connection interrupted");
        shared->onMain([weakConnection](BrimlowDaemonClientModel& m) { m.connectionLost(weakConnection.lock()); });
    };
    // Only prints and does not call connectionLost: dropConnection and the destructor invalidate
    // on purpose, so this is not treated as a loss.
    events.invalidated = [shared](const std::weak_ptr<xpc::Connection>&) {
        shared->say("XPC connection invalidated");
    };
    serviceConnection_ = apps::common::openDaemonConnection(
        kUtilityMachServiceName, BrimlowUtilityServiceProtocol(), std::move(events));
    // Set once the connection object is there; the daemon has not answered anything at this point.
    assign(isConnected_, true, "isConnected");
    requestDaemonInfo();
}

void BrimlowDaemonClientModel::requestDaemonInfo()
{
    if (!serviceConnection_) {
        return;
    }
    auto proxy = proxyPrintingErrors();
    if (!proxy.responds("getDaemonInfo:")) {
        return;
    }
    auto shared = shared_;
    proxy.call("getDaemonInfo:", {}, [shared](xpc::Array values) {
        // A reply without a version leaves the earlier text in place, "?" at first.
        auto version = apps::common::daemonVersionIn(values);
        if (!version) {
            return;
        }
        shared->onMain([text = std::move(*version)](BrimlowDaemonClientModel& m) {
            m.assign(m.daemonVersion_, text, "daemonVersion");
        });
    });
}

void BrimlowDaemonClientModel::registerClient()
{
    // Without a connection or a listener there is nothing to register with or to offer, so the
    // call does nothing. This is why both callers start the listener and connect first.
    if (!serviceConnection_ || !callbackListener_.listening()) {
        return;
    }
    auto endpoint = callbackListener_.endpoint();
    if (!endpoint.valid()) {
        return;
    }
    auto shared = shared_;
    std::weak_ptr<xpc::Connection> weakConnection = serviceConnection_;
    // A registration that fails leaves the daemon unable to push: start
    // over rather than stay connected in name only.
    auto proxy = serviceConnection_->remoteObjectProxy([shared, weakConnection](const xpc::Error& error) {
        const std::string line = "XPC error: " + error.describe();
        shared->onMain([line, weakConnection](BrimlowDaemonClientModel& m) {
            m.options_.print(line);
            m.connectionLost(weakConnection.lock());
        });
    });
    if (!proxy.responds("registerClient:reply:")) {
        return;
    }
    proxy.call("registerClient:reply:", {xpc::Value(std::move(endpoint))}, [shared](xpc::Array values) {
        // A reply that does not begin with a string is ignored and clientID_ keeps its value.
        if (values.empty() || !values[0].is(xpc::Kind::String)) {
            return;
        }
        const std::string id = values[0].asString();
        // Storing the id and printing the line share one main-thread task, in that order, so that
        // code reacting to the line already finds the id.
        shared->main->post([shared, id] {
            if (auto m = shared->model.lock()) {
                m->clientID_ = id;
                // The version asked for on connecting is lost when that call
                // came just before the daemon listened and this one after.
                if (m->daemonVersion_ == "?") {
                    m->requestDaemonInfo();
                }
            }
            shared->say("Registered clientID: " + id);
        });
    });
}

void BrimlowDaemonClientModel::dropConnection()
{
    // Also works without a connection, when only the flag and the listener are cleared. Resetting
    // the pointer is what makes a late report about the old connection fail the test in
    // connectionLost, and what lets reconnect go ahead.
    if (serviceConnection_) {
        serviceConnection_->invalidate();
        serviceConnection_.reset();
    }
    assign(isConnected_, false, "isConnected");
    callbackListener_.drop();
}

void BrimlowDaemonClientModel::connectionLost(const std::shared_ptr<xpc::Connection>& connection)
{
    // One loss can be reported twice, by the interruption handler and by a failed registration.
    // The first report drops the connection, so the second ends here and no second teardown
    // follows.
    if (!connection || connection != serviceConnection_) {
        return;  // an earlier connection, already replaced
    }
    options_.print("Daemon connection lost; reconnecting");
    dropConnection();
    scheduleReconnect();
}

void BrimlowDaemonClientModel::scheduleReconnect()
{
    // 0 means that no timer is pending. One pending attempt is enough, so further requests are
    // dropped.
    if (reconnectTimer_ != 0) {
        return;
    }
    // Weak, unlike the first refresh in create, so a waiting reconnect does not keep the model
    // alive.
    std::weak_ptr<BrimlowDaemonClientModel> weak = shared_from_this();
    reconnectTimer_ = main_->after(kReconnectDelay, [weak] {
        if (auto m = weak.lock()) {
            // Cleared before reconnecting; otherwise a loss during the new attempt could not
            // schedule the next one.
            m->reconnectTimer_ = 0;
            m->reconnect();
        }
    });
}

void BrimlowDaemonClientModel::reconnect()
{
    // A status refresh may have connected during the delay.
    if (serviceConnection_) {
        return;
    }
    const int status = static_cast<int>(service().status());
    // Recording the status matters: if daemonStatus_ stayed at 1, a later refresh that finds 1
    // again would see no change and not connect.
    if (status != static_cast<int>(platform::service::Status::Enabled)) {
        // Gone for good: the next refresh that sees it registered connects.
        assign(daemonStatus_, status, "daemonStatus");
        return;
    }
    // If the daemon is still down, an interruption or a failed registration leads back to
    // connectionLost and so to another attempt 1000 ms later.
    makeCallbackListener();
    connect();
    registerClient();
}

bool BrimlowDaemonClientModel::saveConfiguration(const Configuration& configuration)
{
    std::string bytes;
    try {
        bytes = configuration.encodeUnsorted();
    } catch (const std::exception&) {
        return false;
    }
    if (!serviceConnection_) {
        options_.print("Configuration not saved: not connected to the Daemon");
        return false;
    }
    // Set by noteDecoded. It stays until a document decodes or the shell calls
    // allowOverwritingUndecodable.
    if (undecodableOnDaemon_) {
        options_.print(
            "Configuration not saved: the Daemon holds a configuration this build could not read; it is kept "
            "until it is replaced on purpose");
        return false;
    }
    auto proxy = proxyPrintingErrors();
    if (!proxy.responds("setConfigurationData:reply:")) {
        return false;
    }
    auto shared = shared_;
    // The return value speaks only of the call being made. Whether the daemon stored the document
    // is known when the reply comes, and that is printed, not returned.
    return proxy.call("setConfigurationData:reply:", {xpc::Value(xpc::dataOf(bytes))},
                      [shared](xpc::Array values) {
                          const bool stored = apps::common::replyIsYes(values);
                          shared->say(stored ? "Successfully saved configuration to the Daemon"
                                             : "Failed to save configuration to the Daemon");
                      });
}

// Static and given the main thread, so that a reply handler can use it without touching the model.
// The completion runs from a posted task, not inside this call.
void BrimlowDaemonClientModel::decodeConfiguration(apps::common::MainThread& main, xpc::Data data,
                                                   std::function<void(std::shared_ptr<Configuration>)> completion)
{
    main.post([data = std::move(data), completion = std::move(completion)] {
        // The view points into the data owned by the closure, which is why data was moved in: the
        // bytes have to last until decode returns.
        const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
        auto configuration = Configuration::decode(bytes);
        if (completion) {
            completion(std::move(configuration));
        }
    });
}

// Success clears the flag. Bytes that do not decode set it, and the line is printed only when it
// was clear, so repeated pushes of the same bad document give one line. Empty bytes leave the flag
// as it is, since they hold no document to protect.
void BrimlowDaemonClientModel::noteDecoded(bool decoded, bool empty)
{
    if (decoded) {
        undecodableOnDaemon_ = false;
        return;
    }
    if (!empty && !undecodableOnDaemon_) {
        undecodableOnDaemon_ = true;
        options_.print(
            "The Daemon's configuration could not be read; it is kept, and saving is refused until it is replaced "
            "on purpose");
    }
}

void BrimlowDaemonClientModel::handleConfigurationChange(const xpc::Value& event)
{
    if (!event.is(xpc::Kind::Dictionary)) {
        return;
    }
    const xpc::Value* data = event.find("configurationData");
    if (data == nullptr || !data->is(xpc::Kind::Data)) {
        return;
    }
    // Noted now because the completion receives only the decoded result and could not tell empty
    // bytes from unreadable ones.
    const bool empty = data->asData().empty();
    std::weak_ptr<BrimlowDaemonClientModel> weak = shared_from_this();
    decodeConfiguration(*main_, data->asData(), [weak, empty](std::shared_ptr<Configuration> configuration) {
        auto m = weak.lock();
        if (!m) {
            return;
        }
        // Comes before the callback, so that a save made from within it is not refused because of
        // an earlier unreadable document.
        m->noteDecoded(configuration != nullptr, empty);
        if (configuration && m->onConfigurationChanged) {
            m->onConfigurationChanged(std::move(configuration));
        }
    });
}

void BrimlowDaemonClientModel::reloadConfigurationFromDisk(
    std::function<void(std::shared_ptr<Configuration>)> completion)
{
    if (!serviceConnection_) {
        // Posted and not called directly, so the caller sees the same order as with a real reply:
        // this function returns first. The completion is called without a test and must not be
        // empty.
        main_->post([completion] { completion(nullptr); });
        return;
    }
    auto proxy = proxyPrintingErrors();
    auto shared = shared_;
    // Until a registration has supplied an id, an empty string is sent.
    proxy.call("reloadConfigurationFromDiskForClientID:reply:", {xpc::Value(clientID_.value_or(std::string()))},
               [shared, completion](xpc::Array values) {
                   // A reply without data leaves this empty and still goes through decoding, so
                   // the completion is called with nothing instead of being skipped.
                   xpc::Data data;
                   if (!values.empty() && values[0].is(xpc::Kind::Data)) {
                       data = values[0].asData();
                   }
                   const bool empty = data.empty();
                   decodeConfiguration(*shared->main, std::move(data),
                                       [shared, completion, empty](std::shared_ptr<Configuration> configuration) {
                                           // The model may be gone by now; then only the note is
                                           // skipped and the completion still runs.
                                           if (auto m = shared->model.lock()) {
                                               m->noteDecoded(configuration != nullptr, empty);
                                           }
                                           completion(std::move(configuration));
                                       });
               });
}

}  // namespace brimlow
