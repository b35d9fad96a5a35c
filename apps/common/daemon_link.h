#pragma once
// What both applications do alike with their daemon over XPC: the
// connection to the daemon's named service, the anonymous listener the
// daemon calls back on, the client registration's withdrawal, and the
// one-off connections of the installers (version check and ping).
// Which daemon, which protocol and what a reply means stay with each
// application.
//
// Threads: the functions are called on the main thread. Handlers given to
// them run on the connections' queues (or the listener's thread), never on
// the main thread; `ModelRelay` moves work there.

#include "apps/common/main_thread.h"
#include "platform/service/service.h"
#include "platform/xpc/xpc.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace apps::common {

using DaemonLinePrinter = std::function<void(const std::string&)>;

// Work for a model on the main thread, holding the model weakly: what a
// connection's queue hands over is dropped once the model is gone.
template <typename Model>
struct ModelRelay {
    std::weak_ptr<Model> model;
    std::shared_ptr<MainThread> main;

    // Runs `work` with the model on the main thread, if it still exists.
    void onMain(std::function<void(Model&)> work)
    {
        main->post([weak = model, work = std::move(work)] {
            if (auto m = weak.lock()) {
                work(*m);
            }
        });
    }
};

// True when the reply's first value is the boolean true.
bool replyIsYes(const platform::xpc::Array& values);

// The "version" text of a getDaemonInfo: reply, or nothing when it has none.
std::optional<std::string> daemonVersionIn(const platform::xpc::Array& values);

// What a daemon connection reports on its queue: the daemon went away
// under it (interrupted), or it ended (invalidated). The handlers get the
// connection weakly, so that they do not keep it alive and the owner can
// tell an earlier connection's event from the current one's.
struct DaemonConnectionEvents {
    std::function<void(const std::weak_ptr<platform::xpc::Connection>&)> interrupted;
    std::function<void(const std::weak_ptr<platform::xpc::Connection>&)> invalidated;
};

// A resumed connection to `machServiceName` speaking `remote`.
std::shared_ptr<platform::xpc::Connection> openDaemonConnection(const std::string& machServiceName,
                                                                platform::xpc::Interface remote,
                                                                DaemonConnectionEvents events = {});

// Asks the daemon to forget `clientID`; nothing without either, and no
// answer is awaited.
void unregisterDaemonClient(const std::optional<std::string>& clientID,
                            const std::shared_ptr<platform::xpc::Connection>& connection);

// The anonymous listener a daemon pushes changes to, with every connection
// it accepted, so that a teardown can end them all.
class DaemonCallbackListener {
public:
    // Runs on the listener's thread for every accepted connection: sets its
    // exported interface and object (the listener resumes it).
    using Configure = std::function<void(platform::xpc::Connection&)>;

    DaemonCallbackListener() = default;
    ~DaemonCallbackListener() { drop(); }
    DaemonCallbackListener(const DaemonCallbackListener&) = delete;
    DaemonCallbackListener& operator=(const DaemonCallbackListener&) = delete;

    // Ends the current listener, if any, and listens anew. The connections
    // the old one accepted stay until `drop`.
    void start(Configure configure);
    // Ends the listener and every connection it accepted.
    void drop();

    bool listening() const { return static_cast<bool>(listener_); }
    // A new endpoint to hand to the daemon (the listener must be listening).
    platform::xpc::Endpoint endpoint() { return listener_->endpoint(); }

private:
    struct Accepted {
        std::mutex mutex;
        std::vector<std::shared_ptr<platform::xpc::Connection>> connections;  // guarded by mutex
    };
    std::unique_ptr<platform::xpc::Listener> listener_;
    std::shared_ptr<Accepted> accepted_ = std::make_shared<Accepted>();
};

// One-off connections of the installers. Each handler holds its connection
// until the daemon has answered and invalidates it then, which breaks the
// cycle.

// Asks the daemon's version over a one-off connection. `onVersion` runs on
// the connection's queue with the version text; a failure prints "XPC
// error: …" on `main` (where it is given and still takes work), else where
// it arrives.
void askDaemonVersion(const std::string& machServiceName, platform::xpc::Interface remote,
                      std::shared_ptr<MainThread> main, DaemonLinePrinter print,
                      std::function<void(const std::string&)> onVersion);

// A proxy on a one-off connection whose failure prints `errorPrefix` with
// the error and ends the connection.
platform::xpc::RemoteProxy oneOffProxy(const std::shared_ptr<platform::xpc::Connection>& connection,
                                       DaemonLinePrinter print, std::string errorPrefix);

// Pings the daemon over a one-off connection: "Ping reply: true|false", or
// "Ping error: …".
void pingDaemon(const std::string& machServiceName, platform::xpc::Interface remote, DaemonLinePrinter print);

// Registers the daemon with the service manager, printing a refusal and
// then the status it has; returns that status.
platform::service::Status registerDaemonService(platform::service::AppService& service,
                                                const DaemonLinePrinter& print);

}  // namespace apps::common
