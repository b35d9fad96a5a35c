#pragma once
// BrimlowDaemonClientModel: the desktop application's side of the
// configuration daemon's protocol. It follows the daemon's registration,
// connects with a callback listener so that the daemon can push changes,
// hands every pushed configuration to `onConfigurationChanged`, and sends
// the application's configuration when asked to save.
//
// Beyond following the registration it keeps the connection alive: when
// the daemon goes away under it (a restart), the model tears the
// connection down and connects and registers again, once a second while
// the daemon stays registered.
//
// Threads: made, used and destroyed on the main thread (`MainThread` of the
// options). Replies that change state move to the main thread and hold the
// model weakly; the save reply and the connection's interruption and
// invalidation lines are printed where they arrive, but never once the
// destructor has returned: it waits for the connection's queue to finish
// what it started, so that the options' `print` may go away with the model.

#include "apps/common/daemon_link.h"
#include "apps/utility/model/daemon_installer.h"
#include "platform/xpc/xpc.h"

#include <optional>

namespace brimlow {

class BrimlowDaemonClientModel : public apps::common::Observable,
                                 public std::enable_shared_from_this<BrimlowDaemonClientModel> {
public:
    static constexpr std::chrono::milliseconds kFirstRefreshDelay{2000};
    static constexpr std::chrono::milliseconds kReconnectDelay{1000};

    // Runs the installer's version check and schedules the first refresh
    // 2 s later.
    static std::shared_ptr<BrimlowDaemonClientModel> create(DaemonAccessOptions options);
    ~BrimlowDaemonClientModel() override;

    // Published: the service-management status (0 not registered, 1
    // enabled, 2 requires approval, 3 not found), the daemon's version
    // ("?" until known) and whether a connection exists.
    int daemonStatus() const
    {
        access("daemonStatus");
        return daemonStatus_;
    }
    const std::string& daemonVersion() const
    {
        access("daemonVersion");
        return daemonVersion_;
    }
    bool isConnected() const
    {
        access("isConnected");
        return isConnected_;
    }
    const std::optional<std::string>& clientID() const { return clientID_; }
    const std::shared_ptr<platform::xpc::Connection>& serviceConnection() const { return serviceConnection_; }

    // Set by the application shell; receives every pushed configuration,
    // on the main thread.
    std::function<void(std::shared_ptr<Configuration>)> onConfigurationChanged;

    // Takes the service manager's status; connects or disconnects when it
    // changed.
    void refreshDaemonStatus();

    // Sends the document to the daemon. False, with a line saying why, when
    // nothing was sent: no connection, or the daemon holds a document this
    // build could not decode (kept until `allowOverwritingUndecodable`).
    bool saveConfiguration(const Configuration& configuration);

    // The shell's confirmation that the undecodable document the daemon
    // holds may be replaced.
    void allowOverwritingUndecodable() { undecodableOnDaemon_ = false; }
    bool daemonHoldsUndecodableDocument() const { return undecodableOnDaemon_; }

    // Asks the daemon to reload its file and passes the decoded document to
    // `completion` on the main thread (nothing for empty or undecodable
    // bytes, or without a connection).
    void reloadConfigurationFromDisk(std::function<void(std::shared_ptr<Configuration>)> completion);

    // Decodes `data` on the main thread and calls `completion` with the
    // configuration, or nothing when it does not decode.
    static void decodeConfiguration(apps::common::MainThread& main, platform::xpc::Data data,
                                    std::function<void(std::shared_ptr<Configuration>)> completion);

    explicit BrimlowDaemonClientModel(DaemonAccessOptions options);

private:
    void connect();
    void registerClient();
    void requestDaemonInfo();
    void makeCallbackListener();
    void dropConnection();
    void handleConfigurationChange(const platform::xpc::Value& event);
    void noteDecoded(bool decoded, bool empty);
    // The daemon went away under the current connection.
    void connectionLost(const std::shared_ptr<platform::xpc::Connection>& connection);
    void scheduleReconnect();
    void reconnect();
    platform::xpc::RemoteProxy proxyPrintingErrors();
    platform::service::AppService service() const;

    DaemonAccessOptions options_;
    std::shared_ptr<apps::common::MainThread> main_;

    int daemonStatus_ = 0;
    std::string daemonVersion_ = "?";
    bool isConnected_ = false;
    apps::common::DaemonCallbackListener callbackListener_;
    std::shared_ptr<platform::xpc::Connection> serviceConnection_;
    std::optional<std::string> clientID_;
    bool undecodableOnDaemon_ = false;
    apps::common::TimerId reconnectTimer_ = 0;
    // Shared with the handlers that outlive a call: the callback listener's
    // delegate runs on the listener's thread.
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace brimlow
