#pragma once
// PelloryNMOSDaemonClientModel: the NMOS application's one link to the NMOS
// daemon. It watches the daemon's registration with the service manager,
// keeps one connection to the daemon while it is enabled, registers a
// callback listener and keeps the client ID the daemon gives, publishes
// the daemon's state to the views and sends every request the application
// makes of the daemon.
//
// When the daemon goes away under the connection (a restart), the model
// drops the dead connection and its client ID, and the next pass of the
// monitor loop connects and registers again: a client ID of the old daemon
// process means nothing to the new one.
//
// A request the daemon answers NO for but has recorded all the same (a
// device or endpoint while no node runs) is withdrawn from the daemon, so
// that what the views show as failed does not turn up on the node later.
//
// Threads: made, used and destroyed on the main thread (`mainThread` of
// the options). Replies and callbacks arrive on the connections' queues
// and move to the main thread holding the model weakly.

#include "apps/common/daemon_link.h"
#include "apps/common/main_thread.h"
#include "apps/common/main_thread_owned.h"
#include "apps/common/observable.h"
#include "apps/nmos-utility/model/nmos_daemon_installer.h"
#include "platform/xpc/xpc.h"

#include <array>
#include <optional>

namespace pellory {

class PelloryNMOSDaemonClientModel : public apps::common::Observable,
                                     public std::enable_shared_from_this<PelloryNMOSDaemonClientModel> {
public:
    enum class ConnectionState { connecting = 0, connected = 1, notConnected = 2 };
    enum class MediaFormat : int { video = 0, audio = 1, vanc = 2, data = 3 };
    static constexpr std::array<MediaFormat, 4> allMediaFormats{MediaFormat::video, MediaFormat::audio,
                                                                 MediaFormat::vanc, MediaFormat::data};

    static constexpr std::chrono::seconds kStartupGrace{4};
    static constexpr std::chrono::seconds kConnectedPollPeriod{5};
    static constexpr std::chrono::seconds kPollPeriod{1};
    // A registration the daemon refused (no room for another client of this
    // process or user) is tried again over the same connection after this,
    // twice as long after each further refusal up to the longest.
    static constexpr std::chrono::seconds kRegistrationRetry{2};
    static constexpr std::chrono::seconds kLongestRegistrationRetry{60};

    using BoolCompletion = std::function<void(bool)>;
    using IDCompletion = std::function<void(std::optional<std::string>)>;
    using DictionaryCompletion = std::function<void(std::optional<platform::xpc::Dictionary>)>;

    // Runs the installer's version check, starts the monitor loop (its
    // first pass at once) and the start-up grace timer.
    static std::shared_ptr<PelloryNMOSDaemonClientModel> create(NMOSDaemonAccessOptions options);
    ~PelloryNMOSDaemonClientModel() override;

    // Published fields.
    int daemonStatus() const { return read(daemonStatus_, "daemonStatus"); }
    const std::string& daemonVersion() const { return read(daemonVersion_, "daemonVersion"); }
    bool isConnected() const { return read(isConnected_, "isConnected"); }
    bool startupGraceElapsed() const { return read(startupGraceElapsed_, "startupGraceElapsed"); }
    bool isConfigured() const { return read(isConfigured_, "isConfigured"); }
    const platform::xpc::Dictionary& currentConfiguration() const
    {
        return read(currentConfiguration_, "currentConfiguration");
    }
    ConnectionState connectionState() const;

    // Announced like the published fields: the views enable "Builder…" and
    // the builder's entry form by it, and the registration reply usually
    // comes after the version reply that sets `isConnected`.
    const std::optional<std::string>& clientID() const { return read(clientID_, "clientID"); }
    // Why the daemon refused the last registration, while no other has
    // succeeded on the current connection: for the views to tell the user
    // that the application waits for room rather than for the daemon.
    const std::optional<std::string>& registrationRefusal() const
    {
        return read(registrationRefusal_, "registrationRefusal");
    }
    bool hasServiceConnection() const { return static_cast<bool>(serviceConnection_); }

    void refreshDaemonStatus();
    void updateConfiguration(platform::xpc::Dictionary changes, BoolCompletion completion = {});
    void createDevice(const std::string& label, const std::optional<std::string>& description,
                      IDCompletion completion);
    void addSender(const std::string& deviceID, const std::string& label,
                   const std::optional<std::string>& description, const std::optional<std::string>& groupLabel,
                   MediaFormat format, int audioChannels, IDCompletion completion);
    void addReceiver(const std::string& deviceID, const std::string& label,
                     const std::optional<std::string>& description, const std::optional<std::string>& groupLabel,
                     MediaFormat format, IDCompletion completion);
    void removeSender(const std::string& senderID, const std::string& deviceID, BoolCompletion completion = {});
    void removeReceiver(const std::string& receiverID, const std::string& deviceID, BoolCompletion completion = {});
    void removeDevice(const std::string& deviceID, BoolCompletion completion = {});
    void parseSDP(const std::string& text, DictionaryCompletion completion);

    // The canonical upper-case text of a new random UUID.
    static std::string newIdentifier();

    explicit PelloryNMOSDaemonClientModel(NMOSDaemonAccessOptions options);

private:
    template <typename T>
    const T& read(const T& field, apps::common::PropertyName name) const
    {
        access(name);
        return field;
    }
    platform::service::AppService service() const;
    void startMonitoring();
    void monitorPass();
    void pollDaemonService();
    void setUp();
    void connect();
    void registerClient();
    // The daemon refused the registration sent over `connection`: shows
    // why and tries again later, while it is still the current connection.
    void registrationRefused(const std::shared_ptr<platform::xpc::Connection>& connection, const std::string& why);
    void cancelRegistrationRetry();
    void tearDown();
    // The daemon went away under `connection` (or never answered on it):
    // drop it with its listener and client ID when it is the current one.
    void connectionLost(const std::shared_ptr<platform::xpc::Connection>& connection);
    void connectionInvalidated(const std::shared_ptr<platform::xpc::Connection>& connection);
    void makeCallbackListener();
    void requestDaemonInfo();
    void storeConfiguration(const platform::xpc::Value& value);
    // The proxy of a sending operation, or nothing when it cannot send.
    // `handled`, when given, sees an error first and takes it when true.
    std::optional<platform::xpc::RemoteProxy> sendingProxy(
        const std::string& selector, bool needsClientID, bool setUpMessage = false,
        std::function<bool(const platform::xpc::Error&)> handled = {});
    // Sends `selector`; `onReply` runs on the main thread with the model.
    bool send(const std::string& selector, platform::xpc::Array arguments, bool needsClientID,
              std::function<void(PelloryNMOSDaemonClientModel*, const platform::xpc::Array&)> onReply);
    void addEndpoint(const std::string& selector, const std::string& withdrawSelector, const std::string& idKey,
                     const std::string& deviceID, platform::xpc::Dictionary dictionary, IDCompletion completion);
    void withdraw(const std::string& selector, platform::xpc::Array arguments);

    NMOSDaemonAccessOptions options_;
    std::shared_ptr<apps::common::MainThread> main_;

    int daemonStatus_ = 0;
    std::string daemonVersion_ = "?";
    bool isConnected_ = false;
    bool startupGraceElapsed_ = false;
    bool isConfigured_ = false;
    platform::xpc::Dictionary currentConfiguration_;

    apps::common::DaemonCallbackListener callbackListener_;
    std::shared_ptr<platform::xpc::Connection> serviceConnection_;
    std::optional<std::string> clientID_;
    std::optional<std::string> registrationRefusal_;
    apps::common::TimerId monitorTask_ = 0;
    apps::common::TimerId registrationTask_ = 0;
    apps::common::Duration registrationRetry_ = kRegistrationRetry;

    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace pellory
