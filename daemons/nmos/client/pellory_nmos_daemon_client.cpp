/*
 * Keeps a program's NMOS devices, senders and receivers published through the daemon across
 * restarts, lost connections and refusals. Each change first goes into a cache of what is wanted,
 * then to the daemon if a registration stands; after a new registration replay() sends the whole
 * cache. A timer drives ensureConnected(), which opens a callback listener, connects and
 * registers, and tearDown() undoes that so that a later tick can start over. This state belongs to
 * one serial queue: handlers called elsewhere hop onto it and check that their connection is still
 * the current one.
 */
#include "daemons/nmos/client/pellory_nmos_daemon_client.h"

#include "daemons/common/daemon_service.h"
#include "daemons/nmos/service/node_configuration.h"
#include "daemons/nmos/service/protocol.h"
#include "platform/base/bounded_json.h"
#include "platform/base/unique_fd.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/service/service.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>

namespace pellory {

namespace xpc = platform::xpc;
using platform::log::Type;

namespace {

void note(const std::string& text)
{
    platform::log::defaultLog().write(Type::Default, text);
}

constexpr const char* kIdentityKey = "PelloryNMOSDaemonClientIdentity";
// A file of exactly 65536 bytes is still read; one byte more and it counts as holding no defaults.
constexpr std::size_t kMaxDefaultsBytes = 64 * 1024;

// The user's defaults of this program: one JSON object per user and
// program below the installation root.
std::filesystem::path defaultsFile(const std::string& domain)
{
    // User 1000 running a program called player gets user-1000/player.json, so neither two users
    // nor two programs share an identity file.
    return platform::paths::fixed("/Library/Preferences/user-" + std::to_string(::getuid()) + "/" + domain +
                                  ".json");
}

std::string programName()
{
    // The name comes from how the process was started, so a renamed program reads another defaults
    // file and gets another identity.
    const char* name = program_invocation_short_name;
    return (name && *name) ? name : "process";
}

}  // namespace

const char* PelloryNMOSDaemonClient::machServiceName()
{
    return kNMOSMachServiceName;
}

std::string PelloryNMOSDaemonClient::clientIdentity()
{
    static std::once_flag once;
    static std::string identity;
    // The file is read, and perhaps written, once per process. Threads that ask at the same time
    // wait here until the first has the identity, and later calls return the same text even if the
    // file changes.
    std::call_once(once, [] {
        const std::string domain = programName();
        identity = domain + "." + identityUUIDIn(defaultsFile(domain));
    });
    return identity;
}

// Returns the UUID kept in the file, or makes one and stores it there. The caller gets a usable
// UUID in either case: a missing, oversized or malformed file leads to a new one, and a failed
// save is only logged.
std::string PelloryNMOSDaemonClient::identityUUIDIn(const std::filesystem::path& file)
{
    // The file is its owner's alone, also when an older one was left
    // readable to others. Such an identity is kept: the daemon holds an
    // identity by user, so another user who read it registers only a
    // client of its own under it, while a new identity would no longer
    // replace the stale registration of a process still running with the
    // old one.
    nlohmann::json defaults = nlohmann::json::object();
    {
        // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; that
        // is handled like a missing file. The block closes the descriptor before the file is
        // written again below.
        const platform::base::UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        // The type and mode are taken from the open descriptor and not from the path, so they
        // belong to the very file that is read and changed here.
        if (in && ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Only the owner's bits are kept: mode 0644 has 044 set for others and becomes 0600.
            // When the change fails, the reading still goes on.
            if ((st.st_mode & 077) != 0 && ::fchmod(in.get(), st.st_mode & 0700) != 0) {
                note("[NMOSDaemonClient] Cannot make the user defaults private: " + file.string() + ": " +
                     std::strerror(errno));
            }
            std::string text;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                // Zero is the end of the file. A read error ends the loop as well, and the parse
                // then decides whether the text read so far is of use.
                if (n <= 0) {
                    break;
                }
                if (text.size() + static_cast<std::size_t>(n) > kMaxDefaultsBytes) {
                    text.clear();  // not defaults of ours: a new identity is made
                    break;
                }
                text.append(buffer, static_cast<std::size_t>(n));
            }
            auto parsed = platform::base::parseBoundedJsonOrDiscarded(text);
            // Only an object may replace the empty default, since the key lookup and the
            // assignment below need one; an array or a number in the file is dropped.
            if (parsed.is_object()) {
                defaults = std::move(parsed);
            }
        }
    }
    const auto it = defaults.find(kIdentityKey);
    // The type is tested before get(), which throws for a value that is no string, and isUUID
    // before the result of canonicalID is dereferenced.
    if (it != defaults.end() && it->is_string() && isUUID(it->get<std::string>())) {
        return *canonicalID(it->get<std::string>());
    }
    const std::string uuid = newLowerCaseUUID();
    // Only this key changes. Other defaults found in the file are written back with it.
    defaults[kIdentityKey] = uuid;
    std::string why;
    // The directory has to exist before the file can be written into it. If either step fails,
    // this process still uses the new UUID, but the next start finds none and makes another.
    if (!platform::paths::ensureDir(file.parent_path(), &why) ||
        !platform::service::writeFileAtomically(file, defaults.dump(2), &why, 0600)) {
        note("[NMOSDaemonClient] Cannot keep the client identity in the user defaults: " + why);
    }
    return uuid;
}

