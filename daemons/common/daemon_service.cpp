/*
 * Runs a daemon from start to exit: it shares out descriptors, listens for local peers, answers
 * the common calls, tracks registered clients and loads and saves the settings document.
 * runDaemon() makes the one service, gives it its client limits, then starts a listener whose
 * connections share one exported object; its handlers lead back into the service. Client state is
 * a set of maps keyed by client ID under lock_, filled in enterClient() and emptied through
 * removeClient(), which hands the connection back so that it can be invalidated without the lock.
 * Reads and writes of the settings file run on the configuration queue, so they don't overlap
 * within the process.
 */
#include "daemons/common/daemon_service.h"

#include "daemons/common/daemon_budget.h"
#include "platform/base/descriptor_limit.h"

#include "platform/log/log.h"
#include "platform/paths/paths.h"

#include <fcntl.h>
#include <grp.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace daemons {

namespace {

using platform::log::Type;

// Set by runDaemon() when the log itself is mirrored to stderr, so that processLog() doesn't print
// the same line there twice.
std::atomic<bool> gStderrMirrored{false};

const platform::log::Log& daemonLog()
{
    return platform::log::defaultLog();
}

// Creates each missing folder of `dir` with mode 0755; existing ones are
// left as they are.
bool makeFolders(const std::filesystem::path& dir, std::string* error)
{
    // The path grows by one component at a time, so each parent exists before its child is tried.
    // A component that is there already gives EEXIST and the loop goes on.
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = partial.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    // mkdir() reports EEXIST for a plain file too, so the finished path is checked once more.
    // stat() follows links: a link to a folder passes.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir.string() + ": not a folder";
        return false;
    }
    return true;
}

