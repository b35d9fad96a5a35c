#pragma once
// PelloryNMOSDaemonClient: a ready-made client of the NMOS daemon for
// programs that publish devices. It connects on its own (and again after
// the daemon restarts or ends its registration), registers with an identity that is stable for the
// user and program, keeps a cache of the devices, senders and receivers its
// owner wants to exist (with each sender's last transport change and
// activation), replays that cache after every registration, and forwards
// the daemon's callbacks to its delegate. The replay goes out as one
// ordered run of calls on the connection before the delegate hears of the
// connection, so that calls made from then on (from
// nmosDaemonClientDidConnect too) reach the daemon after it.
//
// Threads: everything runs on one queue (the main queue unless another is
// given): the connection handlers, the timer, the completions and the
// delegate calls. Public methods may be called from any thread; they move
// their work to that queue.

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellory {

class PelloryNMOSDaemonClient;

// Held without ownership. Called on the client's queue.
class PelloryNMOSDaemonClientDelegate {
public:
    virtual ~PelloryNMOSDaemonClientDelegate() = default;
    virtual void nmosDaemonClientDidConnect(PelloryNMOSDaemonClient&) {}
    virtual void nmosDaemonClientDidDisconnect(PelloryNMOSDaemonClient&) {}
    virtual void nmosDaemonClientReceiverDidActivate(PelloryNMOSDaemonClient& client, const std::string& receiverID,
                                                     const std::string& deviceID,
                                                     const platform::xpc::Dictionary& sdpDictionary) = 0;
    // `activeParameters` is nothing when the daemon sent none.
    virtual void nmosDaemonClientSenderDidActivate(PelloryNMOSDaemonClient& client, const std::string& senderID,
                                                   const std::string& deviceID, bool masterEnable,
                                                   const std::optional<platform::xpc::Dictionary>& activeParameters) = 0;
    virtual void nmosDaemonClientConfigurationDidChange(PelloryNMOSDaemonClient&, const platform::xpc::Dictionary&)
    {
    }
};

class PelloryNMOSDaemonClient : public std::enable_shared_from_this<PelloryNMOSDaemonClient> {
public:
    using Completion = std::function<void(bool)>;

    struct Options {
        // The queue the client lives on; default the main queue.
        platform::dispatch::SerialQueue* queue = nullptr;
        // How often a missing connection is tried again.
        std::chrono::milliseconds retryInterval{1000};
        // After a registration the daemon refused (no room for another
        // client of this process or user), the next try waits this long,
        // twice as long after each further refusal up to the longest.
        std::chrono::milliseconds refusedRetry{2000};
        // Also the longest wait after registrations the daemon keeps ending
        // (from the retry interval on, twice as long each time).
        std::chrono::milliseconds longestRefusedRetry{60000};
        // The identity sent at registration; default clientIdentity().
        std::optional<std::string> identity;
    };

    static const char* machServiceName();
    // The program's name, ".", and a lower-case UUID kept in the user's
    // defaults under "PelloryNMOSDaemonClientIdentity" (made on first use).
    static std::string clientIdentity();
    // The lower-case UUID kept under "PelloryNMOSDaemonClientIdentity" in
    // the defaults file `file`, made and stored there when it has none. The
    // file is readable by its owner only (written 0600; an existing one
    // that others may read is made so).
    static std::string identityUUIDIn(const std::filesystem::path& file);

    static std::shared_ptr<PelloryNMOSDaemonClient> create(Options options);
    static std::shared_ptr<PelloryNMOSDaemonClient> create() { return create(Options()); }
    // Unregisters (waiting at most 2 s) and drops the connection.
    ~PelloryNMOSDaemonClient();
    PelloryNMOSDaemonClient(const PelloryNMOSDaemonClient&) = delete;
    PelloryNMOSDaemonClient& operator=(const PelloryNMOSDaemonClient&) = delete;

    void setDelegate(std::weak_ptr<PelloryNMOSDaemonClientDelegate> delegate);

    // Each updates the cache, then asks the daemon; the completion gets its
    // answer, or NO when there is no registration, on the client's queue.
    void createDeviceWithID(const std::string& deviceID, const std::string& label,
                            const std::optional<std::string>& description, Completion completion = {});
    void addSenderFromDictionary(const platform::xpc::Dictionary& sender, const std::string& deviceID,
                                 Completion completion = {});
    void addReceiverFromDictionary(const platform::xpc::Dictionary& receiver, const std::string& deviceID,
                                   Completion completion = {});
    void removeSenderID(const std::string& senderID, const std::string& deviceID, Completion completion = {});
    void removeReceiverID(const std::string& receiverID, const std::string& deviceID, Completion completion = {});
    void removeDeviceID(const std::string& deviceID, Completion completion = {});
    void updateSenderTransportParams(const platform::xpc::Array& legs, const std::string& senderID,
                                     Completion completion = {});
    void activateSenderID(const std::string& senderID, bool masterEnable, Completion completion = {});

    // The program is quitting: unregister once, waiting at most 2 s.
    void applicationWillTerminate();

    std::string clientID();
    bool isConnected();

    struct CachedDevice {
        std::string label;
        std::optional<std::string> description;
        std::vector<platform::xpc::Dictionary> senders;
        std::vector<platform::xpc::Dictionary> receivers;
        // Per cached sender ID: the legs of its last transport change (until
        // the sender is added again) and its last activation.
        std::map<std::string, platform::xpc::Array> transportParams;
        std::map<std::string, bool> activations;
    };
    std::map<std::string, CachedDevice> desiredDevices();

private:
    explicit PelloryNMOSDaemonClient(Options options);
    void onQueue(std::function<void()> work);
    void ensureConnected();
    void connect();
    void registerWithDaemon();
    void tearDown();
    void replay();
    // The cached device holding sender `senderID`, or nothing.
    CachedDevice* deviceOfSender(const std::string& senderID);
    // `handled`, when given, sees an error first and takes it when true.
    platform::xpc::RemoteProxy proxy(std::function<bool(const platform::xpc::Error&)> handled = {});
    void registrationRefused(const std::string& why);
    // The daemon's end of callback connection `ended` closed.
    void callbackEnded(const platform::xpc::Connection* ended);
    void send(const std::string& selector, platform::xpc::Array arguments, Completion completion);
    void finish(Completion completion, bool value);
    void unregisterClientBestEffort();
    std::shared_ptr<platform::xpc::ExportedObject> callbackObject();

    Options options_;
    platform::dispatch::SerialQueue& queue_;
    std::string identity_;
    std::weak_ptr<PelloryNMOSDaemonClientDelegate> delegate_;
    std::unique_ptr<platform::dispatch::Timer> timer_;
    // On the queue only.
    std::unique_ptr<platform::xpc::Listener> callbackListener_;
    std::vector<std::shared_ptr<platform::xpc::Connection>> callbackConnections_;
    std::shared_ptr<platform::xpc::Connection> serviceConnection_;
    std::string clientID_;
    bool isConnected_ = false;
    bool didUnregister_ = false;
    bool didLogUnreachable_ = false;
    // The callback connection ended before the registration's reply came.
    bool callbackEndedEarly_ = false;
    // When the present registration was made, and how long to wait before
    // registering again after the daemon ended the last one.
    std::chrono::steady_clock::time_point registeredAt_{};
    std::chrono::milliseconds endedRetry_{0};
    // No new connection before this, after a refused registration.
    std::chrono::steady_clock::time_point refusedUntil_{};
    std::chrono::milliseconds refusedRetry_{0};
    std::map<std::string, CachedDevice> desiredDevices_;
    std::vector<std::string> deviceOrder_;  // creation order, for the replay
};

}  // namespace pellory