// Without a queue in the options the client runs on the main queue; a queue that is given has to
// outlive the client. The initialisers of queue_ and identity_ read options_, so options_ must
// stay declared ahead of both.
PelloryNMOSDaemonClient::PelloryNMOSDaemonClient(Options options)
    : options_(std::move(options)),
      queue_(options_.queue ? *options_.queue : platform::dispatch::mainQueue()),
      identity_(options_.identity.value_or(std::string()))
{
    // An empty identity in the options counts the same as none.
    if (identity_.empty()) {
        identity_ = clientIdentity();
    }
}

// The timer and the first attempt are set up here and not in the constructor, because weak
// pointers to the client exist only once a shared_ptr owns it. Both capture it weakly, so neither
// keeps a client alive that its program has let go.
std::shared_ptr<PelloryNMOSDaemonClient> PelloryNMOSDaemonClient::create(Options options)
{
    std::shared_ptr<PelloryNMOSDaemonClient> client(new PelloryNMOSDaemonClient(std::move(options)));
    const std::weak_ptr<PelloryNMOSDaemonClient> weak = client;
    client->timer_ = std::make_unique<platform::dispatch::Timer>(client->queue_, client->options_.retryInterval, [weak] {
        if (auto c = weak.lock()) {
            c->ensureConnected();
        }
    });
    // The first attempt does not wait for the timer's first tick. It is queued, so a caller on the
    // queue has create() return before any connecting starts.
    client->queue_.async([weak] {
        if (auto c = weak.lock()) {
            c->ensureConnected();
        }
    });
    client->timer_->start();
    return client;
}

// Unregistering comes before the invalidation because it makes its call over the service
// connection, and it may block for up to two seconds. tearDown() is not used: it would hand the
// delegate a client that is already being destroyed.
PelloryNMOSDaemonClient::~PelloryNMOSDaemonClient()
{
    timer_->cancel();
    unregisterClientBestEffort();
    if (serviceConnection_) {
        serviceConnection_->invalidate();
    }
    for (auto& c : callbackConnections_) {
        c->invalidate();
    }
    if (callbackListener_) {
        callbackListener_->invalidate();
    }
}

void PelloryNMOSDaemonClient::setDelegate(std::weak_ptr<PelloryNMOSDaemonClientDelegate> delegate)
{
    // Only a weak pointer is stored, so the program has to keep its delegate alive; once the
    // delegate is gone, events are dropped.
    onQueue([self = shared_from_this(), delegate = std::move(delegate)] { self->delegate_ = delegate; });
}

// Work asked for on the queue, such as from a delegate method, runs before this returns; from
// elsewhere it is queued in the order of the calls. The public methods put a shared pointer to the
// client in the work, which keeps it alive until the work has run.
void PelloryNMOSDaemonClient::onQueue(std::function<void()> work)
{
    if (queue_.isCurrent()) {
        work();
    } else {
        queue_.async(std::move(work));
    }
}

