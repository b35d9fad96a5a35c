/*
 * Keeps the application connected to the NMOS daemon and mirrors the daemon's state in fields that
 * the views read on the main thread. A repeating monitor job compares the service status with the
 * connection held, and either sets up listener, connection and registration in that order or tears
 * them down. Replies and connection events may arrive on other threads, so they go through the
 * `Shared` relay to the main thread before they touch the model. Requests pass through `send` and
 * `sendingProxy`, which refuse them without a connection, and the device, sender and receiver
 * requests also need the client ID that registration yields.
 */
#include "apps/nmos-utility/model/nmos_daemon_client_model.h"

#include "daemons/common/daemon_service.h"
#include "daemons/nmos/service/protocol.h"

#include <uuid/uuid.h>

namespace pellory {

namespace xpc = platform::xpc;
using Model = PelloryNMOSDaemonClientModel;
using apps::common::replyIsYes;
using platform::service::Status;

// What handlers and reply blocks capture in place of the model. It reaches the model through a
// weak pointer, so a late reply does not prolong the model's life, while `print` still works after
// the model is gone.
struct Model::Shared : apps::common::ModelRelay<Model> {
    PrintLine print;
};

std::string Model::newIdentifier()
{
    uuid_t id;
    uuid_generate_random(id);
    // The text form of a UUID has 36 characters, and the last byte holds the terminating null.
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

// `main_` is initialised from `options_`, not from the parameter, which has been moved from by
// then. This needs `options_` to be declared before `main_` in the class.
Model::PelloryNMOSDaemonClientModel(NMOSDaemonAccessOptions options)
    : options_(std::move(options)), main_(options_.mainThread), shared_(std::make_shared<Shared>())
{
    if (!options_.print) {
        options_.print = printLineToStandardOutput;
    }
    // Written back so that code handed `options_`, such as the installer, sees the same main
    // thread as the model.
    options_.mainThread = main_;
    shared_->main = main_;
    shared_->print = options_.print;
}

// Monitoring starts here and not in the constructor because its jobs take `weak_from_this()`,
// which is still empty while the object is being constructed. The relay's weak pointer is also set
// before monitoring starts, since replies find the model through it.
std::shared_ptr<Model> Model::create(NMOSDaemonAccessOptions options)
{
    auto model = apps::common::makeMainThreadOwned<Model>(std::move(options));
    model->shared_->model = model;
    PelloryNMOSDaemonInstaller::checkDaemonVersion(model->options_);
    model->startMonitoring();
    std::weak_ptr<Model> weak = model;
    // Until this fires, `connectionState` shows a service that is not enabled as connecting. The
    // job is not cancelled on destruction; the weak pointer makes it do nothing then.
    model->main_->after(kStartupGrace, [weak] {
        if (auto m = weak.lock()) {
            m->assign(m->startupGraceElapsed_, true, "startupGraceElapsed");
        }
    });
    return model;
}

Model::~PelloryNMOSDaemonClientModel()
{
    if (monitorTask_ != 0) {
        main_->cancel(monitorTask_);
    }
    cancelRegistrationRetry();
    // Unregistering uses the connection, so it has to come before the invalidation below.
    apps::common::unregisterDaemonClient(clientID_, serviceConnection_);
    if (serviceConnection_) {
        serviceConnection_->invalidate();
    }
    callbackListener_.drop();
}

// An answering daemon outranks the service status. Without an answer, an enabled service counts as
// connecting for as long as it takes, even after the grace period. A service that is not enabled
// counts as connecting during the grace period and as not connected afterwards.
Model::ConnectionState Model::connectionState() const
{
    if (isConnected()) {
        return ConnectionState::connected;
    }
    if (daemonStatus() == static_cast<int>(Status::Enabled)) {
        return ConnectionState::connecting;
    }
    return startupGraceElapsed() ? ConnectionState::notConnected : ConnectionState::connecting;
}

platform::service::AppService Model::service() const
{
    return PelloryNMOSDaemonInstaller::service(options_);
}

// A pending pass is cancelled first, because each pass schedules the next one: a second call would
// otherwise leave two chains of polls running side by side.
void Model::startMonitoring()
{
    if (monitorTask_ != 0) {
        main_->cancel(monitorTask_);
        monitorTask_ = 0;
    }
    std::weak_ptr<Model> weak = weak_from_this();
    // The first pass runs at once, as a job of its own on the main thread.
    monitorTask_ = main_->after(apps::common::Duration(0), [weak] {
        if (auto m = weak.lock()) {
            m->monitorPass();
        }
    });
}

void Model::monitorPass()
{
    // The job with this ID is the one now running, so the ID is spent and must not be cancelled
    // later.
    monitorTask_ = 0;
    pollDaemonService();
    std::weak_ptr<Model> weak = weak_from_this();
    // The period is chosen after the poll, so a tear-down in this very pass already selects the
    // period for the unconnected state.
    monitorTask_ = main_->after(isConnected_ ? apps::common::Duration(kConnectedPollPeriod) : apps::common::Duration(kPollPeriod), [weak] {
        if (auto m = weak.lock()) {
            m->monitorPass();
        }
    });
}

// Compares the status with whether a connection exists, not with the previous status. That is how
// a connection dropped by `connectionLost` comes back while the service stays enabled: the next
// pass finds no connection and sets up again.
void Model::pollDaemonService()
{
    const int status = static_cast<int>(service().status());
    assign(daemonStatus_, status, "daemonStatus");
    if (status == static_cast<int>(Status::Enabled) && !serviceConnection_) {
        setUp();
    } else if (status != static_cast<int>(Status::Enabled) && serviceConnection_) {
        tearDown();
    }
}

// Acts on a change of status only, unlike `pollDaemonService`. If the status is unchanged and the
// connection was dropped, nothing is set up here: `requestDaemonInfo` returns at once and the next
// monitor pass does the work.
void Model::refreshDaemonStatus()
{
    const int status = static_cast<int>(service().status());
    if (status != daemonStatus_) {
        assign(daemonStatus_, status, "daemonStatus");
        if (status == static_cast<int>(Status::Enabled)) {
            setUp();
        } else {
            tearDown();
        }
    }
    requestDaemonInfo();
}

// The order matters: `registerClient` sends the listener's endpoint over the connection, and
// returns without registering if either one is not there yet.
void Model::setUp()
{
    makeCallbackListener();
    connect();
    registerClient();
}

void Model::makeCallbackListener()
{
    callbackListener_.drop();
    // The blocks below run off the main thread, so they hold the relay and not `this`.
    auto shared = shared_;
    // Runs on the listener's thread.
    callbackListener_.start([shared](xpc::Connection& connection) {
        auto object = std::make_shared<xpc::ExportedObject>();
        object->handle("configurationDidChange:", [shared](const xpc::CallContext&, xpc::Array arguments, xpc::Reply) {
            // A message without an argument leaves the stored configuration alone, whereas an
            // argument that is no dictionary replaces it with an empty one, in
            // `storeConfiguration`.
            if (arguments.empty()) {
                return;
            }
            shared->onMain([value = std::move(arguments[0])](Model& m) { m.storeConfiguration(value); });
        });
        // Activations by an NMOS controller concern programs that stream;
        // this application only builds devices, so they are accepted and
        // left alone.
        object->handle("receiverDidActivateWithID:deviceID:sdpDictionary:",
                       [](const xpc::CallContext&, xpc::Array, xpc::Reply) {});
        object->handle("senderDidActivateWithID:deviceID:masterEnable:activeParameters:",
                       [](const xpc::CallContext&, xpc::Array, xpc::Reply) {});
        connection.setExportedInterface(PelloryNMOSDaemonClientListener());
        connection.setExportedObject(object);
    });
}

// Both events carry a weak pointer to the connection they belong to. The model compares it with
// the current connection on the main thread, because an event may be delivered after that
// connection was replaced.
void Model::connect()
{
    auto shared = shared_;
    apps::common::DaemonConnectionEvents events;
    events.interrupted = [shared](const std::weak_ptr<xpc::Connection>& weakConnection) {
        shared->print("XPC connection interrupted");
        shared->onMain([weakConnection](Model& m) { m.connectionLost(weakConnection.lock()); });
    };
    events.invalidated = [shared](const std::weak_ptr<xpc::Connection>& weakConnection) {
        shared->print("XPC connection invalidated");
        shared->onMain([weakConnection](Model& m) { m.connectionInvalidated(weakConnection.lock()); });
    };
    serviceConnection_ = apps::common::openDaemonConnection(
        kNMOSMachServiceName, PelloryNMOSDaemonServiceProtocol(), std::move(events));
    // Opening a connection does not prove that a daemon answers. `isConnected_` turns true only
    // when the reply to this request holds a version.
    requestDaemonInfo();
}

// Reached from an interruption and from a failed set-up message, so one breakdown may call it more
// than once. After the first call the connection no longer matches and the rest return early. A
// registration retry still pending does no harm, since it checks the connection too.
void Model::connectionLost(const std::shared_ptr<xpc::Connection>& connection)
{
    if (!connection || connection != serviceConnection_) {
        return;  // an earlier connection, already replaced
    }
    assign(isConnected_, false, "isConnected");
    // The daemon process that knew this client is gone: its client ID means
    // nothing to the next one. Drop both; the monitor loop sets up again.
    serviceConnection_->invalidate();
    serviceConnection_.reset();
    callbackListener_.drop();
    assign(clientID_, std::optional<std::string>(), "clientID");
    assign(registrationRefusal_, std::optional<std::string>(), "registrationRefusal");
}

void Model::connectionInvalidated(const std::shared_ptr<xpc::Connection>& connection)
{
    if (!connection || connection != serviceConnection_) {
        return;  // one the model dropped itself
    }
    assign(isConnected_, false, "isConnected");
    // The connection is already invalid, so it is just released. The empty pointer is what makes
    // the next monitor pass set up again if the service is still enabled.
    serviceConnection_.reset();
    callbackListener_.drop();
    cancelRegistrationRetry();
    assign(registrationRefusal_, std::optional<std::string>(), "registrationRefusal");
}

void Model::tearDown()
{
    // Done while the connection is still open, as the daemon is told over it.
    apps::common::unregisterDaemonClient(clientID_, serviceConnection_);
    if (serviceConnection_) {
        // The member is emptied before the invalidation, so that the resulting event finds no
        // matching connection and `connectionInvalidated` ignores it.
        auto connection = std::move(serviceConnection_);
        serviceConnection_.reset();
        connection->invalidate();
    }
    callbackListener_.drop();
    cancelRegistrationRetry();
    assign(registrationRefusal_, std::optional<std::string>(), "registrationRefusal");
    assign(isConnected_, false, "isConnected");
}

// Sends the listener's endpoint to the daemon and stores the client ID that comes back. There are
// three outcomes: an ID, a refusal that is retried on the same connection, or another error, which
// drops the connection.
void Model::registerClient()
{
    if (!serviceConnection_ || !callbackListener_.listening()) {
        return;
    }
    auto endpoint = callbackListener_.endpoint();
    if (!endpoint.valid()) {
        return;
    }
    auto shared = shared_;
    std::weak_ptr<xpc::Connection> weakConnection = serviceConnection_;
    // A refusal is no failure of the connection: it stays, and the
    // registration is tried again on it later.
    auto proxy = sendingProxy("registerClient:reply:", false, true, [shared, weakConnection](const xpc::Error& error) {
        // Returning false hands the error back to the handler in `sendingProxy`, which prints it
        // and drops the connection, as this is a set-up message. Returning true below keeps the
        // connection.
        if (error.code != daemons::kRegistrationRefused) {
            return false;
        }
        shared->onMain([weakConnection, why = error.text](Model& m) {
            m.registrationRefused(weakConnection.lock(), why);
        });
        return true;
    });
    if (!proxy) {
        return;
    }
    proxy->call("registerClient:reply:", {xpc::Value(std::move(endpoint))}, [shared, weakConnection](xpc::Array values) {
        if (values.empty() || !values[0].is(xpc::Kind::String)) {
            return;
        }
        const std::string id = values[0].asString();
        // Posted directly rather than through `onMain`, because the line at the end is printed
        // even if the model is gone or the registration is stale.
        shared->main->post([shared, id, weakConnection] {
            auto m = shared->model.lock();
            // A registration with a connection already dropped is stale.
            if (m && m->serviceConnection_ && m->serviceConnection_ == weakConnection.lock()) {
                // Success puts the wait back to its first value, so a later refusal does not start
                // with a long one.
                m->registrationRetry_ = kRegistrationRetry;
                m->assign(m->registrationRefusal_, std::optional<std::string>(), "registrationRefusal");
                m->assign(m->clientID_, std::optional<std::string>(id), "clientID");
            }
            shared->print("Registered clientID: " + id);
        });
    });
}

// Retries with a wait that doubles up to a limit. If the wait stands at 4 s, this refusal is
// retried after 4 s and the next one after 8 s, or after `kLongestRegistrationRetry` if that is
// shorter. The wait is kept across reconnections until a registration succeeds.
void Model::registrationRefused(const std::shared_ptr<xpc::Connection>& connection, const std::string& why)
{
    if (!connection || connection != serviceConnection_) {
        return;  // a connection dropped meanwhile: its setting up starts afresh
    }
    assign(registrationRefusal_, std::optional<std::string>(why), "registrationRefusal");
    const auto wait = registrationRetry_;
    registrationRetry_ = std::min<apps::common::Duration>(2 * registrationRetry_, kLongestRegistrationRetry);
    options_.print("The daemon refused to register this application (" + why + "); trying again in " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s");
    // At most one retry is pending at a time.
    cancelRegistrationRetry();
    std::weak_ptr<Model> weak = weak_from_this();
    std::weak_ptr<xpc::Connection> weakConnection = connection;
    registrationTask_ = main_->after(wait, [weak, weakConnection] {
        auto m = weak.lock();
        if (!m) {
            return;
        }
        m->registrationTask_ = 0;
        // The connection may have been replaced or the client registered during the wait; either
        // makes this retry pointless.
        if (m->serviceConnection_ && m->serviceConnection_ == weakConnection.lock() && !m->clientID_) {
            m->registerClient();
        }
    });
}

void Model::cancelRegistrationRetry()
{
    if (registrationTask_ != 0) {
        main_->cancel(registrationTask_);
        registrationTask_ = 0;
    }
}

// Sends two independent requests: the first reply marks the daemon as connected, the second fills
// the configuration. They count as set-up messages, so an error on either drops the connection,
// also when the request came from `refreshDaemonStatus`.
void Model::requestDaemonInfo()
{
    if (!serviceConnection_) {
        return;
    }
    auto proxy = sendingProxy("getDaemonInfo:", false, true);
    if (!proxy) {
        return;
    }
    auto shared = shared_;
    proxy->call("getDaemonInfo:", {}, [shared](xpc::Array values) {
        shared->onMain([values = std::move(values)](Model& m) {
            const auto version = apps::common::daemonVersionIn(values);
            // A reply without a version changes nothing, so `isConnected_` keeps its value. The
            // use of `values[0]` below relies on `daemonVersionIn` finding no version in an empty
            // reply.
            if (!version) {
                return;
            }
            const xpc::Value* configured = values[0].find("configured");
            m.assign(m.isConnected_, true, "isConnected");
            m.assign(m.daemonVersion_, *version, "daemonVersion");
            // A missing key or a value that is not a boolean counts as not configured.
            m.assign(m.isConfigured_, configured != nullptr && configured->is(xpc::Kind::Bool) && configured->asBool(),
                     "isConfigured");
        });
    });
    proxy->call("getConfiguration:", {}, [shared](xpc::Array values) {
        shared->onMain([values = std::move(values)](Model& m) {
            m.storeConfiguration(values.empty() ? xpc::Value() : values[0]);
        });
    });
}

// Both the reply to `getConfiguration:` and the daemon's change notice end here. Anything but a
// dictionary, null included, clears the stored configuration instead of keeping the old one.
void Model::storeConfiguration(const xpc::Value& value)
{
    assign(currentConfiguration_, value.is(xpc::Kind::Dictionary) ? value.asDictionary() : xpc::Dictionary{},
           "currentConfiguration");
}

// Gives a proxy only if the message can go out now: there is a connection, the proxy responds to
// `selector`, and a client ID exists where one is needed. On an error, `handled` is asked first
// and may claim it by returning true; otherwise the error is printed, and for a set-up message the
// connection is dropped.
std::optional<xpc::RemoteProxy> Model::sendingProxy(const std::string& selector, bool needsClientID,
                                                   bool setUpMessage, std::function<bool(const xpc::Error&)> handled)
{
    if (!serviceConnection_) {
        return std::nullopt;
    }
    auto shared = shared_;
    std::weak_ptr<xpc::Connection> weakConnection = serviceConnection_;
    auto proxy = serviceConnection_->remoteObjectProxy([shared, weakConnection, setUpMessage,
                                                        handled = std::move(handled)](const xpc::Error& error) {
        if (handled && handled(error)) {
            return;
        }
        const std::string line = "XPC error: " + error.describe();
        // If the main thread takes no more jobs, the line is printed on the calling thread and the
        // drop is skipped, as it would need the main thread as well.
        if (!shared->main->post([shared, line] { shared->print(line); })) {
            shared->print(line);
            return;
        }
        // A set-up message that fails (a daemon still starting, or gone)
        // leaves a connection that will never register: drop it, so that
        // the monitor loop sets up again.
        if (setUpMessage) {
            shared->onMain([weakConnection](Model& m) { m.connectionLost(weakConnection.lock()); });
        }
    });
    if (!proxy.responds(selector) || (needsClientID && !clientID_)) {
        return std::nullopt;
    }
    return proxy;
}

// Returns whether the message was sent. On false the callers run their completion themselves, so
// `onReply` must not run in that case, or the completion would be called twice. On true, `onReply`
// runs on the main thread when a reply arrives and the model still exists.
bool Model::send(const std::string& selector, xpc::Array arguments, bool needsClientID,
                 std::function<void(Model*, const xpc::Array&)> onReply)
{
    auto proxy = sendingProxy(selector, needsClientID);
    if (!proxy) {
        return false;
    }
    auto shared = shared_;
    return proxy->call(selector, std::move(arguments), [shared, onReply](xpc::Array values) {
        // A reply for a model that is gone has no view left to tell.
        shared->onMain([onReply, values = std::move(values)](Model& m) { onReply(&m, values); });
    });
}

// Needs no client ID, so it works before registration. It does not alter `currentConfiguration_`,
// which follows from what the daemon reports.
void Model::updateConfiguration(xpc::Dictionary changes, BoolCompletion completion)
{
    auto print = options_.print;
    const bool sent = send("updateConfiguration:reply:", {xpc::Value(std::move(changes))}, false,
                           [print, completion](Model* m, const xpc::Array& values) {
                               const bool accepted = replyIsYes(values);
                               if (accepted) {
                                   // Set on acceptance only; a refused change leaves the flag as
                                   // it was, since an earlier configuration may still be in force.
                                   m->assign(m->isConfigured_, true, "isConfigured");
                               }
                               if (!accepted) {
                                   print("Daemon configured failed to apply");
                               }
                               print(std::string("Daemon configuration applied: ") + (accepted ? "true" : "false"));
                               if (completion) {
                                   completion(accepted);
                               }
                           });
    if (!sent && completion) {
        completion(false);
    }
}

// A best effort: the reply is ignored, and without a connection or client ID nothing is sent.
void Model::withdraw(const std::string& selector, xpc::Array arguments)
{
    if (auto proxy = sendingProxy(selector, true)) {
        proxy->call(selector, std::move(arguments), [](xpc::Array) {});
    }
}

// The device ID is made here and not by the daemon, so it is known even when the daemon answers
// no, and the device can then be withdrawn by it. `completion` is called without a check and must
// not be empty.
void Model::createDevice(const std::string& label, const std::optional<std::string>& description,
                         IDCompletion completion)
{
    const std::string deviceID = newIdentifier();
    const std::string client = clientID_.value_or(std::string());
    const bool sent = send("createDeviceWithLabel:description:deviceID:forClientID:reply:",
                           {xpc::Value(label), description ? xpc::Value(*description) : xpc::Value(),
                            xpc::Value(deviceID), xpc::Value(client)},
                           true, [deviceID, client, completion](Model* m, const xpc::Array& values) {
                               if (replyIsYes(values)) {
                                   completion(deviceID);
                                   return;
                               }
                               // The daemon may have recorded it anyway (no
                               // node running) and would add it to the node
                               // later: withdraw it.
                               if (m->clientID_ == client) {
                                   m->withdraw("removeDeviceID:forClientID:reply:",
                                               {xpc::Value(deviceID), xpc::Value(client)});
                               }
                               completion(std::nullopt);
                           });
    if (!sent) {
        completion(std::nullopt);
    }
}

// The path shared by senders and receivers, which differ in their selectors and ID key. It works
// as `createDevice` does, including the withdrawal after a refusal, and also needs a `completion`
// that is not empty.
void Model::addEndpoint(const std::string& selector, const std::string& withdrawSelector, const std::string& idKey,
                        const std::string& deviceID, xpc::Dictionary dictionary, IDCompletion completion)
{
    const std::string id = newIdentifier();
    // Replaces any value the caller put under this key, so the ID sent is the one reported and
    // withdrawn.
    dictionary[idKey] = xpc::Value(id);
    const std::string client = clientID_.value_or(std::string());
    const bool sent = send(selector,
                           {xpc::Value(std::move(dictionary)), xpc::Value(deviceID), xpc::Value(client)},
                           true, [=](Model* m, const xpc::Array& values) {
                               if (replyIsYes(values)) {
                                   completion(id);
                                   return;
                               }
                               if (m->clientID_ == client) {
                                   m->withdraw(withdrawSelector,
                                               {xpc::Value(id), xpc::Value(deviceID), xpc::Value(client)});
                               }
                               completion(std::nullopt);
                           });
    if (!sent) {
        completion(std::nullopt);
    }
}

namespace {
// An empty description or group label is left out, just like an absent one. `createDevice`
// differs: it sends an empty description as it is and null for an absent one.
xpc::Dictionary endpointDictionary(const std::string& label, const std::optional<std::string>& description,
                                   const std::optional<std::string>& groupLabel,
                                   PelloryNMOSDaemonClientModel::MediaFormat format)
{
    xpc::Dictionary d{{"label", xpc::Value(label)}, {"format", xpc::Value(static_cast<int>(format))}};
    if (description && !description->empty()) {
        d["description"] = xpc::Value(*description);
    }
    if (groupLabel && !groupLabel->empty()) {
        d["groupLabel"] = xpc::Value(*groupLabel);
    }
    return d;
}
}  // namespace

void Model::addSender(const std::string& deviceID, const std::string& label,
                      const std::optional<std::string>& description, const std::optional<std::string>& groupLabel,
                      MediaFormat format, int audioChannels, IDCompletion completion)
{
    auto d = endpointDictionary(label, description, groupLabel, format);
    // For other formats the channel count is ignored and the key is not sent.
    if (format == MediaFormat::audio) {
        d["audioChannels"] = xpc::Value(audioChannels);
    }
    addEndpoint("addSenderFromDictionary:toDeviceID:forClientID:reply:",
                "removeSenderID:fromDeviceID:forClientID:reply:", "senderID", deviceID, std::move(d),
                std::move(completion));
}

void Model::addReceiver(const std::string& deviceID, const std::string& label,
                        const std::optional<std::string>& description, const std::optional<std::string>& groupLabel,
                        MediaFormat format, IDCompletion completion)
{
    addEndpoint("addReceiverFromDictionary:toDeviceID:forClientID:reply:",
                "removeReceiverID:fromDeviceID:forClientID:reply:", "receiverID", deviceID,
                endpointDictionary(label, description, groupLabel, format), std::move(completion));
}

// `completion` may be empty here. It gets false both when the message could not be sent and when
// the daemon's reply is not a yes, so the caller cannot tell the two apart.
void Model::removeSender(const std::string& senderID, const std::string& deviceID, BoolCompletion completion)
{
    const bool sent = send("removeSenderID:fromDeviceID:forClientID:reply:",
                           {xpc::Value(senderID), xpc::Value(deviceID), xpc::Value(clientID_.value_or(""))}, true,
                           [completion](Model*, const xpc::Array& values) {
                               if (completion) {
                                   completion(replyIsYes(values));
                               }
                           });
    if (!sent && completion) {
        completion(false);
    }
}

void Model::removeReceiver(const std::string& receiverID, const std::string& deviceID, BoolCompletion completion)
{
    // The arguments follow the order of the selector's parts: receiver, device, client.
    const bool sent = send("removeReceiverID:fromDeviceID:forClientID:reply:",
                           {xpc::Value(receiverID), xpc::Value(deviceID), xpc::Value(clientID_.value_or(""))}, true,
                           [completion](Model*, const xpc::Array& values) {
                               if (completion) {
                                   completion(replyIsYes(values));
                               }
                           });
    if (!sent && completion) {
        completion(false);
    }
}

// Takes the same selector that `createDevice` uses to withdraw a refused device, but here the
// reply is passed on.
void Model::removeDevice(const std::string& deviceID, BoolCompletion completion)
{
    const bool sent = send("removeDeviceID:forClientID:reply:", {xpc::Value(deviceID), xpc::Value(clientID_.value_or(""))},
                           true, [completion](Model*, const xpc::Array& values) {
                               if (completion) {
                                   completion(replyIsYes(values));
                               }
                           });
    if (!sent && completion) {
        completion(false);
    }
}

// Parsing needs a connection but no client ID. Nothing is returned both when the message was not
// sent and when the reply holds no dictionary; `completion` must not be empty.
void Model::parseSDP(const std::string& text, DictionaryCompletion completion)
{
    const bool sent = send("parseSDP:reply:", {xpc::Value(text)}, false, [completion](Model*, const xpc::Array& values) {
        if (!values.empty() && values[0].is(xpc::Kind::Dictionary)) {
            completion(values[0].asDictionary());
        } else {
            completion(std::nullopt);
        }
    });
    if (!sent) {
        completion(std::nullopt);
    }
}

}  // namespace pellory