// write() may take fewer bytes than it is offered, so the rest is offered again from where it
// stopped. On false, errno still holds the cause for the caller's message.
bool writeAll(int fd, const xpc::Data& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Temporary file, fsync, rename, fsync of the folder. The file name is
// never followed through a symlink: the temporary is created exclusively
// and rename replaces a link rather than its target.
bool writeAtomically(const std::filesystem::path& file, const xpc::Data& bytes, std::string* error)
{
    // The folder is opened once and the later steps name files relative to it, so they all act on
    // the same folder even if its path is changed meanwhile.
    const platform::base::UniqueFd dir(::open(file.parent_path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!dir) {
        *error = file.parent_path().string() + ": " + std::strerror(errno);
        return false;
    }
    std::random_device random;
    const std::string name = file.filename().string();
    std::string temporary;
    platform::base::UniqueFd out;
    // Up to eight names are tried. A name that is taken leads to another; a different error ends
    // the loop at once, with errno kept for the message below.
    for (int attempt = 0; attempt < 8 && !out; ++attempt) {
        char suffix[16];
        // "%08x" pads to exactly eight digits, the form isTemporaryOf() looks for:
        // "Configuration.json" may become ".Configuration.json.0a1b2c3d". A change here must be
        // made there too, or leftovers are no longer recognised.
        std::snprintf(suffix, sizeof suffix, "%08x", random());
        temporary = "." + name + "." + suffix;
        out.reset(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out && errno != EEXIST) {
            break;
        }
        // The lock marks the temporary as being written (see
        // removeStaleTemporaries); the kernel drops it when this process
        // dies. A sweep may have taken the file between its creation and
        // the lock: then it is gone from the folder and another name is due.
        struct stat st {};
        // A link count of 0 means the open file has no name any more, so a rename of it would
        // fail. It is given up and the next attempt starts with a new name.
        if (out && (::flock(out.get(), LOCK_EX) != 0 || ::fstat(out.get(), &st) != 0 || st.st_nlink == 0)) {
            out.reset();
            // Set after reset(), because closing the file may change errno. It is what the message
            // below reports if this was the last attempt.
            errno = EEXIST;
        }
    }
    if (!out) {
        *error = "temporary file: " + std::string(std::strerror(errno));
        return false;
    }
    // The contents are flushed before the rename, so the final name can't come to stand for a file
    // whose data never reached the disk. After a crash the name leads to the old document or the
    // new one, not to a part of one.
    if (!writeAll(out.get(), bytes) || ::fsync(out.get()) != 0) {
        *error = "write: " + std::string(std::strerror(errno));
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return false;
    }
    // Still open, so still locked: a sweep must not take it before the rename.
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        *error = "rename: " + std::string(std::strerror(errno));
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return false;
    }
    // Closing drops the lock. The file has its final name by now, which isTemporaryOf() doesn't
    // match, so a sweep passes it over. The folder is then flushed to make the rename itself last.
    out.reset();
    ::fsync(dir.get());
    return true;
}

// Whether `entry` is a temporary that writeAtomically made for `name`:
// "." name "." and eight hexadecimal digits.
bool isTemporaryOf(std::string_view entry, std::string_view name)
{
    constexpr std::size_t kSuffix = 8;
    // The length is compared first, which keeps the indexing after it in range. For
    // "Configuration.json" (18 characters) an entry must have 1 + 18 + 1 + 8 = 28, with the second
    // dot at index 19 and the digits from index 20.
    if (entry.size() != 1 + name.size() + 1 + kSuffix || entry[0] != '.' ||
        entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.') {
        return false;
    }
    const std::string_view suffix = entry.substr(entry.size() - kSuffix);
    return std::all_of(suffix.begin(), suffix.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// Works in two passes: it lists the matching names, then opens, locks, checks and removes each
// one. Whatever can't be opened, locked or matched to its name is left alone. The result counts
// the files removed and is 0 as well when the folder can't be read.
std::size_t removeStaleTemporaries(const std::filesystem::path& file)
{
    const platform::base::UniqueFd dir(
        ::open(file.parent_path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!dir) {
        return 0;
    }
    // The listing has a descriptor of its own: closedir() closes it.
    const int listed = ::openat(dir.get(), ".", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    DIR* const listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (listing == nullptr) {
        // fdopendir() takes over the descriptor only when it succeeds; after a failure it still
        // has to be closed here.
        if (listed >= 0) {
            ::close(listed);
        }
        return 0;
    }
    const std::string name = file.filename().string();
    std::vector<std::string> candidates;
    // Names are only collected here, so the folder isn't changed while it is being read.
    while (const dirent* entry = ::readdir(listing)) {
        if (isTemporaryOf(entry->d_name, name)) {
            candidates.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);

    std::size_t removed = 0;
    for (const std::string& candidate : candidates) {
        // O_NOFOLLOW makes a symlink fail to open, and O_NONBLOCK keeps the open from waiting on a
        // FIFO that has a matching name. The check below then passes regular files only.
        const platform::base::UniqueFd fd(
            ::openat(dir.get(), candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {};
        if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) {
            continue;
        }
        // A writer holds its temporary locked until the rename: one that can
        // be locked now was left by a writer that died.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        // Between the open and the lock, a writer may have finished and renamed its file, and the
        // name may have gone to another one. unlinkat() works by name, so the name must still lead
        // to the very file that is locked here, by device and inode.
        struct stat named {};
        if (::fstatat(dir.get(), candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            continue;
        }
        if (::unlinkat(dir.get(), candidate.c_str(), 0) == 0) {
            ++removed;
        }
    }
    if (removed > 0) {
        ::fsync(dir.get());
    }
    return removed;
}

// For lines that should be seen on stderr whether or not the daemon runs with --verbose. They are
// flushed at once, so they show even if the process ends soon after.
void processLog(const std::string& line)
{
    daemonLog().write(Type::Default, line);
    if (!gStderrMirrored.load()) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
}

// The names must match those addMethods() binds handlers to. registerClient: admits null beside an
// endpoint, and its handler answers that case without entering a client.
std::vector<xpc::MethodSpec> commonMethods()
{
    using xpc::Kind;
    using xpc::kinds;
    return {
        {"registerClient:reply:", {Kind::Endpoint | Kind::Null}, true, {kinds(Kind::String)}},
        {"unregisterClient:reply:", {kinds(Kind::String)}, true, {}},
        {"ping:", {}, true, {kinds(Kind::Bool)}},
        {"getDaemonInfo:", {}, true, {kinds(Kind::Dictionary)}},
        {"terminateDaemonWithReply:", {}, true, {}},
    };
}

// Makes a random UUID in upper case: four 32-bit words fill the 16 bytes, then six bits are
// overwritten with the fixed version and variant marks.
std::string newClientID()
{
    std::random_device random;
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4) {
        const std::uint32_t word = random();
        std::memcpy(bytes + i, &word, 4);
    }
    // Only the high bits change: a byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 1
    // 32 hexadecimal digits, four hyphens and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// The queue takes its label from config_, not from the parameter, which has been moved from.
// Members are initialised in the order of their declaration, so config_ has to be declared ahead
// of configurationQueue_.
DaemonService::DaemonService(DaemonConfig config)
    : config_(std::move(config)),
      configurationQueue_(std::make_unique<platform::dispatch::SerialQueue>(config_.configurationQueueLabel))
{
}

// The connections are copied out and invalidated after the lock is released. Their handlers hold
// the service weakly and can no longer lock it at this point, so none of them comes back into
// removeClient().
DaemonService::~DaemonService()
{
    std::vector<std::shared_ptr<xpc::Connection>> connections;
    {
        std::lock_guard lock(lock_);
        for (auto& [id, connection] : clientCallbackConnections_) {
            connections.push_back(connection);
        }
        clientCallbackConnections_.clear();
        clientProxies_.clear();
    }
    for (auto& connection : connections) {
        connection->invalidate();
    }
}

// Built on the first call and shared by later ones. It can't be made in the constructor:
// addMethods() uses weak_from_this(), which is empty until a shared_ptr owns the service.
std::shared_ptr<xpc::ExportedObject> DaemonService::exportedObject()
{
    std::lock_guard lock(lock_);
    if (!exported_) {
        exported_ = std::make_shared<xpc::ExportedObject>();
        addMethods(exported_);
    }
    return exported_;
}

void DaemonService::addMethods(std::shared_ptr<xpc::ExportedObject>& object)
{
    // Handlers hold the service weakly: the service owns the object.
    const std::weak_ptr<DaemonService> weak = weak_from_this();
    // Turns a member function into a handler. The strong reference taken for the call keeps the
    // service alive until the method returns; if the service is gone already, the call is dropped
    // and its reply is not used.
    auto bind = [weak](void (DaemonService::*method)(const xpc::CallContext&, xpc::Array, xpc::Reply)) {
        return [weak, method](const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply) {
            if (auto self = weak.lock()) {
                ((*self).*method)(context, std::move(arguments), std::move(reply));
            }
        };
    };
    object->handle("registerClient:reply:", bind(&DaemonService::registerClient));
    object->handle("unregisterClient:reply:", bind(&DaemonService::unregisterClient));
    object->handle("ping:", bind(&DaemonService::ping));
    object->handle("getDaemonInfo:", bind(&DaemonService::getDaemonInfo));
    object->handle("terminateDaemonWithReply:", bind(&DaemonService::terminateDaemonWithReply));
    addOwnMethods(*object);
}

void DaemonService::registerClient(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply)
{
    // Without an endpoint there is no callback connection to make, so nothing is entered and no
    // share is used up.
    if (arguments.at(0).isNull()) {
        reply({xpc::Value("")});
        return;
    }
    std::string refused;
    const std::string clientID = enterClient(context, arguments[0].asEndpoint(), {}, &refused);
    if (clientID.empty()) {
        replyRefused(reply, refused);
        return;
    }
    reply({xpc::Value(clientID)});
}

// Prepares the callback connection outside the lock, then decides on admission and enters the
// client in one locked step, and only then logs, invalidates or resumes. Both hooks run with lock_
// held; enteredLocked runs when the maps already hold the client. A refusal gives an empty ID,
// with the reason in `refused` unless that is null.
std::string DaemonService::enterClient(const xpc::CallContext& context, xpc::Endpoint endpoint,
                                       const std::function<void(const std::string&)>& enteredLocked,
                                       std::string* refused, const AdmitLocked& admitLocked)
{
    const std::string clientID = newClientID();
    auto connection = xpc::Connection::fromEndpoint(std::move(endpoint));
    connection->setRemoteInterface(config_.callbackInterface);
    // The service holds the connection and the connection holds these handlers, so a strong
    // reference here would keep both alive for good. The ID is captured by value, as it is all the
    // handlers need to find the client.
    const std::weak_ptr<DaemonService> weak = weak_from_this();
    connection->setInvalidationHandler([weak, clientID] {
        if (auto self = weak.lock()) {
            self->callbackInvalidated(clientID);
        }
    });
    xpc::RemoteProxy proxy = connection->remoteObjectProxy([weak, clientID](const xpc::Error& error) {
        if (auto self = weak.lock()) {
            self->callbackFailed(clientID, error);
        }
    });
    // Callers whose peer isn't known are all counted together, as process 0 and user uid_t(-1), so
    // they share one process's and one user's allowance.
    const pid_t process = context.peer.known ? context.peer.pid : 0;
    const uid_t user = context.peer.known ? context.peer.uid : static_cast<uid_t>(-1);
    std::string refusal;
    std::shared_ptr<xpc::Connection> replaced;
    {
        // Counting and entering happen under one lock, so two registrations can't both take the
        // last free place. clientLimitPerUser() and removeClient() lock lock_ again on this
        // thread, so it has to be a recursive mutex.
        std::lock_guard lock(lock_);
        Admission admission;
        if (admitLocked) {
            admission = admitLocked(user);
        }
        // An ID that isn't registered frees no place. If it were kept, the subtraction below would
        // count one client too few, and with none registered 0 - 1 would wrap round to a huge
        // number.
        if (!admission.replaces.empty() && clientPeers_.find(admission.replaces) == clientPeers_.end()) {
            admission.replaces.clear();
        }
        // The client replaced leaves as this one comes: its place is free.
        std::size_t ofProcess = 0;
        std::size_t ofUser = 0;
        for (const auto& [id, owner] : clientPeers_) {
            if (id == admission.replaces) {
                continue;
            }
            ofProcess += owner.pid == process ? 1 : 0;
            ofUser += owner.uid == user ? 1 : 0;
        }
        // With a limit of 128 and 128 clients registered, a newcomer that replaces one of them is
        // measured as 127 and gets in, while any other is refused.
        const std::size_t registered = clientProxies_.size() - (admission.replaces.empty() ? 0 : 1);
        const std::size_t userShare = clientLimitPerUser();
        // The service's own refusal comes first, then the limits in total, per process and per
        // user; the first that applies gives the reason. A limit of 0 is not enforced.
        if (!admission.refusal.empty()) {
            refusal = admission.refusal;
        } else if (clientLimit_ != 0 && registered >= clientLimit_) {
            refusal = std::to_string(clientLimit_) + " clients are registered";
        } else if (clientLimitPerProcess_ != 0 && ofProcess >= clientLimitPerProcess_) {
            refusal = "process " + std::to_string(process) + " has registered " + std::to_string(ofProcess) +
                      " clients already";
        } else if (userShare != 0 && ofUser >= userShare) {
            refusal = "user " + std::to_string(user) + " has registered " + std::to_string(ofUser) +
                      " clients already";
        } else {
            // The old client is removed only once the new one is sure to enter, so a refused
            // registration leaves it as it was.
            if (!admission.replaces.empty()) {
                replaced = removeClient(admission.replaces, "replaced by " + clientID);
            }
            clientCallbackConnections_[clientID] = connection;
            clientProxies_[clientID] = proxy;
            // For an in-process call this is a null connection, which leaves an empty weak
            // reference behind; clientBoundTo() tells that apart from an owner that has ended.
            clientOwners_[clientID] = context.connection;
            clientPeers_[clientID] = {process, user};
            if (enteredLocked) {
                enteredLocked(clientID);
            }
        }
    }
    if (!refusal.empty()) {
        daemonLog().write(Type::Error, "registration refused: " + refusal);
        // Never resumed, never entered: closed without its handlers.
        connection->setInvalidationHandler({});
        connection->invalidate();
        if (refused != nullptr) {
            *refused = "registration refused: " + refusal;
        }
        return {};
    }
    // Done without the lock, as its handler may call back into the service. removeClient() has
    // taken the ID out already, so such a call finds nothing and clientLeftLocked() isn't run
    // twice.
    if (replaced) {
        replaced->invalidate();
    }
    daemonLog().write(Type::Info, "client registered: " + clientID);
    // Entered before it runs, so that a connection that ends at once (a
    // client gone already, an unusable endpoint) is removed again.
    connection->resume();
    return clientID;
}

// The caller must hold lock_. No value means the client isn't registered; one registered by an
// unknown peer gives uid_t(-1).
std::optional<uid_t> DaemonService::clientUserLocked(const std::string& clientID) const
{
    const auto it = clientPeers_.find(clientID);
    if (it == clientPeers_.end()) {
        return std::nullopt;
    }
    return it->second.uid;
}

// The connection returned is left as it is, since its invalidation is what led here.
void DaemonService::callbackInvalidated(const std::string& clientID)
{
    removeClient(clientID, "callback connection invalidated");
}

// Several deliveries may fail for one client. Only the first removal gets the connection back, so
// it is invalidated once here.
void DaemonService::callbackFailed(const std::string& clientID, const xpc::Error& error)
{
    if (auto gone = removeClient(clientID, "callback delivery failed: " + error.describe())) {
        gone->invalidate();
    }
}

// A 0 turns that limit off. The limits are looked at when a client registers, so lowering them
// removes nobody who is already entered.
void DaemonService::setClientLimit(std::size_t total, std::size_t perProcess)
{
    std::lock_guard lock(lock_);
    clientLimit_ = total;
    clientLimitPerProcess_ = perProcess;
}

// Returns 0, meaning no user limit, when there is no total to share out. Without a process limit
// the share is worked out as if one process might hold one client.
std::size_t DaemonService::clientLimitPerUser()
{
    std::lock_guard lock(lock_);
    if (clientLimit_ == 0) {
        return 0;
    }
    return xpc::userShareOf(clientLimit_, clientLimitPerProcess_ != 0 ? clientLimitPerProcess_ : 1);
}

void DaemonService::replyRefused(const xpc::Reply& reply, const std::string& why)
{
    reply.fail(kRegistrationRefused, why);
}

// Takes the client out of all the maps in one locked step and returns its connection, which the
// caller invalidates after the lock is released. A second call for the same ID finds nothing,
// returns null and does no harm, so unregistering, a failed delivery and an invalidation may race.
std::shared_ptr<xpc::Connection> DaemonService::removeClient(const std::string& clientID, const std::string& reason)
{
    std::shared_ptr<xpc::Connection> connection;
    {
        std::lock_guard lock(lock_);
        auto it = clientCallbackConnections_.find(clientID);
        if (it != clientCallbackConnections_.end()) {
            connection = std::move(it->second);
            clientCallbackConnections_.erase(it);
        }
        const bool wasRegistered = clientProxies_.erase(clientID) > 0;
        clientOwners_.erase(clientID);
        clientPeers_.erase(clientID);
        // Tells the service of the departure while the lock is still held, and only if the client
        // was really there, so each client is reported once.
        if (connection || wasRegistered) {
            clientLeftLocked(clientID);
        }
    }
    if (connection) {
        daemonLog().write(Type::Info, "client removed: " + clientID + " (" + reason + ")");
    }
    return connection;
}

// Says whether a call that arrived over `connection` may act for this client. With bindClientIDs
// off, it is enough that the ID is registered; with it on, the call must come over the connection
// that registered it.
bool DaemonService::clientBoundTo(const std::string& clientID, const std::shared_ptr<xpc::Connection>& connection)
{
    std::lock_guard lock(lock_);
    if (clientProxies_.find(clientID) == clientProxies_.end()) {
        return false;
    }
    if (!config_.bindClientIDs) {
        return true;
    }
    const auto it = clientOwners_.find(clientID);
    if (it == clientOwners_.end()) {
        return false;
    }
    // A client entered by an in-process call (no connection) is bound to
    // in-process calls only.
    const std::weak_ptr<xpc::Connection> none;
    // lock() gives null both for a reference that never had an owner and for one whose owner is
    // gone. Ordering by owner separates them: only the first kind is equivalent to an empty
    // reference in both directions.
    const bool registeredWithout = !it->second.owner_before(none) && !none.owner_before(it->second);
    if (registeredWithout) {
        return connection == nullptr;
    }
    // If the registering connection has ended, nobody matches. The test for a null owner matters,
    // since otherwise an in-process caller, whose connection is null too, would pass as that
    // owner.
    const auto owner = it->second.lock();
    return owner && owner == connection;
}

std::optional<xpc::RemoteProxy> DaemonService::clientProxy(const std::string& clientID)
{
    std::lock_guard lock(lock_);
    const auto it = clientProxies_.find(clientID);
    if (it == clientProxies_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// A copy, so the caller can go through it without holding lock_. Clients in it may leave in the
// meantime.
std::map<std::string, std::shared_ptr<xpc::Connection>> DaemonService::callbackConnectionsSnapshot()
{
    std::lock_guard lock(lock_);
    return clientCallbackConnections_;
}

void DaemonService::unregisterClient(const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply)
{
    const std::string& clientID = arguments.at(0).asString();
    if (!clientID.empty()) {
        // The reply is the same whether a client was removed, was unknown or belonged to another
        // connection; the last case shows only in the log.
        if (config_.bindClientIDs && !clientBoundTo(clientID, context.connection)) {
            daemonLog().write(Type::Error, "unregisterClient: " + clientID +
                                               " is not registered over this connection; nothing removed");
        } else if (auto connection = removeClient(clientID, "unregistered")) {
            connection->invalidate();
        }
    }
    reply();
}

void DaemonService::ping(const xpc::CallContext&, xpc::Array, xpc::Reply reply)
{
    reply({xpc::Value(true)});
}

xpc::Dictionary DaemonService::daemonInfo()
{
    return {{"version", xpc::Value(config_.version)}};
}

void DaemonService::getDaemonInfo(const xpc::CallContext&, xpc::Array, xpc::Reply reply)
{
    reply({xpc::Value(daemonInfo())});
}

void DaemonService::terminateDaemonWithReply(const xpc::CallContext& context, xpc::Array, xpc::Reply reply)
{
    // The group asked for is the process's effective one. It stays so even if --socket-group lets
    // another group connect, so members of that group can reach the daemon without being able to
    // end it.
    if (!(context.peer.uid == 0 || context.peer.inGroup(::getegid()))) {
        daemonLog().write(Type::Error, "terminateDaemonWithReply: refused for uid " +
                                           std::to_string(context.peer.uid) + " pid " +
                                           std::to_string(context.peer.pid));
        reply.fail(xpc::ErrorCode::NotPermitted, "only root and the daemon's group may terminate it");
        return;
    }
    // The reply is in the peer's socket once the call returns; the process
    // ends without running static destructors while other threads still
    // use what they would destroy.
    reply();
    // _exit() doesn't flush stdio buffers, so all open output streams are flushed here first.
    std::fflush(nullptr);
    if (config_.terminateOnMainQueue) {
        platform::dispatch::mainQueue().async([] { ::_exit(0); });
        return;
    }
    ::_exit(0);
}

// Creates the folders on the way but not the file, so a path that is returned may lead to nothing
// yet. No value means that a folder couldn't be made.
std::optional<std::filesystem::path> DaemonService::configurationFileURL()
{
    std::string error;
    const std::filesystem::path support = platform::paths::fixed("/Library/Application Support");
    if (!makeFolders(support, &error)) {
        daemonLog().write(Type::Default, "Failed to locate Application Support directory: " + error);
        return std::nullopt;
    }
    const std::filesystem::path folder = support / config_.settingsFolder;
    // lstat() looks at the entry itself, so whatever has the folder's name, even a link that leads
    // nowhere, is left as it is; only a missing folder is created.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 && !makeFolders(folder, &error)) {
        daemonLog().write(Type::Default, "Failed to create service folder: " + error);
        return std::nullopt;
    }
    return folder / "Configuration.json";
}

// Returns the raw bytes of the document. A missing file, a link, something other than a regular
// file and a document above the limit all give an empty result, so callers must take empty as "no
// settings".
xpc::Data DaemonService::readConfiguration()
{
    const auto url = configurationFileURL();
    if (!url) {
        return {};
    }
    xpc::Data bytes;
    configurationQueue_->sync([&] {
        // Leftovers are swept before each read. Running on the configuration queue keeps the sweep
        // apart from this process's own saves, and the file lock protects a save by another
        // process.
        if (const std::size_t removed = removeStaleTemporaries(*url); removed > 0) {
            daemonLog().write(Type::Default, "removed " + std::to_string(removed) + " temporary file(s) of " +
                                                 url->filename().string() + " left by an interrupted save");
        }
        const platform::base::UniqueFd fd(::open(url->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return;
        }
        // Checked before the buffer is sized, so an oversized file costs no memory.
        if (static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes) {
            daemonLog().write(Type::Error, "ignoring " + url->string() + ": above " +
                                               std::to_string(kMaxDocumentBytes) + " bytes");
            return;
        }
        // The extra byte leaves room for the read that finds the end. A file of 100 bytes gets a
        // buffer of 101: the first read returns 100, the second has one byte of room, returns 0
        // and ends the loop without growing it.
        bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t total = 0;
        for (;;) {
            // Reached when the file has grown since fstat(). The buffer must be enlarged, because
            // a read into no space returns 0 and would look like the end of the file.
            if (total == bytes.size()) {
                bytes.resize(total + 4096);
            }
            const ssize_t n = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            total += static_cast<std::size_t>(n);
            if (total > kMaxDocumentBytes) {
                total = 0;  // grew while being read: not a document we take
                break;
            }
        }
        // Cuts off the unused tail, or empties the result if the document was rejected above.
        bytes.resize(total);
    });
    return bytes;
}

// Saves what bytesToWrite() returns at the time the write runs, not at the time of this call. The
// completion, if there is one, runs on the configuration queue and gets true only when the new
// file is in place. The captured shared_ptr keeps the service alive until then.
void DaemonService::writeConfiguration(std::function<void(bool)> completion)
{
    auto write = [self = shared_from_this(), completion = std::move(completion)] {
        bool ok = false;
        const auto url = self->configurationFileURL();
        if (!url && !self->config_.noFolderLine.empty()) {
            daemonLog().write(Type::Default, self->config_.noFolderLine);
        }
        if (url) {
            // No bytes means there is nothing to save: the file stays as it was and the completion
            // gets false.
            if (auto bytes = self->bytesToWrite()) {
                std::string error;
                ok = writeAtomically(*url, *bytes, &error);
                if (!ok) {
                    daemonLog().write(Type::Error, "writing " + url->string() + " failed: " + error);
                }
            }
        }
        if (completion) {
            completion(ok);
        }
    };
    // Already on the queue, the write runs at once and is finished when this returns; from
    // elsewhere it is queued and this returns first.
    if (onConfigurationQueue()) {
        write();
    } else {
        configurationQueue_->async(std::move(write));
    }
}

std::map<std::string, xpc::RemoteProxy> DaemonService::clientProxiesSnapshot()
{
    std::lock_guard lock(lock_);
    return clientProxies_;
}

std::size_t DaemonService::clientCount()
{
    std::lock_guard lock(lock_);
    return clientProxies_.size();
}

// Stops at the first bad argument. Options are stored as they are read, so after a false return
// those before the bad one are already set. An option that needs a value but comes last is
// reported as unknown.
bool parseDaemonOptions(int argc, char** argv, DaemonOptions& options, std::string* error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--socket-group" && i + 1 < argc) {
            const std::string name = argv[++i];
            char* end = nullptr;
            const unsigned long number = std::strtoul(name.c_str(), &end, 10);
            // A name made up of digits only is taken as a group ID without a lookup: "20" gives
            // group 20. Parsing "20x" stops at the "x", so that is looked up as a group name.
            if (!name.empty() && *end == '\0') {
                options.socketGroup = static_cast<gid_t>(number);
            } else if (const struct group* g = ::getgrnam(name.c_str())) {
                options.socketGroup = g->gr_gid;
            } else {
                *error = "unknown group: " + name;
                return false;
            }
        } else if (arg == "--first-message-timeout-ms" && i + 1 < argc) {
            const std::string text = argv[++i];
            char* end = nullptr;
            // strtoll() sets errno on overflow but doesn't clear it on success, so an older error
            // would make a good number look bad.
            errno = 0;
            const long long ms = std::strtoll(text.c_str(), &end, 10);
            // The whole text must be a number without a sign: "1500" gives 1500 ms, while
            // "1500ms", "+5" and "0" are refused.
            if (text.empty() || text[0] == '-' || text[0] == '+' || *end != '\0' || errno != 0 || ms < 1 ||
                ms > 600000) {
                *error = "bad --first-message-timeout-ms: " + text + " (1 to 600000)";
                return false;
            }
            options.firstMessageTimeout = std::chrono::milliseconds(ms);
        } else {
            *error = "unknown option: " + arg +
                     " (options: --verbose, --socket-group NAME|GID, --first-message-timeout-ms N)";
            return false;
        }
    }
    return true;
}

// The order matters: the service and its limits come first, then the listener with its own limits
// and delegate, and resume() last, so no peer is served by a half-prepared daemon. Returns 1 if
// the listener can't be made.
int runDaemon(const DaemonOptions& options, const std::function<std::shared_ptr<DaemonService>()>& make)
{
    if (options.verbose) {
        platform::log::setMirrorToStderr(true);
        gStderrMirrored = true;
    }
    // Descriptors for every peer, buffer and file the daemon may hold,
    // shared out once, before the service's threads start: a daemon gets
    // its IPC shares here, whatever else it serves.
    const IpcBudget budget = daemonIpcBudget(platform::base::raiseDescriptorLimit());
    // ServiceDelegate: holds the one service object for the process's life.
    struct ServiceDelegate {
        std::shared_ptr<DaemonService> sharedService;
    };
    // Static, so the listener's delegate can reach it without a capture.
    static ServiceDelegate* delegate = new ServiceDelegate{};  // lives until the process ends
    delegate->sharedService = make();
    // With a limit of 1,024 descriptors the reserve is 48 + 1,024 / 16 = 112, which leaves 912. A
    // quarter of that is 228 connections, 28 for one process, and a quarter of those is 57
    // clients, of which one process may register 7.
    delegate->sharedService->setClientLimit(budget.clients, budget.clientsPerProcess);
    const DaemonConfig& config = delegate->sharedService->config();
    processLog(">>> " + config.programName + " main starting, pid=" + std::to_string(::getpid()));

    std::string error;
    // Peers are judged against the daemon's own effective user and the group from --socket-group,
    // or its effective group if none was given.
    const xpc::PeerPolicy policy{::geteuid(), options.socketGroup.value_or(::getegid())};
    static std::unique_ptr<xpc::Listener> listener;
    listener = xpc::Listener::forService(config.machServiceName, policy, &error);
    if (!listener) {
        processLog(">>> " + config.programName + " cannot listen: " + error);
        return 1;
    }
    listener->setFirstMessageTimeout(options.firstMessageTimeout);
    listener->setConnectionLimit(budget.connections);
    listener->setPeerConnectionLimit(budget.perProcess);
    daemonLog().write(Type::Default, "IPC budget: " + std::to_string(budget.connections) + " connections (" +
                                         std::to_string(budget.perProcess) + " a process), " +
                                         std::to_string(budget.clients) + " clients (" +
                                         std::to_string(budget.clientsPerProcess) + " a process, " +
                                         std::to_string(delegate->sharedService->clientLimitPerUser()) +
                                         " a user)");
    listener->setDelegate([](const std::shared_ptr<xpc::Connection>& connection) {
        processLog(">>> ACCEPT XPC connection: " + connection->description());
        // Each accepted connection gets the same exported object. Interfaces, object and handlers
        // are set before resume(), so the first message finds them in place.
        const auto& service = delegate->sharedService;
        connection->setExportedInterface(service->config().exportedInterface);
        connection->setExportedObject(service->exportedObject());
        connection->setRemoteInterface(service->config().callbackInterface);
        // Nothing is cleaned up when this connection ends. A client's registration lasts as long
        // as its callback connection, whose own handlers were set in enterClient().
        connection->setInterruptionHandler([] {});
        connection->setInvalidationHandler([] {});
        connection->resume();
        return true;
    });
    listener->resume();
    processLog(">>> " + config.programName + " listener resumed for " + config.machServiceName);
    platform::dispatch::dispatchMain();
    return 0;
}

}  // namespace daemons