// Builds the object whose methods the daemon calls. Each call is passed on to the delegate on the
// client's queue, and client and delegate are looked up again when it runs there, since either may
// have gone in between. The client is held weakly because the listener it owns holds this object
// in turn.
std::shared_ptr<xpc::ExportedObject> PelloryNMOSDaemonClient::callbackObject()
{
    const std::weak_ptr<PelloryNMOSDaemonClient> weak = weak_from_this();
    auto object = std::make_shared<xpc::ExportedObject>();
    auto forward = [weak](std::function<void(PelloryNMOSDaemonClient&, PelloryNMOSDaemonClientDelegate&)> call) {
        if (auto c = weak.lock()) {
            c->queue_.async([weak, call] {
                auto client = weak.lock();
                auto delegate = client ? client->delegate_.lock() : nullptr;
                if (delegate) {
                    call(*client, *delegate);
                }
            });
        }
    };
    object->handle("receiverDidActivateWithID:deviceID:sdpDictionary:",
                   [forward](const xpc::CallContext&, xpc::Array a, xpc::Reply) {
                       // The arguments are captured by value because the delegate is called only
                       // after this handler has returned.
                       forward([a](PelloryNMOSDaemonClient& c, PelloryNMOSDaemonClientDelegate& d) {
                           d.nmosDaemonClientReceiverDidActivate(c, a[0].asString(), a[1].asString(),
                                                                 a[2].asDictionary());
                       });
                   });
    object->handle("senderDidActivateWithID:deviceID:masterEnable:activeParameters:",
                   [forward](const xpc::CallContext&, xpc::Array a, xpc::Reply) {
                       forward([a](PelloryNMOSDaemonClient& c, PelloryNMOSDaemonClientDelegate& d) {
                           std::optional<xpc::Dictionary> active;
                           // The active parameters may be absent. Anything but a dictionary
                           // reaches the delegate as nullopt, which it can tell from an empty
                           // dictionary.
                           if (a[3].is(xpc::Kind::Dictionary)) {
                               active = a[3].asDictionary();
                           }
                           d.nmosDaemonClientSenderDidActivate(c, a[0].asString(), a[1].asString(), a[2].asBool(),
                                                               active);
                       });
                   });
    object->handle("configurationDidChange:", [forward](const xpc::CallContext&, xpc::Array a, xpc::Reply) {
        forward([a](PelloryNMOSDaemonClient& c, PelloryNMOSDaemonClientDelegate& d) {
            d.nmosDaemonClientConfigurationDidChange(c, a[0].asDictionary());
        });
    });
    return object;
}

// Called for the first attempt and on each timer tick. A service connection, even one whose
// registration is still unanswered, means there is nothing to do. refusedUntil_ holds ticks back
// after a refusal or an ended registration, so the next try comes with the first tick past that
// time: with ticks every 5 s and a wait of 12 s begun at a tick, the third one connects.
void PelloryNMOSDaemonClient::ensureConnected()
{
    if (serviceConnection_ || std::chrono::steady_clock::now() < refusedUntil_) {
        return;
    }
    // Once an outage has been logged, the retries stay quiet until a registration succeeds.
    if (!didLogUnreachable_) {
        note("[NMOSDaemonClient] Attempting connection to daemon...");
    }
    callbackListener_ = xpc::Listener::anonymous();
    const std::weak_ptr<PelloryNMOSDaemonClient> weak = weak_from_this();
    auto object = callbackObject();
    // Accepted on the listener's thread; the list is touched on the queue.
    callbackListener_->setDelegate([weak, object](const std::shared_ptr<xpc::Connection>& c) {
        c->setExportedInterface(PelloryNMOSDaemonClientListener());
        c->setExportedObject(object);
        // The daemon ends this connection when it ends the registration
        // (evicted, or removed on a delivery error) as well as when it goes.
        const xpc::Connection* ended = c.get();
        c->setInvalidationHandler([weak, ended] {
            if (auto client = weak.lock()) {
                client->queue_.async([weak, ended] {
                    if (auto client = weak.lock()) {
                        client->callbackEnded(ended);
                    }
                });
            }
        });
        // Resumed after the interface, the object and the handler are in place, so that no call
        // can arrive before there is something to take it.
        c->resume();
        if (auto client = weak.lock()) {
            // The list lets tearDown() end the connection and callbackEnded() recognise it.
            client->queue_.async([weak, c] {
                if (auto client = weak.lock()) {
                    client->callbackConnections_.push_back(c);
                }
            });
        }
        return true;
    });
    // The listener has to run before the registration goes out, because the daemon connects back
    // to the endpoint sent with it; registering also needs the connection made by connect().
    callbackListener_->resume();
    connect();
    registerWithDaemon();
}

void PelloryNMOSDaemonClient::connect()
{
    serviceConnection_ = xpc::Connection::toService(machServiceName());
    serviceConnection_->setRemoteInterface(PelloryNMOSDaemonServiceProtocol());
    const std::weak_ptr<PelloryNMOSDaemonClient> weak = weak_from_this();
    // Weak, as the connection stores this handler and would otherwise own itself.
    const std::weak_ptr<xpc::Connection> connection = serviceConnection_;
    serviceConnection_->setInterruptionHandler([weak, connection] {
        if (auto c = weak.lock()) {
            c->queue_.async([weak, connection] {
                auto c = weak.lock();
                // By the time this runs, tearDown() may have replaced the connection. Without the
                // comparison, a late interruption of the old one would end the new registration.
                if (!c || c->serviceConnection_ != connection.lock()) {
                    return;
                }
                note("[NMOSDaemonClient] XPC connection interrupted — daemon may have restarted; reconnecting.");
                c->tearDown();
            });
        }
    });
    // This handler only logs. When tearDown() invalidates the connection itself, isConnected_ is
    // already false once this work gets its turn on the queue, so an intended end leaves no line.
    serviceConnection_->setInvalidationHandler([weak] {
        if (auto c = weak.lock()) {
            c->queue_.async([weak] {
                auto c = weak.lock();
                if (c && c->isConnected_) {
                    note("[NMOSDaemonClient] XPC connection invalidated.");
                }
            });
        }
    });
    serviceConnection_->resume();
}

