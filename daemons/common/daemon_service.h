#pragma once
// The skeleton both daemons stand on: the process entry, the listener
// delegate, the registry of clients with their callback connections and
// proxies, the serial configuration queue with its on-queue test, the
// settings file (Configuration.json in a folder of the machine-wide
// Application Support directory, written atomically), and the five methods
// every daemon serves: registerClient:reply:, unregisterClient:reply:,
// ping:, getDaemonInfo: and terminateDaemonWithReply:.
//
// Who may connect: root, the daemon's own user and members of the service
// socket's group (checked on every connection); terminateDaemonWithReply:
// only root and members of the daemon's own group.
//
// Threads: methods arrive on their connection's queue; the client tables
// are guarded by the service lock (recursive); every settings-file access
// runs on the configuration queue. No code holds the service lock while it
// waits for the configuration queue.

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace daemons {

namespace xpc = platform::xpc;

// The values in which the two daemons differ.
struct DaemonConfig {
    std::string programName;        // "BrimlowUtilityDaemon"
    std::string machServiceName;    // "com.pelloryworks.BrimlowUtilityService"
    std::string serviceClassName;   // "BrimlowUtilityService", for the launch line
    std::string configurationQueueLabel;
    std::string settingsFolder;     // below the Application Support directory
    std::string version;
    xpc::Interface exportedInterface;
    xpc::Interface callbackInterface;
    // terminateDaemonWithReply: ends the process on the main queue after the
    // method returned, rather than at once on the calling thread.
    bool terminateOnMainQueue = false;
    // A client ID may be used only over the connection that registered it
    // (clientBoundTo); unregisterClient: from any other connection removes
    // nothing.
    bool bindClientIDs = false;
    // Logged (default level) when a write finds no settings folder; empty
    // for no line of the daemon's own.
    std::string noFolderLine;
};

// The five methods of every daemon's protocol, for its interface table.
std::vector<xpc::MethodSpec> commonMethods();

// A document above this is refused (stored documents and the events that
// carry them must fit one message).
inline constexpr std::size_t kMaxDocumentBytes = xpc::kMaxMessageBytes - 64 * 1024;

// The error code of a refused registration (registerClient:reply: and the
// like): no room for another client now, of the caller's process or user
// or at all; its text starts "registration refused: ". A nil endpoint is
// still answered with the empty client ID.
inline constexpr xpc::ErrorCode kRegistrationRefused = xpc::ErrorCode::NotPermitted;

// A fresh client ID: an upper-case random UUID text.
std::string newClientID();

// Writes a line to the process log: the unified log and standard error.
void processLog(const std::string& line);

// Removes the temporaries that saves of `file` left behind when they were
// cut short (".<name>.XXXXXXXX" beside it); a temporary another process is
// writing right now is kept. Returns how many were removed.
std::size_t removeStaleTemporaries(const std::filesystem::path& file);

class DaemonService : public std::enable_shared_from_this<DaemonService> {
public:
    explicit DaemonService(DaemonConfig config);
    virtual ~DaemonService();
    DaemonService(const DaemonService&) = delete;
    DaemonService& operator=(const DaemonService&) = delete;

    const DaemonConfig& config() const { return config_; }

    // The object a service connection exports: the common methods and
    // whatever the daemon adds with addMethods().
    std::shared_ptr<xpc::ExportedObject> exportedObject();

    // Common methods.
    virtual void registerClient(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    virtual void unregisterClient(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void ping(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void getDaemonInfo(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);
    void terminateDaemonWithReply(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply);

    // Settings file. The URL is empty when the folder cannot be had (logged).
    std::optional<std::filesystem::path> configurationFileURL();
    // Reads the file synchronously on the configuration queue; empty when
    // missing, empty, unreadable or above kMaxDocumentBytes. Temporaries of
    // saves that were cut short are removed first.
    xpc::Data readConfiguration();
    // Writes bytesToWrite() atomically on the configuration queue (at once
    // when already on it) and calls `completion` with the result.
    void writeConfiguration(std::function<void(bool)> completion = {});

    platform::dispatch::SerialQueue& configurationQueue() { return *configurationQueue_; }
    bool onConfigurationQueue() const { return configurationQueue_->isCurrent(); }

    // A copy of the registry's proxies, taken under the service lock.
    std::map<std::string, xpc::RemoteProxy> clientProxiesSnapshot();
    std::size_t clientCount();
    std::recursive_mutex& serviceLock() { return lock_; }

    // How many clients may be registered at once, by one process and by one
    // user (by the pid and uid of the connection that registered them;
    // a user's share is the listener's, xpc::userShareOf): each holds the
    // callback connection made from its endpoint, a descriptor. A
    // registration beyond any of them is refused: the caller gets the
    // error kRegistrationRefused with the reason, never a client ID, and
    // may try again later. 0: no limit, as before the first call.
    void setClientLimit(std::size_t total, std::size_t perProcess);
    // One user's share of the clients (0: no limit).
    std::size_t clientLimitPerUser();
    // Answers a refused registration (the reason from enterClient()).
    static void replyRefused(const xpc::Reply& reply, const std::string& why);

    // Removes a client from both tables; idempotent. Returns its callback
    // connection (to be invalidated after the lock is left), if it had one.
    std::shared_ptr<xpc::Connection> removeClient(const std::string& clientID, const std::string& reason);

    // Whether `clientID` is registered and may be used over `connection`:
    // with bindClientIDs only the connection that registered it may.
    bool clientBoundTo(const std::string& clientID, const std::shared_ptr<xpc::Connection>& connection);
    // The callback proxy of a registered client.
    std::optional<xpc::RemoteProxy> clientProxy(const std::string& clientID);
    // A copy of the callback connections, taken under the service lock.
    std::map<std::string, std::shared_ptr<xpc::Connection>> callbackConnectionsSnapshot();

protected:
    // What a daemon's own rules say of a registration, decided under the
    // service lock before the client limits are checked: a refusal (a
    // non-empty text), or the client this registration replaces. The
    // replaced client's place counts as free, and it is removed only when
    // the registration is taken, in the same hold of the lock; a refused
    // registration removes nothing.
    struct Admission {
        std::string refusal;
        std::string replaces;
    };
    // Called with the user of the registering peer (uid_t(-1) for an
    // in-process call).
    using AdmitLocked = std::function<Admission(uid_t user)>;

    // The registration core: makes the callback connection and its proxy
    // from `endpoint`, asks `admitLocked` and the client limits, enters
    // them under a new client ID (running `enteredLocked` with the lock
    // still held, after the replaced client left), resumes the connection
    // and returns the ID; the empty text, with the reason logged (and put
    // in `refused`), when the registration is refused.
    std::string enterClient(const xpc::CallContext& context, xpc::Endpoint endpoint,
                            const std::function<void(const std::string&)>& enteredLocked = {},
                            std::string* refused = nullptr, const AdmitLocked& admitLocked = {});
    // The user that registered `clientID`; nothing when it is not
    // registered. Under the service lock.
    std::optional<uid_t> clientUserLocked(const std::string& clientID) const;
    // What the callback connection's invalidation handler and its proxy's
    // error handler do; by default the client is removed.
    virtual void callbackInvalidated(const std::string& clientID);
    virtual void callbackFailed(const std::string& clientID, const xpc::Error& error);
    // Runs under the service lock whenever a registered client leaves the
    // tables, whatever the path.
    virtual void clientLeftLocked(const std::string& /*clientID*/) {}

    void addMethods(std::shared_ptr<xpc::ExportedObject>& object);
    virtual void addOwnMethods(xpc::ExportedObject&) {}
    virtual xpc::Dictionary daemonInfo();
    // The bytes writeConfiguration() stores; nothing means "no document".
    virtual std::optional<xpc::Data> bytesToWrite() { return std::nullopt; }

private:
    DaemonConfig config_;
    std::unique_ptr<platform::dispatch::SerialQueue> configurationQueue_;
    std::recursive_mutex lock_;
    std::map<std::string, std::shared_ptr<xpc::Connection>> clientCallbackConnections_;
    std::map<std::string, xpc::RemoteProxy> clientProxies_;
    // The connection each client registered over, and its process and user.
    struct ClientPeer {
        pid_t pid = 0;
        uid_t uid = 0;
    };
    std::map<std::string, std::weak_ptr<xpc::Connection>> clientOwners_;
    std::map<std::string, ClientPeer> clientPeers_;
    std::size_t clientLimit_ = 0;
    std::size_t clientLimitPerProcess_ = 0;
    std::shared_ptr<xpc::ExportedObject> exported_;
};

// Options of a daemon program's command line (none are required).
struct DaemonOptions {
    bool verbose = false;         // copy the unified log to standard error
    std::optional<gid_t> socketGroup;  // group allowed to connect
    // How long a new connection may take to send its first whole message.
    std::chrono::milliseconds firstMessageTimeout = xpc::kDefaultFirstMessageTimeout;
};
// Parses "--verbose", "--socket-group NAME|GID" and
// "--first-message-timeout-ms N" (1 to 600000); false with a message.
bool parseDaemonOptions(int argc, char** argv, DaemonOptions& options, std::string* error);

// The process entry: raises the descriptor limit to the hard limit, makes
// the service (`make` runs its initialiser), writes the start line, listens
// on the service name with the IPC shares of the descriptor budget
// (daemonIpcBudget: the listener's connection limit and one process's share
// of it, the service's client limits), writes the listening line and hands
// the thread to the main queue for good. Returns only when the listener
// cannot be set up (status 1).
int runDaemon(const DaemonOptions& options, const std::function<std::shared_ptr<DaemonService>()>& make);

}  // namespace daemons