// Makes a proxy on the current connection, which therefore has to exist. On an error the handler
// given by the caller is asked first, on the thread that reports the error, and by returning true
// it takes the error over. Otherwise the error is logged once per outage and the connection is
// torn down, unless another has taken its place.
xpc::RemoteProxy PelloryNMOSDaemonClient::proxy(std::function<bool(const xpc::Error&)> handled)
{
    const std::weak_ptr<PelloryNMOSDaemonClient> weak = weak_from_this();
    const std::weak_ptr<xpc::Connection> connection = serviceConnection_;
    auto failed = [weak, connection, handled = std::move(handled)](const xpc::Error& error) {
        if (handled && handled(error)) {
            return;
        }
        if (auto c = weak.lock()) {
            c->queue_.async([weak, connection, error] {
                auto c = weak.lock();
                if (!c || c->serviceConnection_ != connection.lock()) {
                    return;
                }
                if (!c->didLogUnreachable_) {
                    note("[NMOSDaemonClient] XPC call failed, tearing down (will retry silently until the daemon is "
                         "reachable): " +
                         error.describe());
                    c->didLogUnreachable_ = true;
                }
                c->tearDown();
            });
        }
    };
    return serviceConnection_->remoteObjectProxy(std::move(failed));
}

// Sends the callback endpoint and the identity, and finishes on the queue in one of three ways:
// the reply brings a client ID and the cache is replayed, the daemon refuses and
// registrationRefused() sets a longer wait, or another error tears the connection down for the
// next tick.
void PelloryNMOSDaemonClient::registerWithDaemon()
{
    if (!serviceConnection_ || !callbackListener_) {
        note("[NMOSDaemonClient] Cannot register: proxy or endpoint unavailable.");
        return;
    }
    const std::weak_ptr<PelloryNMOSDaemonClient> weak = weak_from_this();
    const std::weak_ptr<xpc::Connection> connection = serviceConnection_;
    // A refusal says why, once each try, and the next try waits longer.
    auto refusable = proxy([weak, connection](const xpc::Error& error) {
        // Returning false leaves other errors to the common handling in proxy().
        if (error.code != daemons::kRegistrationRefused) {
            return false;
        }
        if (auto c = weak.lock()) {
            c->queue_.async([weak, connection, why = error.text] {
                auto c = weak.lock();
                if (c && c->serviceConnection_ && c->serviceConnection_ == connection.lock()) {
                    c->registrationRefused(why);
                }
            });
        }
        return true;
    });
    refusable.call("registerClient:identity:reply:", {xpc::Value(callbackListener_->endpoint()), xpc::Value(identity_)},
                   [weak, connection](xpc::Array values) {
                       if (auto c = weak.lock()) {
                           c->queue_.async([weak, connection, values] {
                               auto c = weak.lock();
                               if (!c || !c->serviceConnection_ || c->serviceConnection_ != connection.lock()) {
                                   return;
                               }
                               const std::string id = values.at(0).asString();
                               // An empty ID means that no registration was made. No extra wait is
                               // set here, so the next timer tick tries again unless an earlier
                               // wait still runs.
                               if (id.empty() || c->callbackEndedEarly_) {
                                   // Ended before it was heard of: again.
                                   c->tearDown();
                                   return;
                               }
                               // The ID has to be set before replay(), since send() fails each
                               // call while it is empty.
                               c->clientID_ = id;
                               c->registeredAt_ = std::chrono::steady_clock::now();
                               // A registration ends the growing waits of refusals. endedRetry_ is
                               // left alone on purpose: one that is taken and then soon ended must
                               // keep its longer wait, and callbackEnded() resets it by how long
                               // the registration lasted.
                               c->refusedRetry_ = std::chrono::milliseconds(0);
                               c->isConnected_ = true;
                               c->didLogUnreachable_ = false;
                               note("[NMOSDaemonClient] Registered with daemon, clientID=" + id);
                               c->replay();
                               if (auto d = c->delegate_.lock()) {
                                   d->nmosDaemonClientDidConnect(*c);
                               }
                           });
                       }
                   });
}

// Tells an ending by the daemon from the client's own: tearDown() clears the list, so the
// connections it invalidates are no longer found here when their handlers run. The pointer is only
// compared and must not be dereferenced, as the connection may be gone.
void PelloryNMOSDaemonClient::callbackEnded(const xpc::Connection* ended)
{
    const auto it = std::find_if(callbackConnections_.begin(), callbackConnections_.end(),
                                 [ended](const auto& c) { return c.get() == ended; });
    if (it == callbackConnections_.end() || !serviceConnection_) {
        return;  // of a registration torn down already
    }
    if (!isConnected_) {
        // The reply is on its way (or a refusal, which says so itself).
        callbackEndedEarly_ = true;
        return;
    }
    // The service connection may still be up, so nothing else would tell:
    // the registration is gone with its devices, and only a new one (with
    // the replay) puts them back.
    // Two processes of one user and program share an identity and evict
    // each other: registrations that keep ending soon are made again less
    // often, up to the longest wait of a refusal.
    const auto now = std::chrono::steady_clock::now();
    if (now - registeredAt_ > options_.longestRefusedRetry) {
        endedRetry_ = std::chrono::milliseconds(0);
    }
    // The wait starts at the retry interval and doubles up to the limit. With an interval of 5 s
    // and a limit of 60 s, registrations that keep ending soon wait 5, 10, 20, 40, 60 and again 60
    // s; one that lasted more than 60 s starts over at 5 s.
    endedRetry_ = endedRetry_.count() == 0 ? options_.retryInterval
                                           : std::min(2 * endedRetry_, options_.longestRefusedRetry);
    refusedUntil_ = now + endedRetry_;
    // Logged before tearDown(), which clears the client ID.
    note("[NMOSDaemonClient] The daemon ended the registration clientID=" + clientID_ + "; registering again in " +
         std::to_string(endedRetry_.count()) + " ms.");
    tearDown();
}

void PelloryNMOSDaemonClient::registrationRefused(const std::string& why)
{
    // Doubles like the wait in callbackEnded(), but from its own first value and with its own
    // counter: a first wait of 10 s and a limit of 60 s give 10, 20, 40 and then 60 s. A
    // successful registration sets it back to zero.
    refusedRetry_ = refusedRetry_.count() == 0 ? options_.refusedRetry
                                               : std::min(2 * refusedRetry_, options_.longestRefusedRetry);
    refusedUntil_ = std::chrono::steady_clock::now() + refusedRetry_;
    note("[NMOSDaemonClient] The daemon refused the registration (" + why + "); trying again in " +
         std::to_string(refusedRetry_.count()) + " ms.");
    // Its place on the daemon's listener is someone else's meanwhile.
    tearDown();
}

// Brings the client back to the state before ensureConnected(). The cache of wanted devices stays,
// since the next registration is filled from it, and so do the waits and the logged-once flag. A
// second call finds nothing to do and returns.
void PelloryNMOSDaemonClient::tearDown()
{
    if (!serviceConnection_ && !isConnected_) {
        return;
    }
    if (serviceConnection_) {
        serviceConnection_->invalidate();
        // An empty pointer is what lets ensureConnected() start again, and it makes late handlers
        // of this connection see that they are out of date.
        serviceConnection_.reset();
    }
    for (auto& c : callbackConnections_) {
        c->invalidate();
    }
    callbackConnections_.clear();
    if (callbackListener_) {
        callbackListener_->invalidate();
        callbackListener_.reset();
    }
    clientID_.clear();
    callbackEndedEarly_ = false;
    // The flag is cleared before the delegate is told, so a delegate that asks isConnected() gets
    // false. It hears of a disconnection only if the registration had succeeded.
    const bool wasConnected = isConnected_;
    isConnected_ = false;
    if (wasConnected) {
        note("[NMOSDaemonClient] Disconnected from daemon.");
        if (auto d = delegate_.lock()) {
            d->nmosDaemonClientDidDisconnect(*this);
        }
    }
}

// The completion is queued even when the result is known at once, so it does not run inside the
// call that was given it. An empty one is dropped.
void PelloryNMOSDaemonClient::finish(Completion completion, bool value)
{
    if (completion) {
        queue_.async([completion = std::move(completion), value] { completion(value); });
    }
}

// Makes one call to the daemon and turns its outcome into a single YES or NO for the completion.
// Public methods change the cache before they come here, so a NO for want of a registration does
// not lose a cached change: replay() sends it later.
void PelloryNMOSDaemonClient::send(const std::string& selector, xpc::Array arguments, Completion completion)
{
    // While the registration is unanswered there is a connection but no client ID, and calls made
    // in that time must not go out under an empty one.
    if (!serviceConnection_ || clientID_.empty()) {
        finish(std::move(completion), false);
        return;
    }
    const std::weak_ptr<PelloryNMOSDaemonClient> weak = weak_from_this();
    // A call that fails never replies: its completion gets NO from the
    // error path, so that no caller waits for good.
    auto once = std::make_shared<std::once_flag>();
    auto done = [weak, once, completion](bool value) {
        // A reply and an error may both arrive, on different threads; the first one decides and
        // the other has no effect.
        std::call_once(*once, [&] {
            if (auto c = weak.lock()) {
                c->finish(completion, value);
            }
        });
    };
    xpc::RemoteProxy base = proxy();
    const std::weak_ptr<xpc::Connection> connection = serviceConnection_;
    xpc::RemoteProxy p = serviceConnection_->remoteObjectProxy([base, done, weak, connection](const xpc::Error& e) {
        // Queued ahead of the teardown below, so the completion runs before the delegate hears of
        // the disconnection.
        done(false);
        // The shared handling: log once and tear down.
        if (auto c = weak.lock()) {
            c->queue_.async([weak, connection, e] {
                auto c = weak.lock();
                if (!c || c->serviceConnection_ != connection.lock()) {
                    return;
                }
                if (!c->didLogUnreachable_) {
                    note("[NMOSDaemonClient] XPC call failed, tearing down (will retry silently until the daemon is "
                         "reachable): " +
                         e.describe());
                    c->didLogUnreachable_ = true;
                }
                c->tearDown();
            });
        }
    });
    p.call(selector, std::move(arguments), [done](xpc::Array values) {
        // YES takes exactly one value that equals true. A reply of another shape or type counts as
        // NO.
        done(values.size() == 1 && values[0] == xpc::Value(true));
    });
}

namespace {

// An empty ID counts as missing, which keeps entries without a usable ID out of the cache.
std::optional<std::string> idOf(const xpc::Dictionary& d, const char* key)
{
    const auto it = d.find(key);
    if (it == d.end() || !it->second.is(xpc::Kind::String) || it->second.asString().empty()) {
        return std::nullopt;
    }
    return it->second.asString();
}

// Replaces the entry with the same ID where it stands, so each ID is held once and replay() keeps
// the order in which the entries were first added. An entry without an ID matches nothing, because
// an empty optional does not equal a string.
void upsert(std::vector<xpc::Dictionary>& list, const xpc::Dictionary& entry, const char* key, const std::string& id)
{
    for (auto& existing : list) {
        if (idOf(existing, key) == id) {
            existing = entry;
            return;
        }
    }
    list.push_back(entry);
}

void dropFirst(std::vector<xpc::Dictionary>& list, const char* key, const std::string& id)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (idOf(*it, key) == id) {
            // One removal is enough since upsert() keeps IDs unique. The loop has to end here, as
            // erase() makes the iterator invalid.
            list.erase(it);
            return;
        }
    }
}

}  // namespace

void PelloryNMOSDaemonClient::replay()
{
    if (desiredDevices_.empty()) {
        return;
    }
    note("[NMOSDaemonClient] Restoring " + std::to_string(desiredDevices_.size()) + " device(s) on the daemon...");
    // Everything goes out now, in order, on the one connection: the daemon
    // takes the calls of a connection in turn, so a call made after this
    // (the delegate's, once it hears of the connection) comes after all of
    // it. The senders and receivers do not wait for the device's answer: a
    // NO may only mean that the daemon has no node yet, and it keeps the
    // device for the next one; where the device is not the daemon's, it
    // refuses them.
    for (const auto& id : deviceOrder_) {
        const auto it = desiredDevices_.find(id);
        if (it == desiredDevices_.end()) {
            continue;
        }
        const CachedDevice& d = it->second;
        send("createDeviceWithLabel:description:deviceID:forClientID:reply:",
             {xpc::Value(d.label), d.description ? xpc::Value(*d.description) : xpc::Value(), xpc::Value(id),
              xpc::Value(clientID_)},
             [id](bool ok) {
                 if (!ok) {
                     note("[NMOSDaemonClient] Failed to restore device " + id + " on the daemon.");
                 }
             });
        for (const auto& s : d.senders) {
            send("addSenderFromDictionary:toDeviceID:forClientID:reply:",
                 {xpc::Value(s), xpc::Value(id), xpc::Value(clientID_)}, {});
            const auto senderID = idOf(s, "senderID");
            if (!senderID) {
                continue;
            }
            // Both follow the sender they belong to, with the transport first so that an
            // activation meets the legs last asked for.
            if (const auto legs = d.transportParams.find(*senderID); legs != d.transportParams.end()) {
                send("updateSenderTransportParams:forSenderID:clientID:reply:",
                     {xpc::Value(legs->second), xpc::Value(*senderID), xpc::Value(clientID_)}, {});
            }
            // A stored false is sent as well: a sender switched off by the program is explicitly
            // off again after the replay.
            if (const auto on = d.activations.find(*senderID); on != d.activations.end()) {
                send("activateSenderID:masterEnable:forClientID:reply:",
                     {xpc::Value(*senderID), xpc::Value(on->second), xpc::Value(clientID_)}, {});
            }
        }
        for (const auto& r : d.receivers) {
            send("addReceiverFromDictionary:toDeviceID:forClientID:reply:",
                 {xpc::Value(r), xpc::Value(id), xpc::Value(clientID_)}, {});
        }
    }
}

// Looks through the devices in the order of their IDs and returns the first that holds the sender,
// or null. The pointer leads into the map and is good until that device is erased, so it is for
// use at once on the queue.
PelloryNMOSDaemonClient::CachedDevice* PelloryNMOSDaemonClient::deviceOfSender(const std::string& senderID)
{
    for (auto& [id, device] : desiredDevices_) {
        for (const auto& s : device.senders) {
            if (idOf(s, "senderID") == senderID) {
                return &device;
            }
        }
    }
    return nullptr;
}


// For a known ID only the label and description change: the cached senders and receivers stay, and
// so does the device's place in the replay order. The cache is changed whether or not the daemon
// can be reached.
void PelloryNMOSDaemonClient::createDeviceWithID(const std::string& deviceID, const std::string& label,
                                                 const std::optional<std::string>& description, Completion completion)
{
    onQueue([self = shared_from_this(), deviceID, label, description, completion] {
        auto [it, inserted] = self->desiredDevices_.try_emplace(deviceID);
        if (inserted) {
            self->deviceOrder_.push_back(deviceID);
        }
        it->second.label = label;
        it->second.description = description;
        self->send("createDeviceWithLabel:description:deviceID:forClientID:reply:",
                   {xpc::Value(label), description ? xpc::Value(*description) : xpc::Value(), xpc::Value(deviceID),
                    xpc::Value(self->clientID_)},
                   completion);
    });
}

void PelloryNMOSDaemonClient::addSenderFromDictionary(const xpc::Dictionary& sender, const std::string& deviceID,
                                                      Completion completion)
{
    onQueue([self = shared_from_this(), sender, deviceID, completion] {
        const auto it = self->desiredDevices_.find(deviceID);
        const auto id = idOf(sender, "senderID");
        // A sender without an ID or for a device not in the cache is not remembered, but the call
        // still goes out and the daemon's answer decides the completion.
        if (it != self->desiredDevices_.end() && id) {
            upsert(it->second.senders, sender, "senderID", *id);
            // The sender's new description carries its transport anew.
            it->second.transportParams.erase(*id);
        }
        self->send("addSenderFromDictionary:toDeviceID:forClientID:reply:",
                   {xpc::Value(sender), xpc::Value(deviceID), xpc::Value(self->clientID_)}, completion);
    });
}

// Works like addSenderFromDictionary() but has nothing else to clear, as transport changes and
// activations are cached for senders only.
void PelloryNMOSDaemonClient::addReceiverFromDictionary(const xpc::Dictionary& receiver, const std::string& deviceID,
                                                        Completion completion)
{
    onQueue([self = shared_from_this(), receiver, deviceID, completion] {
        const auto it = self->desiredDevices_.find(deviceID);
        const auto id = idOf(receiver, "receiverID");
        if (it != self->desiredDevices_.end() && id) {
            upsert(it->second.receivers, receiver, "receiverID", *id);
        }
        self->send("addReceiverFromDictionary:toDeviceID:forClientID:reply:",
                   {xpc::Value(receiver), xpc::Value(deviceID), xpc::Value(self->clientID_)}, completion);
    });
}

void PelloryNMOSDaemonClient::removeSenderID(const std::string& senderID, const std::string& deviceID,
                                             Completion completion)
{
    onQueue([self = shared_from_this(), senderID, deviceID, completion] {
        const auto it = self->desiredDevices_.find(deviceID);
        if (it != self->desiredDevices_.end()) {
            dropFirst(it->second.senders, "senderID", senderID);
            // Without these two lines a sender added later under the same ID would be replayed
            // with the transport and activation of the removed one.
            it->second.transportParams.erase(senderID);
            it->second.activations.erase(senderID);
        }
        self->send("removeSenderID:fromDeviceID:forClientID:reply:",
                   {xpc::Value(senderID), xpc::Value(deviceID), xpc::Value(self->clientID_)}, completion);
    });
}

void PelloryNMOSDaemonClient::removeReceiverID(const std::string& receiverID, const std::string& deviceID,
                                               Completion completion)
{
    onQueue([self = shared_from_this(), receiverID, deviceID, completion] {
        const auto it = self->desiredDevices_.find(deviceID);
        // Removing something that is not cached changes nothing here, and the call is still sent.
        if (it != self->desiredDevices_.end()) {
            dropFirst(it->second.receivers, "receiverID", receiverID);
        }
        self->send("removeReceiverID:fromDeviceID:forClientID:reply:",
                   {xpc::Value(receiverID), xpc::Value(deviceID), xpc::Value(self->clientID_)}, completion);
    });
}

void PelloryNMOSDaemonClient::removeDeviceID(const std::string& deviceID, Completion completion)
{
    onQueue([self = shared_from_this(), deviceID, completion] {
        self->desiredDevices_.erase(deviceID);
        // The ID has to leave the order list together with the map. If it stayed, creating the
        // device again would list it twice, and replay() would send it twice.
        std::erase(self->deviceOrder_, deviceID);
        self->send("removeDeviceID:forClientID:reply:", {xpc::Value(deviceID), xpc::Value(self->clientID_)},
                   completion);
    });
}

// The legs replace those cached earlier for the sender, so the replay sends only the latest set.
// The device is found through its sender, because this call names none; for a sender in no cached
// device, nothing is remembered.
void PelloryNMOSDaemonClient::updateSenderTransportParams(const xpc::Array& legs, const std::string& senderID,
                                                          Completion completion)
{
    onQueue([self = shared_from_this(), legs, senderID, completion] {
        if (CachedDevice* device = self->deviceOfSender(senderID)) {
            device->transportParams[senderID] = legs;
        }
        self->send("updateSenderTransportParams:forSenderID:clientID:reply:",
                   {xpc::Value(legs), xpc::Value(senderID), xpc::Value(self->clientID_)}, completion);
    });
}

void PelloryNMOSDaemonClient::activateSenderID(const std::string& senderID, bool masterEnable, Completion completion)
{
    onQueue([self = shared_from_this(), senderID, masterEnable, completion] {
        if (CachedDevice* device = self->deviceOfSender(senderID)) {
            // Only the last value is kept: on, off and on again is replayed as a single on.
            device->activations[senderID] = masterEnable;
        }
        self->send("activateSenderID:masterEnable:forClientID:reply:",
                   {xpc::Value(senderID), xpc::Value(masterEnable), xpc::Value(self->clientID_)}, completion);
    });
}

// Returns once the unregistering is over, so the process may exit right after. On the queue it has
// to run directly, since a sync there would wait for itself.
void PelloryNMOSDaemonClient::applicationWillTerminate()
{
    if (queue_.isCurrent()) {
        unregisterClientBestEffort();
    } else {
        queue_.sync([this] { unregisterClientBestEffort(); });
    }
}

// Both applicationWillTerminate() and the destructor come here. The flag is set before the call
// and not cleared again, so a client makes this call at most once, whatever its outcome.
void PelloryNMOSDaemonClient::unregisterClientBestEffort()
{
    if (didUnregister_ || clientID_.empty() || !serviceConnection_) {
        return;
    }
    didUnregister_ = true;
    note("[NMOSDaemonClient] Unregistering from daemon before quitting.");
    // The wait is bounded so that a daemon that does not answer holds up the quitting program for
    // about two seconds at most.
    xpc::callAndWait(serviceConnection_, "unregisterClient:reply:", {xpc::Value(clientID_)}, std::chrono::seconds(2));
}

// Off the queue this waits for the work queued earlier, so the ID is read without racing a
// teardown. It is empty while no registration stands.
std::string PelloryNMOSDaemonClient::clientID()
{
    std::string id;
    if (queue_.isCurrent()) {
        return clientID_;
    }
    queue_.sync([&] { id = clientID_; });
    return id;
}

// True only from the daemon's reply to the registration until the next teardown; an open
// connection alone does not count.
bool PelloryNMOSDaemonClient::isConnected()
{
    if (queue_.isCurrent()) {
        return isConnected_;
    }
    bool connected = false;
    queue_.sync([&] { connected = isConnected_; });
    return connected;
}

// Gives a copy, so the caller may change devices while walking it. Called off the queue it also
// sees the effect of changes the same thread made before.
std::map<std::string, PelloryNMOSDaemonClient::CachedDevice> PelloryNMOSDaemonClient::desiredDevices()
{
    if (queue_.isCurrent()) {
        return desiredDevices_;
    }
    std::map<std::string, CachedDevice> copy;
    queue_.sync([&] { copy = desiredDevices_; });
    return copy;
}

}  // namespace pellory
