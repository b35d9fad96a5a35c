#include "daemons/nmos/node/registration_machine.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace nmos::detail {

namespace {

// R4: what a back-off's count is left at when its wait ends early, or when
// a refusal follows failures or the reverse: the next wait is the third
// (4 s at the usual timing), not the first.
constexpr unsigned kStreakKept = 2;

// R7: an answer within this of its request came at once (a registry that
// works but stumbled, not one that is slow or down).
constexpr std::chrono::milliseconds kAtOnce{1000};
// R7: how many such failures in a row a registry that answers the node's
// heartbeats is allowed before the node moves (one in twenty failing at
// random fails twice in a row one time in twenty).
constexpr unsigned kStrays = 2;
// R5, R7: a heartbeat asking at once after such a failure, no sooner than
// this after the last one there (a registry gets at most six an interval).
constexpr std::chrono::milliseconds kStrayBeatGap{2000};

std::string keyOf(const std::string& type, const std::string& id)
{
    return type + "/" + id;
}

// Where a resource stands among its kin: parents before children.
int rankOf(const std::string& type)
{
    static const char* const order[] = {"node", "device", "source", "flow", "sender", "receiver"};
    for (int i = 0; i < 6; ++i) {
        if (type == order[i]) {
            return i;
        }
    }
    return 6;
}

// The resources `data` names as its parents: the registry refuses it while
// they are missing, and they cannot go while it names them.
std::vector<std::string> parentsOf(const nlohmann::json& data)
{
    std::vector<std::string> parents;
    if (!data.is_object()) {
        return parents;
    }
    for (const char* field : {"node_id", "device_id", "source_id", "flow_id"}) {
        const auto it = data.find(field);
        if (it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            parents.push_back(it->get<std::string>());
        }
    }
    return parents;
}

std::string statusText(const RegistrationMachine::Answer& a)
{
    if (!a.reason.empty()) {
        return a.reason;
    }
    return a.status > 0 ? "HTTP " + std::to_string(a.status) : std::string("no answer");
}

// A 5xx, or no answer at all: the kind of failure whose every-registry
// round backs off (IS-04 words it for 5xx and unreachable registries).
bool unreachableBy(const RegistrationMachine::Answer& a)
{
    return a.status == 0 || a.status >= 500;
}

// Of a heartbeat: those, or a refusal (IS-04: the same request is not
// re-attempted without corrective action; a round asking it again at once
// would ask it again and again).
bool beatBacksOffBy(const RegistrationMachine::Answer& a)
{
    return unreachableBy(a) || (a.status >= 400 && a.status != 404);
}

// No answer within the machine's wait, the transfer still open: a late
// answer may yet come.
bool silentBy(const RegistrationMachine::Answer& a)
{
    return a.status == 0 && a.reached && a.reason.rfind("no answer", 0) == 0;
}

} // namespace

RegistrationMachine::RegistrationMachine(std::string nodeID, RegistrationTiming timing)
    : nodeID_(std::move(nodeID)), timing_(timing)
{
}

// ------------------------------------------------------------------ small things

void RegistrationMachine::log(bool error, std::string text)
{
    Action a;
    a.kind = Action::Kind::Log;
    a.error = error;
    a.text = std::move(text);
    actions_.push_back(std::move(a));
}

void RegistrationMachine::tell(bool held)
{
    if (told_ != held) {
        told_ = held;
        Action a;
        a.kind = Action::Kind::Tell;
        a.held = held;
        actions_.push_back(std::move(a));
    }
}

std::vector<RegistrationMachine::Action> RegistrationMachine::take()
{
    std::vector<Action> out;
    out.swap(actions_);
    return out;
}

std::uint64_t RegistrationMachine::send(Request::Kind kind, const std::string& registry, RegistryOp op, Ms timeout,
                                        Ms limit, Flight flight)
{
    Action a;
    a.kind = Action::Kind::Send;
    a.request.id = ++nextID_;
    a.request.kind = kind;
    a.request.registry = registry;
    a.request.op = std::move(op);
    a.request.timeout = timeout;
    a.request.limit = std::max(limit, timeout);
    flight.id = a.request.id;
    flight.kind = kind;
    flight.registry = registry;
    flight.deadline = flight.sentAt + timeout;
    flight.limit = flight.sentAt + a.request.limit;
    flight.epoch = reg(registry).epoch;
    if (kind == Request::Kind::Heartbeat) {
        reg(registry).beatSentAt = flight.sentAt;
    }
    flights_.emplace(a.request.id, std::move(flight));
    actions_.push_back(std::move(a));
    return nextID_;
}

bool RegistrationMachine::stopDeleteAwaited() const
{
    const auto it = flights_.find(awaited_);
    return it != flights_.end() && it->second.stopDelete;
}

bool RegistrationMachine::beatBeforeLeaving(const Flight& f) const
{
    const Registry* g = findReg(f.registry);
    return f.kind == Request::Kind::Heartbeat && g != nullptr && f.id <= g->leftAfter;
}

RegistrationMachine::Registry& RegistrationMachine::reg(const std::string& url)
{
    return regs_[url];
}

const RegistrationMachine::Registry* RegistrationMachine::findReg(const std::string& url) const
{
    const auto it = regs_.find(url);
    return it == regs_.end() ? nullptr : &it->second;
}

RegistrationMachine::Known& RegistrationMachine::known(const std::string& registry, const std::string& key)
{
    return reg(registry).known[key];
}

const RegistrationMachine::Known* RegistrationMachine::findKnown(const std::string& registry,
                                                                 const std::string& key) const
{
    const Registry* g = findReg(registry);
    if (g == nullptr) {
        return nullptr;
    }
    const auto it = g->known.find(key);
    return it == g->known.end() ? nullptr : &it->second;
}

bool RegistrationMachine::inSyncAt(const Resource& r, const std::string& registry) const
{
    const Known* k = findKnown(registry, keyOf(r.type, r.id));
    if (r.wanted) {
        return k != nullptr && k->held == Held::Yes && k->version == r.version;
    }
    return k == nullptr || k->held == Held::No;
}

bool RegistrationMachine::isNode(const Resource& r) const
{
    return r.type == "node" && r.id == nodeID_;
}

bool RegistrationMachine::isNodeKey(const std::string& key) const
{
    return key == keyOf("node", nodeID_);
}

bool RegistrationMachine::quiet(const std::string& registry, Ms now) const
{
    const Registry* g = findReg(registry);
    return g != nullptr && g->quietUntil > now;
}

bool RegistrationMachine::resting(const std::string& registry, Ms now) const
{
    const Registry* g = findReg(registry);
    return g != nullptr && g->restUntil > now;
}

bool RegistrationMachine::failed(const std::string& registry, Ms now) const
{
    // A failure two intervals old (time enough for a store to drop the
    // node) no longer keeps a registry from being asked.
    const Registry* g = findReg(registry);
    return g != nullptr && g->state == RegistryState::Failed && now < g->failedAt + timing_.heartbeat * 2;
}

void RegistrationMachine::markFailed(Registry& g, bool unreachable, bool silent, Ms sentAt, Ms now)
{
    g.state = RegistryState::Failed;
    g.failedAt = now;
    g.unreachable = unreachable;
    g.failedSilent = silent;
    // R12: one whose transfer is still open may yet answer: its failure
    // counts for the advert once the transfer ended unanswered.
    if (silent) {
        g.silentFailure = true;
    } else {
        g.lastFailed = true;
    }
    g.failedSentAt = std::max(g.failedSentAt, sentAt);
    if (unreachable && !silent && now - sentAt < kAtOnce && registries_.size() > 1) {
        // R7: failing at once again and again, it cannot hear the node: no
        // heartbeat goes there before its own doubling wait ends, whatever
        // round or failover comes meanwhile (each would otherwise ask it
        // again at once). One or two such failures may be a registry's
        // passing stumble: the wait starts with the third in a row, each
        // within an interval of the one before.
        g.rests = now < g.restFailedAt + timing_.heartbeat ? g.rests + 1 : 1;
        g.restFailedAt = now;
        if (g.rests > 2) {
            g.restUntil = std::max(g.restUntil, now + backoffFor(g.rests - 2, timing_.backoffFirst * 4));
        }
        g.restSentAt = std::max(g.restSentAt, sentAt);
    }
}

void RegistrationMachine::transferEnded(const Flight& f, Ms now)
{
    // A request it left unanswered is over: its failure is certain now.
    Registry& g = reg(f.registry);
    g.registrationFailing = false; // R4: down as a whole, as for a connection cut off
    if (f.kind == Request::Kind::Post && isNodeKey(f.key)) {
        g.nodeSilentAt = std::max(g.nodeSilentAt, f.sentAt); // R8
        if (!stopping_ && g.nodeUnsentAt < f.sentAt && g.beatUnheardAt.count() >= 0 &&
            g.beatUnheardAt >= f.sentAt - timing_.heartbeat) {
            askAfterSilentNodePost(f.registry);
        }
    }
    // R12: a newer heartbeat there, past its wait with its transfer still
    // open, is late, not failed: its failure, or answer, is the word.
    const bool newerBeatLate = std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
        const Flight& b = entry.second;
        return b.kind == Request::Kind::Heartbeat && !b.keepAlive && b.expired && b.registry == f.registry &&
               b.sentAt > f.sentAt;
    });
    if (f.kind == Request::Kind::Heartbeat && g.beatAnsweredAt < f.deadline && !newerBeatLate &&
        !g.beatFailed) {
        g.beatFailed = true; // R12
        advert(now);
    }
    if (g.silentFailure) {
        g.silentFailure = false;
        g.lastFailed = true;
        g.failedSentAt = std::max(g.failedSentAt, f.sentAt);
        advert(now);
    } else if (f.kind != Request::Kind::Heartbeat && !f.stopDelete && g.answeredSentAt < f.sentAt) {
        // R12: a resource request (one of a registration the node moved on
        // from included) left unanswered to the end of its transfer, with
        // nothing sent since answered: the registry failed.
        g.lastFailed = true;
        g.failedSentAt = std::max(g.failedSentAt, f.sentAt);
        advert(now);
    }
    // R7: a resource request the registry in use never answered fails it
    // now; while its transfer was open the registry was late, not gone,
    // and the next resources went meanwhile.
    if (f.kind != Request::Kind::Heartbeat && !f.stopDelete && !f.stale && f.registry == cur_ && !stopping_ &&
        registries_.size() > 1 && f.generation == generation_ && g.answeredAt < f.deadline) {
        fail(cur_,
             std::string(f.kind == Request::Kind::Post ? "registration of " : "withdrawal of ") + f.key +
                 ": no answer",
             true, false, f.sentAt, now);
    }
}

bool RegistrationMachine::beatOpenTo(const std::string& registry) const
{
    return std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
        const Flight& f = entry.second;
        return f.kind == Request::Kind::Heartbeat && !f.expired && !f.keepAlive && f.registry == registry &&
               !beatBeforeLeaving(f);
    });
}

bool RegistrationMachine::nodePostOpen(bool creating) const
{
    return std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
        const Flight& f = entry.second;
        return f.kind == Request::Kind::Post && isNodeKey(f.key) && (!creating || f.creates);
    });
}

bool RegistrationMachine::nodePostCreatingAt(const std::string& registry) const
{
    return std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
        const Flight& p = entry.second;
        return p.kind == Request::Kind::Post && isNodeKey(p.key) && p.creates && p.registry == registry;
    });
}

bool RegistrationMachine::nodeMayBeCreatedSince(Ms t) const
{
    // R6: a store gets the node back only by its POST; a 200 to one found
    // it there already.
    return nodePostOpen() || nodeMayCreateUntil_ > t;
}

bool RegistrationMachine::listed(const std::string& registry) const
{
    return std::find(registries_.begin(), registries_.end(), registry) != registries_.end();
}

bool RegistrationMachine::better(const std::string& a, const std::string& b) const
{
    const auto ia = std::find(registries_.begin(), registries_.end(), a);
    const auto ib = std::find(registries_.begin(), registries_.end(), b);
    return ia < ib;
}

RegistrationMachine::Ms RegistrationMachine::backoffFor(unsigned failures, Ms most) const
{
    if (failures == 0) {
        return Ms{0};
    }
    Ms wait = timing_.backoffFirst;
    for (unsigned i = 1; i < failures && wait < most; ++i) {
        wait *= 2;
    }
    return std::min(wait, most);
}

// ------------------------------------------------------------------ events

void RegistrationMachine::start(Ms now)
{
    if (started_) {
        return;
    }
    started_ = true;
    nextBeat_ = now + timing_.heartbeat;
    if (!cur_.empty()) {
        const std::string at = cur_;
        cur_.clear();
        switchTo(at, now);
    }
    pump(now);
}

void RegistrationMachine::stop(Ms now)
{
    if (stopping_) {
        return;
    }
    stopping_ = true;
    stopAt_ = now;
    if (!started_) {
        stopDone_ = true;
        return;
    }
    // Heartbeats on their way are left to end on their own: nothing waits
    // for them.
    for (auto it = flights_.begin(); it != flights_.end();) {
        const bool beat = it->second.kind == Request::Kind::Heartbeat;
        it = beat ? flights_.erase(it) : std::next(it);
    }
    probeID_ = 0;
    // R14: what the registry in use may hold, children before parents.
    if (!cur_.empty()) {
        stopRegistry_ = cur_;
        for (const auto& [key, r] : resources_) {
            const Known* k = findKnown(cur_, key);
            if (k != nullptr && (k->held != Held::No || k->open != 0)) {
                stopOps_.push_back({RegistryOp::Kind::Delete, r.type, r.id, {}});
            }
        }
        if (stopOps_.empty() && everTaken_) {
            // A registry asked whether it holds the node may share a store
            // that does: the node's DELETE takes everything under it.
            stopOps_.push_back({RegistryOp::Kind::Delete, "node", nodeID_, {}});
        }
        std::stable_sort(stopOps_.begin(), stopOps_.end(), [](const RegistryOp& a, const RegistryOp& b) {
            return rankOf(a.type) > rankOf(b.type);
        });
    }
    registered_ = false;
    pump(now);
}

void RegistrationMachine::setRegistries(std::vector<std::string> ordered, Ms now)
{
    std::vector<std::string> listed;
    for (std::string& url : ordered) {
        if (!url.empty() && std::find(listed.begin(), listed.end(), url) == listed.end()) {
            listed.push_back(std::move(url));
        }
    }
    for (auto& [url, g] : regs_) {
        const bool now_listed = std::find(listed.begin(), listed.end(), url) != listed.end();
        if (!now_listed && g.listed) {
            // One that leaves the list and comes back is a new one (R8): a
            // registry restarted empty under the same address is listed
            // again before it answers anything. A late answer to a request
            // of before confirms only "maybe"; one to a heartbeat of before
            // says nothing.
            g.state = RegistryState::NotTried;
            g.lastFailed = false;
            g.beatFailed = false;
            g.silentFailure = false;
            g.silences = 0;
            g.beatSilences = 0;
            g.beatRefusedAt = Ms{-1000000};
            g.quietUntil = Ms{0};
            g.heldAt = Ms{-1};
            g.mayLack = false;
            g.leftAfter = nextID_;
            ++g.epoch;
        } else if (now_listed && !g.listed) {
            // Back: its store may still hold what it confirmed, so that is
            // "maybe", sent again once it answers for the node. (What it
            // confirmed stays as it was for a registry of its cluster that
            // takes over meanwhile.)
            for (auto& [key, k] : g.known) {
                if (k.held == Held::Yes) {
                    k.held = Held::Maybe;
                }
            }
        }
        g.listed = now_listed;
    }
    for (const std::string& url : listed) {
        reg(url).listed = true;
    }
    if (!home_.empty() && std::find(listed.begin(), listed.end(), home_) == listed.end()) {
        home_.clear();
    }
    // The registry holding the node left the list: the next one is probed,
    // and every other is asked aside at once too (R7), so that one of a
    // cluster that answers hears from the node before the store drops it,
    // should the probed one not answer (one that failed as well, where no
    // heartbeat went to it for an interval).
    const bool holderLeft = started_ && !stopping_ && node_ == NodeState::Held && !cur_.empty() &&
                            std::find(listed.begin(), listed.end(), cur_) == listed.end();
    registries_ = std::move(listed);
    if (registries_.empty()) {
        rounds_ = 0;
        roundAt_ = Ms{0};
        if (!cur_.empty()) {
            log(false, "no registry left; the node runs peer to peer");
            cur_.clear();
            node_ = NodeState::NotHeld;
            ++generation_;
            probeID_ = 0;
            awaited_ = 0;
            registered_ = false;
        }
        advert(now);
        return;
    }
    chooseBest(now);
    if (holderLeft && node_ != NodeState::Held) {
        for (const std::string& url : registries_) {
            if (url != cur_ && (!failed(url, now) || now >= reg(url).beatSentAt + timing_.heartbeat) &&
                !beatOpenTo(url)) {
                sideProbe(url, now);
            }
        }
    }
    if (started_ && node_ != NodeState::Held) {
        // R9: one that stayed listed and answered for the node within the
        // last interval holds it still, as far as the node can tell (one
        // listed again answered nothing since it came back).
        for (const std::string& url : registries_) {
            const Registry& g = reg(url);
            if (g.heldAt.count() >= 0 && now < g.heldAt + timing_.heartbeat && !g.lastFailed && !g.lacksNode) {
                heldElsewhere(url, g.heldAt, now);
                break;
            }
        }
        for (const std::string& url : registries_) {
            // R5: a worse one whose store heard the node later than the
            // one taken keeps its heartbeat beside, as one left holding it.
            const Registry& g = reg(url);
            if (node_ == NodeState::Held && url != cur_ && g.heldAt.count() >= 0 &&
                now < g.heldAt + timing_.heartbeat && !g.lastFailed && !g.lacksNode &&
                g.keptAt > reg(cur_).keptAt) {
                leftHolder_ = url;
                leftHolderAt_ = now;
                break;
            }
        }
    }
    advert(now);
    pump(now);
}

void RegistrationMachine::change(RegistryOp op, Ms now)
{
    if (stopping_ || !started_) {
        return; // the registration's snapshot holds it
    }
    const bool wanted = op.kind == RegistryOp::Kind::Post;
    const std::string key = keyOf(op.type, op.id);
    auto it = resources_.find(key);
    if (it == resources_.end()) {
        if (!wanted) {
            return; // never sent: nothing to withdraw
        }
        it = resources_.emplace(key, Resource{}).first;
        it->second.type = op.type;
        it->second.id = op.id;
    }
    Resource& r = it->second;
    if (r.wanted == wanted && (!wanted || r.data == op.data)) {
        return;
    }
    const bool wasDue = !cur_.empty() && !inSyncAt(r, cur_);
    const bool turned = r.wanted != wanted;
    r.wanted = wanted;
    if (wanted) {
        r.parents = parentsOf(op.data);
        r.data = std::move(op.data);
    }
    r.version = ++versions_;
    newState(key);
    // An update keeps the place of the state it replaces, so that a device's
    // creation stays ahead of its senders'; a withdrawal, or a creation
    // after one, goes in the order the node made them.
    if (!wasDue || turned) {
        r.since = ++order_;
    }
    tidy();
    pump(now);
}

void RegistrationMachine::snapshot(const std::vector<RegistryOp>& ops, std::uint64_t stamp, Ms now)
{
    if (!snapshotAsked_ || stamp != snapshotToken_ || stopping_) {
        return; // asked for a registration that ended since
    }
    snapshotAsked_ = false;
    haveSnapshot_ = true;
    applySnapshot(ops, snapshotVersions_);
    pump(now);
}

void RegistrationMachine::answered(std::uint64_t id, const Answer& answer, Ms now)
{
    if (const auto sent = flights_.find(id); sent != flights_.end() && answer.status == 0 &&
                                             !answer.reached && sent->second.kind == Request::Kind::Post &&
                                             isNodeKey(sent->second.key)) {
        // R8: a node's POST that never reached the registry created nothing
        // there (known even where its transfer's end is judged first).
        Registry& g = reg(sent->second.registry);
        g.nodeUnsentAt = std::max(g.nodeUnsentAt, sent->second.sentAt);
    }
    // An answer at the moment a wait ended comes after it.
    expireDue(now);
    const auto it = flights_.find(id);
    if (it == flights_.end()) {
        return;
    }
    Flight f = std::move(it->second);
    flights_.erase(it);
    Registry& g = reg(f.registry);
    if (f.keepAlive) {
        // R5: it tells nothing of where the node is, only whether that
        // store still keeps it.
        if (answer.status == 200) {
            g.keepAliveAt = std::max(g.keepAliveAt, f.sentAt);
        } else if (f.registry == leftHolder_) {
            leftHolder_.clear();
        }
        pump(now);
        return;
    }
    if (f.askAgain && answer.status != 200) {
        // R7: only its 200 tells something: a home that failed again is as
        // it was when the node left it.
        pump(now);
        return;
    }
    // R12: an answer to a newer request heard once this one's wait ended
    // is the registry's later word.
    const bool newerWordSince = g.wordAt >= f.deadline && g.wordSentAt > f.sentAt;
    if (f.kind == Request::Kind::Post && isNodeKey(f.key) && answer.status != 200 &&
        (answer.status > 0 || answer.reached)) {
        // R6: it may have created the node at any moment until now.
        nodeMayCreateUntil_ = std::max(nodeMayCreateUntil_, now);
    }
    if (beatBeforeLeaving(f)) {
        tidy();
        pump(now);
        return;
    }
    if (answer.status > 0 && answer.status < 500 && f.sentAt >= g.restSentAt) {
        // R7: its own answer, to a request sent since it failed at once.
        g.rests = 0;
        g.restUntil = Ms{0};
        g.restFailedAt = Ms{-1000000};
    }
    if (answer.status > 0) {
        g.wordAt = now;
        g.wordSentAt = f.sentAt;
        g.silences = 0;
        g.quietUntil = Ms{0};
        if (f.kind == Request::Kind::Heartbeat) {
            g.beatSilences = 0;
        }
        // R4: an answer other than a 5xx to what the rounds back off (the
        // registration's requests), or a registry answering for the node,
        // ends their back-off; a heartbeat's 404 only where that registry
        // did not answer its last registration request 5xx while it
        // answered heartbeats. One whose heartbeats failed too since was
        // down as a whole: its 404, once back, is its word as a registry
        // that works.
        if (f.kind != Request::Kind::Heartbeat) {
            g.registrationFailing = answer.status >= 500;
        } else if (answer.status >= 500) {
            g.registrationFailing = false;
        }
        const bool ends = f.kind == Request::Kind::Heartbeat
                              ? answer.status == 200 || (answer.status == 404 && !g.registrationFailing)
                              : answer.status < 500;
        // An answer to what went before the round's wait began tells of a
        // registry as it was before every one failed: it ends nothing.
        // A heartbeat sent once that registry's own part in the round was
        // known (its failure) tells of it after that failure all the same.
        const bool sinceOwnFailure = f.kind == Request::Kind::Heartbeat && !f.expired &&
                                     g.failedAt <= roundBegan_ && f.sentAt >= g.failedAt;
        if (ends && (f.sentAt >= roundBegan_ || sinceOwnFailure)) {
            rounds_ = 0;
            roundAt_ = Ms{0};
        }
    } else {
        // Not reached, cut off or never answered: down as a whole (R4).
        g.registrationFailing = false;
    }
    if (f.kind != Request::Kind::Heartbeat) {
        Known& k = known(f.registry, f.key);
        if (k.open == f.id) {
            k.open = 0;
            if (f.expired) {
                // R4: a failure's transfer ran on: only now could it go again.
                k.freeAt = std::max(k.freeAt, now);
            }
        }
    }
    if (f.kind == Request::Kind::Heartbeat) {
        // R12: a registry whose latest heartbeat failed cannot keep the
        // node, whatever it takes besides (IS-04: only heartbeats keep it).
        if (answer.status == 200 || answer.status == 404) {
            g.beatFailed = false;
            g.beatAnsweredAt = now;
        } else if (answer.status > 0 || !f.expired) {
            g.beatFailed = true;
        }
        if (answer.status >= 400 && answer.status < 500 && answer.status != 404) {
            g.beatRefusedAt = now; // R7
        }
    }
    const bool nodePost = f.kind == Request::Kind::Post && isNodeKey(f.key);
    if ((answer.status >= 200 && answer.status < 300) || answer.status == 404 ||
        (answer.status >= 400 && answer.status < 500 && f.kind != Request::Kind::Heartbeat && !nodePost)) {
        // R12: it answers as a registry that works; but a late answer other
        // than a 2xx to a request that went before the one that failed
        // there tells of the registry before that failure.
        if ((answer.status >= 200 && answer.status < 300) || !f.expired || f.sentAt >= g.failedSentAt) {
            g.lastFailed = false;
            g.silentFailure = false;
        }
        g.answeredAt = now;
        g.answeredSentAt = std::max(g.answeredSentAt, f.sentAt);
        // R7: the store heard the node then (a heartbeat, or the POST that
        // created it there), in time.
        if (!f.expired && (f.kind == Request::Kind::Heartbeat || (nodePost && answer.status == 201))) {
            g.heardSentAt = std::max(g.heardSentAt, f.sentAt);
        }
    }
    if (f.expired && !f.stopDelete) {
        // Judged at its deadline; late, it still says what the registry did.
        if (answer.status == 0) {
            transferEnded(f, now);
        } else if (f.kind == Request::Kind::Heartbeat) {
            if (answer.status == 200) {
                onHeartbeat(f, answer, now);
            } else if (answer.status == 404 && f.sentAt >= g.nodePostAt &&
                       (f.sentAt >= g.confirmedAt || !nodeMayBeCreatedSince(f.sentAt))) {
                // (Older than a request it since answered as holding the
                // node, it is stale, but only where a POST of the node may
                // have been carried out after this heartbeat: R6.)
                g.lackedAt = std::max(g.lackedAt, f.sentAt);
                g.lacksNode = true;
                lateForgotten(f, now);
            } else if (answer.status == 404 && f.sentAt >= g.nodePostAt && !newerWordSince &&
                       std::none_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
                           const Flight& p = entry.second;
                           return p.kind == Request::Kind::Post && isNodeKey(p.key) &&
                                  p.registry == f.registry;
                       })) {
                // R12: stale for where the node registers, but the store
                // may have dropped the node since what it answered as
                // holding it (no POST of the node may have put it back):
                // the node cannot tell, and the advert counts it as lacking
                // until a request sent from now on is answered as holding
                // (not with a POST of the node on its way there: that may
                // be carried out after it; nor once it answered a newer
                // request after this one's wait ended: that is its word).
                g.mayLack = true;
                g.mayLackHeardAt = now;
            } else if (answer.status == 404 && f.sentAt < g.nodePostAt && f.sentAt >= g.confirmedAt &&
                       f.registry == cur_ && node_ == NodeState::Held && !beatBeforeLeaving(f)) {
                // R6: a POST of the node that went after this heartbeat may
                // have put the node back, but not what lay under it: the
                // store had dropped that when the heartbeat went.
                for (auto& [key, k] : g.known) {
                    if (!isNodeKey(key) && k.held == Held::Yes) {
                        k.held = Held::Maybe;
                        registered_ = false;
                    }
                }
            }
            if (answer.status == 404) {
                reaskInUse(f, now);
            }
        } else if (answer.status > 0) {
            onResource(f, answer, true, now);
        }
    } else if (!f.expired) {
        outcome(f, answer, now);
    }
    tidy();
    pump(now);
}

void RegistrationMachine::outcome(const Flight& f, const Answer& a, Ms now)
{
    if (f.stopDelete) {
        onStopDelete(f, a);
    } else if (f.kind != Request::Kind::Heartbeat) {
        onResource(f, a, false, now);
    } else if (f.probe && f.id == probeID_) {
        onProbe(f, a, now);
    } else {
        onHeartbeat(f, a, now);
    }
}

void RegistrationMachine::advance(Ms now)
{
    pump(now);
}

void RegistrationMachine::expireDue(Ms now)
{
    // Time-outs before timers: a heartbeat due the moment the last one
    // timed out goes where that time-out sends it, whatever event came
    // first at that moment.
    for (;;) {
        std::uint64_t due = 0;
        Ms at = Ms::max();
        for (const auto& [id, f] : flights_) {
            const Ms when = f.expired ? f.limit : f.deadline;
            if (when <= now && when < at) {
                at = when;
                due = id;
            }
        }
        if (due == 0) {
            break;
        }
        Flight& f = flights_.at(due);
        if (f.askAgain) {
            // R7: unanswered in its wait, it told nothing; a late 200 still
            // says the registry holds the node.
            if (f.expired || f.limit <= f.deadline) {
                flights_.erase(due);
            } else {
                f.expired = true;
            }
            continue;
        }
        if (f.keepAlive) {
            // R5: unanswered in its wait, it keeps nothing more.
            if (f.registry == leftHolder_) {
                leftHolder_.clear();
            }
            flights_.erase(due);
            continue;
        }
        if (f.expired || f.limit <= f.deadline) {
            // The transfer is over: nothing more comes of it.
            if (f.kind == Request::Kind::Post && isNodeKey(f.key)) {
                nodeMayCreateUntil_ = std::max(nodeMayCreateUntil_, now); // R6
            }
            if (f.kind != Request::Kind::Heartbeat) {
                Known& k = known(f.registry, f.key);
                if (k.open == f.id) {
                    k.open = 0;
                    if (f.expired) {
                        k.freeAt = std::max(k.freeAt, now); // R4, as above
                        const Registry& g = reg(f.registry);
                        if (f.registry == cur_ && node_ == NodeState::Held && failureWait(k) && k.failures > 0 &&
                            g.heardSentAt >= k.failedAt && k.retryAt > now + timing_.heartbeat) {
                            // R4: a heartbeat answered in time while this
                            // transfer was open: the registry works, and
                            // the doubled wait ends as it would have then.
                            k.retryAt = now;
                        }
                    }
                }
            }
            if (f.expired) {
                const Flight ended = f;
                flights_.erase(due);
                if (!beatBeforeLeaving(ended)) {
                    transferEnded(ended, now);
                }
                continue;
            }
        }
        f.expired = true;
        Flight copy = f;
        if (copy.limit <= copy.deadline) {
            flights_.erase(due);
        }
        if (beatBeforeLeaving(copy)) {
            continue;
        }
        if (copy.kind == Request::Kind::Heartbeat) {
            // R12: late, not failed, until its transfer ended unanswered.
            reg(copy.registry).beatFailed = false;
            if (copy.sentAt < reg(copy.registry).heardSentAt) {
                // R7: its store heard the node after this one went (a
                // heartbeat, or the node's creation, answered in time): this
                // one was lost or is late, and the registry works. A probe
                // is asked again at once.
                if (copy.probe && copy.id == probeID_) {
                    probeID_ = 0;
                    probeAt_ = now;
                }
                continue;
            }
            // R4: its heartbeats unanswered too, the registry was down as a
            // whole, not refusing registrations alone.
            reg(copy.registry).registrationFailing = false;
        }
        Answer none;
        none.reached = true;
        none.reason = "no answer within " + std::to_string((copy.deadline - copy.sentAt).count()) + " ms";
        // Left without any answer: the registry is quiet for a while, tried
        // after the others, an interval for each silence in a row (up to
        // six): one that answers late is soon asked again, one that hangs
        // ever less often.
        Registry& g = reg(copy.registry);
        ++g.silences;
        g.quietUntil = copy.deadline + timing_.heartbeat * std::min(g.silences, 6u);
        if (copy.kind == Request::Kind::Heartbeat) {
            ++g.beatSilences;
            g.beatUnheardAt = std::max(g.beatUnheardAt, copy.sentAt);
        }
        outcome(copy, none, now);
        if (copy.id == withdrawnFor_) {
            advert(now); // R12: the wait it went down for is over
        }
    }
}

// ------------------------------------------------------------------ heartbeats

std::string RegistrationMachine::beatTarget(Ms now) const
{
    if (node_ != NodeState::NotHeld) {
        return cur_;
    }
    if (!home_.empty() && home_ != cur_ && !failed(home_, now)) {
        return home_;
    }
    return cur_;
}

bool RegistrationMachine::homeLate(Ms now) const
{
    // R5: a home that failed by leaving one heartbeat unanswered may only
    // be late, carrying out what it gets on arrival: its store holds the
    // node while it hears from it.
    const Registry* g = findReg(home_);
    return g != nullptr && home_ != cur_ && failed(home_, now) && g->failedSilent && g->beatSilences == 1 &&
           listed(home_);
}

void RegistrationMachine::beat(Ms now)
{
    // R5
    if (cur_.empty() || now < nextBeat_) {
        return;
    }
    const std::string target = beatTarget(now);
    if (target == cur_ && node_ == NodeState::NotHeld) {
        // The probe stands for the heartbeat; one owed while it waits goes
        // to the best other registry, so that a registry that never answers
        // keeps no store from hearing the node.
        if (probeID_ == 0) {
            probeAt_ = now;
        } else {
            for (const std::string& url : registries_) {
                if (url != cur_ && !failed(url, now) && !quiet(url, now) && !resting(url, now) &&
                    !beatOpenTo(url)) {
                    sideProbe(url, now);
                    break;
                }
            }
        }
    } else {
        if (target == cur_ || !beatOpenTo(target)) {
            // (The home asked aside this moment has its heartbeat.)
            Flight f;
            f.generation = generation_;
            f.sentAt = now;
            send(Request::Kind::Heartbeat, target, {}, timing_.heartbeat, timing_.heartbeat * 2, f);
        }
        if (node_ == NodeState::Registering && !home_.empty() && home_ != cur_ && !failed(home_, now) &&
            !quiet(home_, now) && !beatOpenTo(home_) &&
            listed(home_)) {
            // The home holds the node until the registry it registers at
            // takes it: a POST that hangs there must not let the home's
            // store drop the node meanwhile.
            sideProbe(home_, now);
        }
        if (node_ == NodeState::Held) {
            // R7: a better listed registry, asked aside once an interval,
            // is taken once it answers.
            for (const std::string& url : registries_) {
                if (url == cur_) {
                    break;
                }
                if (!failed(url, now) && !quiet(url, now) && !resting(url, now) && !beatOpenTo(url)) {
                    sideProbe(url, now);
                    break;
                }
            }
        }
    }
    if (target != home_ && homeLate(now) && !beatOpenTo(home_)) {
        // Besides whatever else is asked: the next heartbeat is due there.
        sideProbe(home_, now);
    }
    if (node_ == NodeState::Held && !leftHolder_.empty() && leftHolder_ != cur_ && leftHolder_ != target &&
        reg(cur_).heardSentAt < leftHolderAt_ && !failed(leftHolder_, now) && !beatOpenTo(leftHolder_) &&
        listed(leftHolder_)) {
        // A store the node just left for another, on that one's word alone:
        // it keeps the node until the one taken answered a heartbeat sent
        // since in time.
        sideProbe(leftHolder_, now);
    }
    if (node_ != NodeState::Held && !leftHolder_.empty() && leftHolder_ != cur_ && leftHolder_ != target &&
        listed(leftHolder_) && !failed(leftHolder_, now) && !quiet(leftHolder_, now) && !resting(leftHolder_, now) &&
        !beatOpenTo(leftHolder_) && std::none_of(flights_.begin(), flights_.end(), [](const auto& entry) {
            return entry.second.keepAlive;
        })) {
        // The node went on from the one it left that store for, to one
        // that has not taken it yet: that store may be the only one that
        // still holds the node, and it drops it unless it hears from it.
        Registry& g = reg(leftHolder_);
        const Ms kept = std::max(g.keptAt, g.keepAliveAt);
        // (Listed again since, it is a new registry: heldAt went with it.)
        if (!g.lastFailed && !g.lacksNode && !g.mayLack && g.heldAt.count() >= 0 && now < kept + timing_.expiry &&
            reg(cur_).keptAt < kept) {
            Flight f;
            f.keepAlive = true;
            heartbeatAside(leftHolder_, f, timing_.heartbeat, now);
        }
    }
    nextBeat_ = now + timing_.heartbeat;
}

void RegistrationMachine::heartbeatAside(const std::string& registry, Flight f, Ms limit, Ms now)
{
    // R5, R7: it asks that registry's store one thing on the side; it is
    // none of that registry's turns, and its failure none of its heartbeats'.
    Registry& g = reg(registry);
    const Ms lastBeat = g.beatSentAt;
    f.generation = generation_;
    f.sentAt = now;
    send(Request::Kind::Heartbeat, registry, {}, timing_.heartbeat, limit, f);
    g.beatSentAt = lastBeat;
}

void RegistrationMachine::sideProbe(const std::string& registry, Ms now)
{
    if (resting(registry, now)) {
        return; // R7
    }
    Flight f;
    f.generation = generation_;
    f.sentAt = now;
    send(Request::Kind::Heartbeat, registry, {}, timing_.heartbeat, timing_.heartbeat * 2, f);
}

bool RegistrationMachine::forgotten(const Flight& f, Ms now)
{
    // R6: a registration of the node on its way (at a registry that may
    // share this one's store) may be carried out after this heartbeat was,
    // and one taken after it was sent holds the node again. A POST of the
    // node is carried out somewhere between its sending and its answer: a
    // heartbeat sent before that answer came may have been carried out
    // before the POST, and its 404 is older than the 201 that contradicts
    // it (a registry that answers in another order than it carries out),
    // one sent the moment it came included.
    (void)now;
    // One the machine sent once that answer had come (asked again because
    // of it) went after it, in the same moment or not.
    return !nodePostOpen(true) && f.sentAt >= nodeTakenAt_ &&
           (f.sentAt > nodePostTakenAt_ || f.id > nodePostTakenBefore_);
}

void RegistrationMachine::onHeartbeat(const Flight& f, const Answer& a, Ms now)
{
    Registry& g = reg(f.registry);
    const bool current = f.registry == cur_;
    if (a.status == 200 && f.sentAt < g.lackedAt) {
        // R6: a heartbeat that went after this one was answered 404: this
        // 200 (a late one, or of a side probe) is the older word.
        return;
    }
    if (a.status == 200) {
        g.lacksNode = false;
        g.heldAt = now;
        confirmed(g, f.sentAt);
        keptAlive(g, f.sentAt);
        if (g.state == RegistryState::Failed) {
            g.state = current ? RegistryState::InUse : RegistryState::NotTried;
        }
        if (!current && node_ == NodeState::Held && better(f.registry, cur_) && !f.expired) {
            // R7: a better registry answers for the node: it is taken (not
            // on a late answer: one that answers late is no better).
            log(false, "registry " + f.registry + " holds node " + nodeID_ + "; registration goes on there");
            holds(f.registry, f.sentAt, now);
            return;
        }
        if (!current && node_ == NodeState::Held && !f.expired &&
            listed(f.registry)) {
            // R12: a listed registry holds the node and says so, whatever
            // the one in use makes of its heartbeats (one of a cluster).
            tell(true);
        }
        if (current && node_ == NodeState::Held) {
            tell(true);
            if (beatFailing_) {
                log(false, "registry answers heartbeats again");
                beatFailing_ = false;
                beatTrouble_.clear();
                // R4: what failed before this heartbeat went goes at once.
                for (auto& [key, k] : g.known) {
                    if (failureWait(k) && k.failedAt <= f.sentAt) {
                        endWait(k);
                    }
                }
            }
            if (!f.expired) {
                // R4: it works since what failed there failed (its
                // heartbeats may never have failed: a registry failing a
                // moment between two): what would wait past the next
                // heartbeat, a wait doubled through the trouble, goes now.
                // Its count stays, so one the registry keeps failing goes
                // no more than once a heartbeat.
                for (auto& [key, k] : g.known) {
                    if (failureWait(k) && k.open == 0 && k.failures > 0 && k.failedAt <= f.sentAt &&
                        k.retryAt > now + timing_.heartbeat) {
                        k.retryAt = now;
                    }
                }
            }
        } else if (node_ != NodeState::Held) {
            const Known* nodeKnown = findKnown(f.registry, keyOf("node", nodeID_));
            if (current && node_ == NodeState::Registering && f.sentAt >= g.nodePostAt && nodeKnown != nullptr &&
                nodeKnown->open != 0) {
                // R12: asked after the node's POST went, it holds the node:
                // that POST was carried out, whenever its answer comes.
                tell(true);
            }
            // In time for a resource request too: resources could go there.
            heldElsewhere(f.registry, f.sentAt, now, !f.expired && now - f.sentAt <= timing_.requestTimeout);
        }
        return;
    }
    if (a.status == 404) {
        g.lackedAt = std::max(g.lackedAt, f.sentAt);
        // R12: its word on the node, unless a POST of it there went after
        // this heartbeat (what it takes there since clears it: learn()).
        if (f.sentAt >= g.nodePostAt) {
            g.lacksNode = true;
        }
        if (g.state == RegistryState::Failed && !current) {
            g.state = RegistryState::NotTried;
        }
        const bool onList = listed(f.registry);
        const bool creatingThere = nodePostCreatingAt(f.registry);
        if (!current && better(f.registry, cur_) && !stopping_ && onList && !creatingThere &&
            f.sentAt >= nodeTakenAt_ && f.sentAt > nodePostTakenAt_) {
            // R6, R7: a better registry answers, a POST creating the node
            // open only elsewhere: the node registers there.
            registerAtBetter(f.registry, now);
            return;
        }
        if (!forgotten(f, now)) {
            // R9: the probe of a better registry left asked aside when one
            // that answered in time took the node: what that one said since
            // is no word on this one's store, which has the node back only
            // by a POST of it.
            if (f.id == asideProbe_ && !current && better(f.registry, cur_) && !stopping_ && onList &&
                f.sentAt >= asideTakenAt_ && !nodeMayBeCreatedSince(f.sentAt)) {
                registerAtBetter(f.registry, now);
            }
            // R6: a better one is asked again once no such POST is open
            // (at once where the POST it was set aside for ended already:
            // sent before that POST's answer came, it may be older).
            g.askAfterPost = f.registry != cur_ && better(f.registry, cur_);
            reaskInUse(f, now);
            return;
        }
        if (!current && better(f.registry, cur_) && !stopping_ && onList) {
            // R7: a better registry answers: the node registers there.
            registerAtBetter(f.registry, now);
            return;
        }
        if (current && node_ == NodeState::Held) {
            log(false, "registry forgot node " + nodeID_ + "; registering again");
            lost(f.registry);
            fresh(now);
            return;
        }
        const Known* k = findKnown(f.registry, keyOf("node", nodeID_));
        if (k != nullptr && k->held != Held::No) {
            lost(f.registry);
        }
        if (f.registry == home_) {
            home_.clear();
        }
        return;
    }
    // No answer in time, a 5xx, a refusal of the heartbeat: repeated, a
    // refusal would be refused again forever, so it is no better.
    const std::string reason = statusText(a);
    const bool silent = silentBy(a);
    if (silent && f.probe && !current) {
        // A probe left behind when another registry answered for the node:
        // quiet for a while (expireDue), and its late answer still counts,
        // but nothing was asked of it that it failed.
        return;
    }
    if (current && node_ != NodeState::NotHeld && registries_.size() == 1) {
        // The only registry may well have heard it: the node stays, and the
        // next heartbeat comes half an interval after this one.
        markFailed(g, beatBacksOffBy(a), silentBy(a), f.sentAt, now);
        nextBeat_ = std::min(nextBeat_, std::max(now, f.sentAt + timing_.heartbeat / 2));
        beatFailing_ = true;
        if (reason != beatTrouble_) {
            log(true, "heartbeat failed: " + reason + "; heartbeats go on");
            beatTrouble_ = reason;
        }
        advert(now);
        return;
    }
    leftOnStumble(f, a, now);
    fail(f.registry, "heartbeat: " + reason, beatBacksOffBy(a), silent, f.sentAt, now);
}

void RegistrationMachine::onProbe(const Flight& f, const Answer& a, Ms now)
{
    probeID_ = 0;
    if (a.status == 200) {
        log(false, "registry " + cur_ + " holds node " + nodeID_ + " already; heartbeats go on there");
        keptAlive(reg(cur_), f.sentAt);
        holds(cur_, f.sentAt, now);
        return;
    }
    if (a.status == 404) {
        reg(cur_).lackedAt = std::max(reg(cur_).lackedAt, f.sentAt);
        if (f.sentAt >= reg(cur_).nodePostAt) {
            reg(cur_).lacksNode = true;
        }
        // R6: a POST creating the node that is open only at other
        // registries does not silence the probe: registering afresh here
        // takes a 200 to its POST as that POST's doing (fresh()), and a
        // registry that hangs must not keep the node from one that answers.
        const bool creatingHere = nodePostCreatingAt(cur_);
        const bool onlyElsewhere = !creatingHere && f.sentAt >= nodeTakenAt_ && f.sentAt > nodePostTakenAt_;
        if (!forgotten(f, now) && !onlyElsewhere) {
            askAfterPost_ = nodePostOpen(true);
            const Registry* home = home_.empty() ? nullptr : findReg(home_);
            // Only where the home's latest word is that it holds the node:
            // not having failed says nothing of what it holds.
            if (home != nullptr && home_ != cur_ && !failed(home_, now) && !home->lacksNode && !home->lastFailed &&
                home->heldAt.count() >= 0 && now <= home->heldAt + timing_.heartbeat * 2) {
                // R9: the registry the heartbeats go to holds the node: the
                // registration goes on there rather than waiting.
                log(false, "registry " + home_ + " holds node " + nodeID_ + " still; registration goes on there");
                const std::string probed = cur_;
                holds(home_, f.sentAt, now, home->confirmedAt);
                // R6: the probed one's 404 said nothing: where it is the
                // better one it is asked again aside once no POST of the
                // node is open, not left for the rounds of heartbeats.
                Registry& left = reg(probed);
                left.askAfterPost =
                    probed != cur_ && better(probed, cur_) && !stopping_ &&
                    listed(probed);
                return;
            }
            // R6: asked again once no POST of the node is open: at once
            // where none is (the one its 404 may be older than was
            // answered before it came), else with the next heartbeat.
            probeAt_ = askAfterPost_ ? std::max(now, nextBeat_) : std::max(now, roundAt_);
            return;
        }
        log(false, "registry " + cur_ + " does not hold node " + nodeID_ + " (HTTP 404); registering it there");
        const Known* k = findKnown(cur_, keyOf("node", nodeID_));
        if (k != nullptr && k->held != Held::No) {
            lost(cur_);
        }
        fresh(now);
        return;
    }
    // R8: not a word on the node: the registry may hold it or not, and a
    // refusal would be repeated at every POST.
    const std::string reason = statusText(a);
    const bool silent = silentBy(a);
    if (registries_.size() == 1) {
        Registry& g = reg(cur_);
        markFailed(g, beatBacksOffBy(a), silentBy(a), f.sentAt, now);
        probeAt_ = std::max(now, f.sentAt + timing_.heartbeat / 2);
        if (reason != beatTrouble_) {
            log(true, "heartbeat failed: " + reason + "; heartbeats go on");
            beatTrouble_ = reason;
        }
        advert(now);
        return;
    }
    fail(cur_, "heartbeat: " + reason, beatBacksOffBy(a), silent, f.sentAt, now);
}

// ------------------------------------------------------------------ registries

void RegistrationMachine::chooseBest(Ms now)
{
    // R7: the best listed that has not failed; a quiet one is no better
    // than the one in use.
    const auto best = std::find_if(registries_.begin(), registries_.end(), [&](const std::string& url) {
        return !failed(url, now) && (!quiet(url, now) || url == cur_);
    });
    const auto current = std::find(registries_.begin(), registries_.end(), cur_);
    if (current == registries_.end()) {
        switchTo(best != registries_.end() ? *best : registries_.front(), now);
    } else if (best < current && node_ == NodeState::Held && !failed(cur_, now)) {
        // A registry that holds the node and works is not left for one
        // that has not answered yet: the better one is asked aside, and
        // taken once it answers (onHeartbeat()).
        if (!beatOpenTo(*best)) {
            sideProbe(*best, now);
        }
    } else if (best < current) {
        switchTo(*best, now);
    }
}

void RegistrationMachine::leaveFor(const std::string& to)
{
    if (!cur_.empty() && cur_ != to) {
        log(false, "leaving registry " + cur_ + " for " + to);
        Registry& left = reg(cur_);
        if (left.state != RegistryState::Failed) {
            left.state = RegistryState::NotTried;
        }
    }
    if (cur_ != to) {
        arrivedAfter_ = nextID_;
    }
    cur_ = to;
    ++generation_;
    awaited_ = 0;
    probeID_ = 0;
    askAfterPost_ = false;
    registered_ = false;
}

void RegistrationMachine::registerAtBetter(const std::string& to, Ms now)
{
    // R7: its 404 is the probe's answer: asking again would only bring
    // another (and, with a late registry pulling the other way, a heartbeat
    // there at each turn).
    leaveFor(to);
    beatFailing_ = false;
    beatTrouble_.clear();
    log(false, "registry " + to + " does not hold node " + nodeID_ + " (HTTP 404); registering it there");
    const Known* k = findKnown(to, keyOf("node", nodeID_));
    if (k != nullptr && k->held != Held::No) {
        lost(to);
    }
    fresh(now);
}

void RegistrationMachine::switchTo(const std::string& to, Ms now)
{
    leaveFor(to);
    beatFailing_ = false;
    beatTrouble_.clear();
    if (!started_) {
        return;
    }
    // A POST of the node still on its way may yet be taken (by a store the
    // next registry may share).
    everTaken_ = everTaken_ || nodePostOpen();
    if (everTaken_) {
        // R7: a node some registry took asks first whether this one holds
        // it: registries of one cluster share their records, and
        // registering afresh there would make every resource vanish and
        // come back for every controller.
        node_ = NodeState::NotHeld;
        Registry& g = reg(cur_);
        g.state = RegistryState::Probing;
        probeAt_ = roundAt_ > now ? std::min(roundAt_, nextBeat_) : now;
    } else {
        fresh(now);
    }
}

void RegistrationMachine::fresh(Ms now)
{
    ++generation_;
    awaited_ = 0;
    probeID_ = 0;
    node_ = NodeState::Registering;
    registered_ = false;
    staleDeleted_ = false;
    // The registry holds nothing of the node now (or never did). Its 404
    // stands until the node's POST goes (R12): a POST held back by a wait
    // leaves nothing there to hold the node meanwhile.
    Registry& g = reg(cur_);
    g.state = RegistryState::InUse;
    ++g.epoch;
    for (auto& [key, k] : g.known) {
        k.held = Held::No;
        k.version = 0;
        if (isNodeKey(key) && k.refusedVersion != 0) {
            // R4: its refusal of the node stands, for the registration
            // afresh asks what it refused: not again before its back-off.
            continue;
        }
        if (isNodeKey(key) && k.open == 0 && k.failedAtOnce && k.retryAt > now) {
            // R4: so does the wait of the node's own POST failing there at
            // once again though the registry answered between: another 404
            // tells only what that failure left, and asking at once would
            // meet the same trouble.
            continue;
        }
        endWait(k);
        k.refusedVersion = 0;
    }
    // A POST of the node still on its way (here, or at a registry that may
    // share this one's store) counts as this registration's: a 200 may be
    // its doing.
    nodePostUnanswered_ = nodePostOpen();
    // The node's resources are asked for afresh: whatever a change missed
    // is in the snapshot.
    haveSnapshot_ = false;
    snapshotAsked_ = false;
}

void RegistrationMachine::fail(const std::string& registry, const std::string& during, bool unreachable,
                               bool silent, Ms sentAt, Ms now)
{
    Registry& g = reg(registry);
    markFailed(g, unreachable, silent, sentAt, now);
    advert(now);
    if (registry != cur_ || registries_.size() <= 1) {
        if (registry == cur_) {
            log(true, "registry " + registry + " failed (" + during + ")");
        }
        return;
    }
    failover(during, silent, now);
}

bool RegistrationMachine::strayFailure(const Registry& g, const Flight& f, const Answer& a, Ms now) const
{
    // R7: a 5xx or a connection closed at once, from the registry in use
    // holding the node whose latest heartbeat (or the node's creating POST)
    // it answered in time within the last two intervals, fewer than
    // kStrays before it since it last took a resource, each within an
    // interval of the next: a registry that works failed a request.
    // Moving would leave a store that holds the node for one that may not
    // answer at all, and the change would wait out that one's probe.
    const bool atOnce =
        (a.status >= 500 || (a.status == 0 && a.reached && !silentBy(a))) && now - f.sentAt < kAtOnce;
    return atOnce && !stopping_ && node_ == NodeState::Held && g.state == RegistryState::InUse &&
           !g.beatFailed && (!g.lastFailed || (g.strays > 0 && g.failedSentAt <= g.straySentAt)) &&
           !g.silentFailure && !g.lacksNode && g.heardSentAt >= Ms{0} &&
           now < g.heardSentAt + timing_.heartbeat * 2 &&
           (g.strays < kStrays || now >= g.strayAt + timing_.heartbeat);
}

void RegistrationMachine::leftOnStumble(const Flight& f, const Answer& a, Ms now)
{
    // R7: the registry in use holding the node, whose heartbeat (or the
    // node's creating POST) it answered in time within two intervals,
    // fails a request at once and the node moves on: it may only have
    // stumbled once too often, and its store holds the node and what went
    // before. The next registry's probe may take a whole interval to fail.
    const Registry& g = reg(f.registry);
    const bool atOnce =
        (a.status >= 500 || (a.status == 0 && a.reached && !silentBy(a))) && now - f.sentAt < kAtOnce;
    // So too the home asked aside while the node registers elsewhere: its
    // store may be the only one that holds the node.
    const bool holder = (f.registry == cur_ && node_ == NodeState::Held) ||
                        (f.registry == home_ && f.registry != cur_ && node_ != NodeState::Held);
    // Once for what it last answered in time: a registry failing all it
    // gets is not asked again each second.
    const bool askedSince = f.registry == stumbleAskedOf_ && g.heardSentAt <= stumbleAskedHeard_;
    if (atOnce && !stopping_ && registries_.size() > 1 && holder && !askedSince && !g.silentFailure &&
        !g.lacksNode && g.heardSentAt >= Ms{0} && now < g.heardSentAt + timing_.heartbeat * 2) {
        stumbledHome_ = f.registry;
        stumbledHomeBeatAt_ = now + timing_.backoffFirst;
        stumbleAskedOf_ = f.registry;
        stumbleAskedHeard_ = g.heardSentAt;
        // With no next one to go to, the round asks it again in its turn:
        // only its probe, where the round comes back to it, goes sooner.
        stumbleInRound_ = f.registry == cur_ &&
                          std::none_of(registries_.begin(), registries_.end(), [&](const std::string& url) {
                              return url != f.registry && !failed(url, now) && !quiet(url, now) &&
                                     !resting(url, now) && now >= reg(url).beatRefusedAt + timing_.heartbeat;
                          });
    }
}

void RegistrationMachine::failover(const std::string& during, bool silent, Ms now)
{
    // R7
    const std::string left = cur_;
    // A quiet one is no next: the round below weighs it against the one
    // left, by which falls quiet longer.
    // Nor one that refused a heartbeat within the interval: asked again
    // now, it would refuse again.
    const auto next = std::find_if(registries_.begin(), registries_.end(), [&](const std::string& url) {
        return url != left && !failed(url, now) && !quiet(url, now) && !resting(url, now) &&
               now >= reg(url).beatRefusedAt + timing_.heartbeat;
    });
    if (next != registries_.end()) {
        log(true, "registry " + left + " failed (" + during + "); trying the next one");
        // The latest heartbeat (or creating POST) some listed registry
        // answered in time: the last the node knows a store heard.
        Ms heard{-1};
        for (const std::string& url : registries_) {
            heard = std::max(heard, reg(url).heardSentAt);
        }
        switchTo(*next, now);
        // Should the next one not answer, the node learns it a heartbeat's
        // wait from now; another of the cluster then needs a moment (a
        // second) to carry its heartbeat out before the store's expiry.
        const Ms late = heard + timing_.expiry - timing_.heartbeat - Ms{1000};
        if (silent || (!lastHolder_.empty() && now > late)) {
            // The registry left answered nothing in time, or no store is
            // known to have heard the node for so long since one held it
            // that the next one's silence would be found too late: every
            // other one is asked at once as well, each on a connection of
            // its own, so that should the next one not answer either, one of
            // the cluster that does hears from the node before the store
            // drops it.
            // One that failed is asked too once no heartbeat went to it for
            // an interval, quiet or not: it may work again, and its store
            // may be the node's (one of a cluster that hung for a while and
            // came back is the only one left to keep the node).
            for (const std::string& url : registries_) {
                if (url != cur_ && url != left && !beatOpenTo(url) &&
                    (!failed(url, now) || now >= reg(url).beatSentAt + timing_.heartbeat)) {
                    sideProbe(url, now);
                }
            }
        }
        return;
    }
    // Every one failed: the advert is up at once (R12), and the round
    // starts again from the best that is not quiet. R4: only while every
    // one failed by a 5xx or unreached does the next round wait longer.
    advert(now);
    const bool unreachable = std::all_of(registries_.begin(), registries_.end(), [&](const std::string& url) {
        const Registry* g = findReg(url);
        return g != nullptr && g->unreachable;
    });
    Ms wait{0};
    if (unreachable) {
        ++rounds_;
        wait = backoffFor(rounds_, timing_.backoffMax);
    }
    log(true, "registry " + left + " failed (" + during + "), as did every other; trying them again from the best" +
                  (wait.count() > 0 ? " in " + std::to_string(wait.count()) + " ms" : std::string()));
    for (const std::string& url : registries_) {
        Registry& g = reg(url);
        g.state = RegistryState::NotTried;
    }
    auto first = std::find_if(registries_.begin(), registries_.end(),
                              [&](const std::string& url) { return !quiet(url, now) && !resting(url, now); });
    if (first == registries_.end()) {
        first = std::min_element(registries_.begin(), registries_.end(), [&](const std::string& a, const std::string& b) {
            return std::max(reg(a).quietUntil, reg(a).restUntil) < std::max(reg(b).quietUntil, reg(b).restUntil);
        });
    }
    roundAt_ = now + wait;
    if (wait.count() > 0) {
        roundBegan_ = now;
    }
    switchTo(*first, now);
    if (everTaken_) {
        // Probes of a new round go with the heartbeats, not at once: a
        // round in which each answers at once would otherwise come again
        // straight away.
        probeAt_ = std::max(now, std::min(nextBeat_, wait.count() > 0 ? roundAt_ : nextBeat_));
    }
    // A registry that left one request unanswered may only be late: it is
    // asked at once on a connection of its own (a late 200 says it holds
    // the node), and after a second silence only in its turn, which comes
    // once no heartbeat went to it for an interval (the others failing at
    // once, the round never reaches one that is quiet; the home has its
    // heartbeats all the same); and when the round
    // would ask none but the one that just failed, every quiet one is
    // asked aside too, once an interval: one of a cluster that came back
    // must hear from the node before the store's expiry (a registry in use
    // failing again and again must not bring a heartbeat each time). Where
    // the one left answered nothing, every other one that no heartbeat
    // went to for an interval is asked at once as well, quiet or not: the
    // round's first may hang too, and the next would be asked too late.
    const bool onlyLeft = *first == left;
    for (const std::string& url : registries_) {
        const Registry& g = reg(url);
        const bool turn = (onlyLeft || url != home_) && now >= g.beatSentAt + timing_.heartbeat;
        const bool unheard = silent && url != left && now >= g.beatSentAt + timing_.heartbeat;
        if (url != cur_ && (((g.silences == 1 || turn) && g.quietUntil > now) || unheard) &&
            !beatOpenTo(url)) {
            sideProbe(url, now);
        }
    }
}

void RegistrationMachine::holds(const std::string& registry, Ms sentAt, Ms now,
                                std::optional<Ms> answeredSentAt)
{
    // R8, R9
    if (cur_ != registry) {
        if (node_ == NodeState::Held) {
            // R5: it holds the node until the one taken shows it works.
            leftHolder_ = cur_;
            leftHolderAt_ = now;
        }
        leaveFor(registry);
    }
    Registry& g = reg(registry);
    const std::string nodeKey = keyOf("node", nodeID_);
    if (!g.ownKnowledge && !lastHolder_.empty() && lastHolder_ != registry) {
        // Never confirmed anything itself: it shares the store of the one
        // that held the node last (IS-04: "the Node and its resources are
        // still present in the registry cluster"). A request still open
        // there may yet be carried out in that store. One the node's POST
        // went to, unanswered, may hold the node alone: that POST may be
        // what created it there, so what lies under it is "maybe", sent
        // again (as updates where the cluster holds it).
        const Registry& from = reg(lastHolder_);
        const bool postedThere = g.nodePostAt.count() >= 0;
        for (const auto& [key, k] : from.known) {
            Known& mine = g.known[key];
            if (isNodeKey(key) && mine.held == Held::Maybe && mine.version != k.version &&
                g.nodePostAt > g.nodeUnsentAt && (mine.open != 0 || g.nodeSilentAt >= g.nodePostAt)) {
                // Its own POST of the node, of another state, reached it
                // and went unanswered: carried out, it may have left that
                // state there. Kept "maybe", the node alone goes again once
                // that POST's transfer is over (one answered, if only by a
                // 5xx, is no such POST: the one left's word stands).
                continue;
            }
            mine.held = (k.open != 0 || postedThere) && !isNodeKey(key) ? Held::Maybe : k.held;
            mine.version = k.version;
        }
    } else if (!lastHolder_.empty() && lastHolder_ != registry) {
        // What it confirmed itself is of before the node moved on: the one
        // that held the node since may share its store and have changed it
        // there. Where their words differ, or a request is still open
        // there, the store may hold either: "maybe", sent again.
        const Registry& from = reg(lastHolder_);
        const auto differs = [](const Known& a, const Known& b) {
            return b.open != 0 || a.held != b.held || (a.held != Held::No && a.version != b.version);
        };
        for (const auto& [key, k] : from.known) {
            if (isNodeKey(key)) {
                // Its own word of the node stands (the node's POST carries
                // the latest state where it differs), but its refusal of a
                // state the one left took since was of the store as it was
                // then (R4): that POST goes once the first wait is over (a
                // refused POST of the node goes again no sooner).
                Known& mine = g.known[key];
                if (k.held == Held::Yes && mine.refusedVersion != 0 && mine.refusedVersion == k.version &&
                    mine.open == 0) {
                    mine.retryAt = std::min(mine.retryAt, mine.failedAt + timing_.backoffFirst);
                    mine.streak = std::min(mine.streak, kStreakKept);
                }
                continue;
            }
            Known& mine = g.known[key];
            if (differs(mine, k)) {
                if (mine.held == Held::No) {
                    mine.version = k.version;
                }
                mine.held = Held::Maybe;
                if (k.held == Held::Yes && mine.refusedVersion != 0 && mine.open == 0) {
                    // R4: the store took since what this one refused: the
                    // refusal was of a store as it was then, and the
                    // resource (and what lies under it) goes again at once.
                    mine.refusedVersion = 0;
                    endWait(mine);
                }
            }
        }
        for (auto& [key, mine] : g.known) {
            if (!isNodeKey(key) && mine.held == Held::Yes && from.known.count(key) == 0) {
                mine.held = Held::Maybe;
            }
        }
    }
    // (The answer that brought this may have stamped its own request already.)
    const Ms before = g.confirmedAt == sentAt ? g.confirmedBefore : g.confirmedAt;
    if (g.ownKnowledge && before.count() >= 0 && sentAt >= before + timing_.expiry) {
        // It said nothing of the node for longer than its store keeps one
        // unheard: a store of its own dropped the node since, so its 200
        // comes from a store that another registry of a cluster kept or
        // filled afresh. What it confirmed before may be gone, and what
        // failed there failed at a store that is gone.
        for (auto& [key, k] : g.known) {
            if (isNodeKey(key)) {
                continue;
            }
            if (k.held == Held::Yes) {
                k.held = Held::Maybe;
            }
            endFailureBackoff(k);
        }
    }
    g.ownKnowledge = true;
    Known& nodeKnown = g.known[nodeKey];
    if (nodeKnown.held == Held::Maybe) {
        // It holds some state of the node, not necessarily the one it may
        // have taken: that one goes again.
        nodeKnown.held = Held::Yes;
        nodeKnown.version = 0;
    } else if (nodeKnown.held == Held::No) {
        // It holds the node (its answer says so) at the state it last
        // confirmed or, knowing none, the latest state some registry took
        // (none taken: the latest that went): a state the node took on
        // since, that went nowhere or went unanswered, goes there.
        nodeKnown.held = Held::Yes;
        if (nodeKnown.version == 0) {
            const auto r = resources_.find(nodeKey);
            nodeKnown.version = nodeTakenVersion_ != 0 ? nodeTakenVersion_
                                : nodeSentVersion_ != 0 ? nodeSentVersion_
                                : r != resources_.end() ? r->second.version
                                                        : 0;
        }
    }
    g.state = RegistryState::InUse;
    g.lacksNode = false;
    // A registry taken on another's word answered nothing then: its own
    // latest answer stays its word, so that a late 404 of its own, newer
    // than that, is not taken for a stale one.
    confirmed(g, answeredSentAt.value_or(sentAt));
    node_ = NodeState::Held;
    home_ = registry;
    lastHolder_ = registry;
    everTaken_ = true;
    nodeTakenAt_ = std::max(nodeTakenAt_, sentAt);
    // The store heard the node last when the request it took went (or
    // later): the next heartbeat goes within an interval of it.
    Ms beatAt = std::max(now, sentAt + timing_.heartbeat);
    if (sentAt >= roundBegan_) {
        rounds_ = 0;
    } else if (roundAt_ > beatAt) {
        // R4: a late answer to what went before every registry failed ends
        // neither the count of rounds nor, for the heartbeat, the round's
        // wait (though not so long that the store, which heard the node
        // when that request went, drops it); what lies under the node goes.
        // Nor does it wait past an interval after the latest heartbeat to
        // that registry: a late one may have heard nothing since.
        beatAt = std::min(roundAt_, std::max(now, sentAt + timing_.heartbeat * 2));
        if (g.beatSentAt.count() >= 0) {
            beatAt = std::min(beatAt, std::max(now, g.beatSentAt + timing_.heartbeat));
        }
    }
    roundAt_ = Ms{0};
    nextBeat_ = std::min(nextBeat_, beatAt);
    beatFailing_ = false;
    beatTrouble_.clear();
    // What another registry refused is asked here; the registry that
    // refused it keeps its word and its back-off.
    tell(true);
}

void RegistrationMachine::heldElsewhere(const std::string& registry, Ms sentAt, Ms now, bool inTime)
{
    // R9: a registry that answered (late, or a side probe) holds the node
    // while the current one does not.
    if (stopping_ || cur_.empty() || node_ == NodeState::Held ||
        !listed(registry)) {
        return;
    }
    Registry& g = reg(registry);
    if (g.state == RegistryState::Failed) {
        g.state = RegistryState::NotTried;
    }
    if (registry == cur_) {
        // Registering there: the answer to its POST says whose record it
        // holds, unless a POST that went unanswered may have been taken.
        if (node_ == NodeState::NotHeld || nodePostUnanswered_) {
            holds(cur_, sentAt, now);
        }
        return;
    }
    // The home, better than that one, answered a heartbeat 200 that went
    // no earlier: the node goes on at the better of the two holding it.
    std::string holder = registry;
    Ms holderSent = sentAt;
    if (!home_.empty() && home_ != registry && home_ != cur_ && listed(home_) && better(home_, registry) &&
        !failed(home_, now) && !quiet(home_, now)) {
        const Registry& h = reg(home_);
        if (!h.lacksNode && !h.lastFailed && h.keptAt >= sentAt && h.heldAt.count() >= 0 &&
            now <= h.heldAt + timing_.heartbeat) {
            holder = home_;
            holderSent = h.keptAt;
        }
    }
    // A probe waits, or is about to go.
    const bool asking = node_ == NodeState::NotHeld || nodePostOpen();
    if (better(cur_, holder) && asking && !failed(cur_, now) && !quiet(cur_, now)) {
        if (inTime) {
            // One that answers in time is where the resources go: a better
            // one that hangs must not hold every change back. The better
            // one is asked aside, as when a better one is listed, and taken
            // once it answers in time (onHeartbeat()); its probe, still on
            // its way, is judged as it would have been had the node waited
            // there.
            log(false, "registry " + holder + " holds node " + nodeID_ +
                           "; registration goes on there while " + cur_ + " is asked aside");
            asideProbe_ = probeID_;
            asideTakenAt_ = nodeTakenAt_;
            const std::string asked = cur_;
            holds(holder, holderSent, now);
            // The others better than the holder, never asked while the
            // better one hung, are asked aside too: one that answers at
            // once must not wait behind it for the rounds of heartbeats.
            for (const std::string& url : registries_) {
                if (url == cur_) {
                    break;
                }
                if (url != asked && !failed(url, now) && !reg(url).lastFailed && !quiet(url, now) &&
                    !beatOpenTo(url)) {
                    sideProbe(url, now);
                }
            }
            return;
        }
        // Only a late word: the better one is still being asked and stays
        // current, and the heartbeats keep the one that answered hearing
        // the node.
        home_ = holder;
        nextBeat_ = std::min(nextBeat_, std::max(now, holderSent + timing_.heartbeat));
        tell(true); // R12: a registry holds it
        return;
    }
    log(false,
        "registry " + holder + " holds node " + nodeID_ + " (a late answer); registration goes on there");
    holds(holder, holderSent, now);
}

void RegistrationMachine::lateForgotten(const Flight& f, Ms now)
{
    // R6, R9: a late 404 is that registry's word too: while no registry
    // holds the node, it registers afresh there, unless a better one is
    // still being asked.
    const std::string& registry = f.registry;
    if (stopping_ || cur_.empty() || !forgotten(f, now) || !listed(registry)) {
        return;
    }
    if (node_ == NodeState::Held) {
        // The only registry listed, asked after all it answered as holding
        // the node and after the node's latest POST there, with no POST of
        // the node anywhere since that may have put it back in a store:
        // however late, the 404 is the newest word on that store. (With
        // others listed, a heartbeat unanswered in time moved the node on,
        // and the late 404 is heard where it is not held.)
        const Registry& g = reg(registry);
        if (registries_.size() != 1 || registry != cur_ || f.sentAt < g.confirmedAt ||
            f.sentAt < g.nodePostAt || nodeMayBeCreatedSince(f.sentAt) || beatBeforeLeaving(f)) {
            return;
        }
        log(false, "registry forgot node " + nodeID_ + " (HTTP 404, a late answer); registering again");
        lost(registry);
        fresh(now);
        return;
    }
    if (node_ != NodeState::NotHeld) {
        return;
    }
    if (registry != cur_) {
        if (better(cur_, registry) && !failed(cur_, now) && !quiet(cur_, now)) {
            // A better one whose latest word is a failure, asked nothing
            // since, is not being asked: the round only waits to ask it.
            // The worse one is taken where the node's POST can go there
            // now; else its 404 waits for that (pump()).
            const Registry& best = reg(cur_);
            if (!best.lastFailed || probeID_ != 0 || beatOpenTo(cur_)) {
                return;
            }
            if (nodePostFreeAt(registry) > now) {
                lateLack_ = f;
                lateLackGeneration_ = generation_;
                return;
            }
        }
        leaveFor(registry);
    }
    log(false, "registry " + cur_ + " does not hold node " + nodeID_ + " (HTTP 404, a late answer); registering it there");
    const Known* k = findKnown(cur_, keyOf("node", nodeID_));
    if (k != nullptr && k->held != Held::No) {
        lost(cur_);
    }
    fresh(now);
}

void RegistrationMachine::reaskInUse(const Flight& f, Ms now)
{
    // R6: the registry in use said it lacks the node in a heartbeat that
    // may have been carried out before the node's POST there: once no such
    // POST is open, the next heartbeat goes at once, its answer the word on
    // the store.
    // Once for that answer: the heartbeat it brings is the word asked for.
    if (f.registry == cur_ && node_ == NodeState::Held && !forgotten(f, now) && !nodePostOpen(true) &&
        reaskedAt_ < nodePostTakenAt_) {
        reaskedAt_ = now;
        nextBeat_ = std::min(nextBeat_, now);
    }
}

RegistrationMachine::Flight RegistrationMachine::earlierRecordDelete(const Flight& post, Ms now) const
{
    // R10: the DELETE of the earlier life's record that a POST of the node
    // found there (answered 200, not 201).
    Flight d;
    d.key = post.key;
    d.version = post.version;
    d.generation = generation_;
    d.sentAt = now;
    d.stale = true;
    return d;
}

void RegistrationMachine::tookAsNew(const Flight& f, const Known& before)
{
    // R10: created, not updated: the registry in use had lost the node, and
    // with it everything under it, which goes again.
    if (node_ != NodeState::Held || f.registry != cur_ || before.held == Held::No) {
        return;
    }
    log(false, "registry took node " + nodeID_ + " as new; registering everything under it again");
    createdSince(cur_, f.sentAt);
    Known& k = known(cur_, f.key);
    k.held = Held::Yes;
    k.version = f.version;
    for (auto& [key, other] : resources_) {
        if (!isNode(other)) {
            other.since = ++order_;
        }
    }
}

void RegistrationMachine::createdSince(const std::string& registry, Ms sentAt)
{
    // R10: the store created the node at some moment after its POST went.
    // A resource taken there since may have been carried out after that
    // moment: it may be held still (withdrawn, it is deleted there).
    std::vector<std::pair<std::string, std::uint64_t>> takenSince;
    for (const auto& [key, k] : reg(registry).known) {
        if (!isNodeKey(key) && k.held != Held::No && k.takenAt > sentAt) {
            takenSince.emplace_back(key, k.version);
        }
    }
    lost(registry);
    for (const auto& [key, version] : takenSince) {
        Known& k = known(registry, key);
        k.held = Held::Maybe;
        k.version = version;
    }
}

void RegistrationMachine::createdAt(const Flight& f)
{
    // R10: that store created the node, in time or late: it holds nothing
    // under it, and the registry in use may share it (one of a cluster).
    const Registry& g = reg(f.registry);
    const bool under = std::any_of(g.known.begin(), g.known.end(), [&](const auto& entry) {
        return !isNodeKey(entry.first) && entry.second.held != Held::No;
    });
    if (under) {
        const Known node = known(f.registry, f.key);
        createdSince(f.registry, f.sentAt);
        Known& k = known(f.registry, f.key);
        k.held = node.held;
        k.version = node.version;
    } else {
        sharedStoreLost(f.registry);
    }
}

void RegistrationMachine::askAfterSilentNodePost(const std::string& registry)
{
    // R10: a POST of the node it left unanswered while its heartbeats went
    // unheard may have brought the node back alone to a store that had
    // lost it. One resource it confirmed before that silence, the nearest
    // the node, goes again: a 201 tells the store lost it (and the rest
    // goes then), a 200 that it holds it.
    Registry& g = reg(registry);
    Known* ask = nullptr;
    Resource* asked = nullptr;
    for (auto& [key, k] : g.known) {
        if (isNodeKey(key)) {
            continue;
        }
        const auto r = resources_.find(key);
        if (k.held != Held::Yes || k.open != 0 || r == resources_.end() || !r->second.wanted ||
            k.takenAt.count() < 0 || k.takenAt > g.beatUnheardAt) {
            continue;
        }
        if (asked == nullptr || (asked->type != "device" && r->second.type == "device")) {
            ask = &k;
            asked = &r->second;
        }
    }
    if (ask != nullptr) {
        ask->held = Held::Maybe;
        asked->recheck = true;
    }
}

void RegistrationMachine::childCreatedAgain(const Flight& f, Ms now)
{
    // R10: created where that registry had confirmed it: its store lost it,
    // and so the node it lies under, since brought back (by a POST of the
    // node that went unanswered, perhaps) without what lay under it. What
    // it confirmed under the node before this POST went may be gone.
    Registry& g = reg(f.registry);
    g.childLossSeenAt = now;
    for (auto& [key, k] : g.known) {
        if (!isNodeKey(key) && key != f.key && k.held == Held::Yes && k.takenAt <= f.sentAt) {
            k.held = Held::Maybe;
        }
    }
    if (f.registry == cur_) {
        registered_ = false; // R13
    }
    sharedStoreLost(f.registry);
}

void RegistrationMachine::lost(const std::string& registry)
{
    // R10: its store lost the node, and a registry of the same cluster
    // shares that store: what the others confirmed is maybe held now.
    Registry& g = reg(registry);
    ++g.epoch;
    for (auto& [key, k] : g.known) {
        k.held = Held::No;
        k.version = 0;
        // A failure there was of the store that lost it: the resource goes
        // with the rest, not after the back-off (the node's own keeps its
        // pace: its POSTs are what the registry failed).
        if (!isNodeKey(key)) {
            endFailureBackoff(k);
        }
    }
    if (registry == cur_) {
        // R13: what was sent there went with the node.
        registered_ = false;
    }
    sharedStoreLost(registry);
}

void RegistrationMachine::sharedStoreLost(const std::string& registry)
{
    // R10: a registry of the same cluster shares that store: what the
    // others confirmed is maybe held now.
    for (auto& [url, other] : regs_) {
        if (url == registry) {
            continue;
        }
        // What went there before may have been carried out before the
        // store lost the node: its answer confirms only "maybe".
        ++other.epoch;
        for (auto& [key, k] : other.known) {
            if (k.held == Held::Yes && !isNodeKey(key)) {
                k.held = Held::Maybe;
            }
        }
        if (url == cur_) {
            // R13: asked anew, also where nothing under the node was
            // confirmed yet: what is still on its way went before.
            registered_ = false;
        }
    }
}

void RegistrationMachine::refusedChild(const Resource& r, const std::string& registry, Ms sentAt)
{
    // R11: a registry refuses a child whose parent it lacks: one that lost
    // the parent unseen (dropped the node while a late POST of it brought
    // the node back alone) gets the parent once more. Not where the
    // parent's 2xx came before the child went and no POST of the node may
    // have been carried out since: the store held the parent then, and the
    // refusal is the child's own.
    for (const std::string& parent : r.parents) {
        for (auto& [key, p] : resources_) {
            if (p.id != parent || !p.wanted) {
                continue;
            }
            Known& k = known(registry, key);
            const bool heldWhenSent =
                k.takenAt.count() >= 0 && k.takenAt <= sentAt && !nodeMayBeCreatedSince(k.takenAt);
            if (k.held == Held::Yes && k.open == 0 && !heldWhenSent) {
                k.held = Held::Maybe;
                p.recheck = true;
                p.since = ++order_;
            }
        }
    }
}

void RegistrationMachine::advert(Ms now)
{
    // R12: up while no registry is listed or every listed one failed or
    // lacks the node; only a registry holding the node takes it down.
    if (registries_.empty()) {
        tell(false);
        return;
    }
    // Down for the node's POST as it went: not before that POST's wait
    // ended; then, still unanswered, and nothing sent there since answered,
    // its registry holds nothing the node knows of (a late 201 takes the
    // advert down again).
    const auto withdrawn = flights_.find(withdrawnFor_);
    const Registry* postedTo = withdrawn != flights_.end() ? findReg(withdrawn->second.registry) : nullptr;
    const bool untaken = postedTo != nullptr && withdrawn->second.expired &&
                         postedTo->answeredSentAt < withdrawn->second.sentAt;
    if (told_ == true && postedTo != nullptr && !withdrawn->second.expired && listed(withdrawn->second.registry)) {
        return;
    }
    // The registry the node registers at lacks it until the node's POST
    // goes; a POST about to go (its snapshot on its way) is going.
    const auto lacks = [&](const std::string& url, const Registry& g) {
        return (g.lacksNode || g.mayLack) &&
               (url != cur_ || node_ != NodeState::Registering || nodePostWaits(now));
    };
    if (std::all_of(registries_.begin(), registries_.end(), [&](const std::string& url) {
            const Registry* g = findReg(url);
            return g != nullptr && (g->lastFailed || g->beatFailed || lacks(url, *g) ||
                                    (untaken && url == withdrawn->second.registry && node_ != NodeState::Held));
        })) {
        tell(false);
    }
}

RegistrationMachine::Ms RegistrationMachine::nodePostFreeAt(const std::string& registry) const
{
    // R6: from when pick() would let the node's POST go there once it
    // registers afresh (fresh() ends every other wait); never while one is
    // open there.
    Ms at = roundAt_;
    if (const Registry* g = findReg(registry); g != nullptr) {
        at = std::max(at, g->restUntil);
    }
    if (const Known* k = findKnown(registry, keyOf("node", nodeID_)); k != nullptr) {
        if (k->open != 0) {
            return Ms::max();
        }
        if (k->refusedVersion != 0 || k->failedAtOnce) {
            at = std::max(at, k->retryAt);
        }
    }
    return at;
}

bool RegistrationMachine::nodePostWaits(Ms now) const
{
    // As pick() holds it back: a round's wait, one of its requests still
    // open there (sent before the registry said it lacks the node), or its
    // own back-off there.
    if (roundAt_ > now) {
        return true;
    }
    const std::string nodeKey = keyOf("node", nodeID_);
    const auto r = resources_.find(nodeKey);
    const Known* k = findKnown(cur_, nodeKey);
    return k != nullptr &&
           (k->open != 0 || (k->retryAt > now && (k->failures > 0 || (r != resources_.end() &&
                                                                        k->refusedVersion == r->second.version))));
}

void RegistrationMachine::updateRegistered()
{
    // R13
    const std::string nodeKey = keyOf("node", nodeID_);
    const Known* nodeKnown = cur_.empty() ? nullptr : findKnown(cur_, nodeKey);
    if (stopping_ || node_ != NodeState::Held || nodeKnown == nullptr || nodeKnown->held != Held::Yes) {
        registered_ = false;
        return;
    }
    if (registered_ || !haveSnapshot_ || awaited_ != 0) {
        return;
    }
    for (const auto& [key, r] : resources_) {
        if (inSyncAt(r, cur_)) {
            continue;
        }
        const Known* k = findKnown(cur_, key);
        // A failure or a refusal counts as sent only where it went to the
        // store as it is since it last lost the node, and of the state
        // wanted now.
        const std::uint64_t epoch = reg(cur_).epoch;
        const bool answered =
            k != nullptr && k->open == 0 &&
            ((k->failures > 0 && k->failedEpoch == epoch && k->failedVersion == r.version) ||
             (k->refusedVersion == r.version && k->refusedEpoch == epoch));
        if (!answered) {
            return;
        }
    }
    registered_ = true;
    log(false, "registered node " + nodeID_ + " with " + cur_);
}

// ------------------------------------------------------------------ the pump

void RegistrationMachine::pump(Ms now)
{
    expireDue(now);
    if (!started_) {
        return;
    }
    if (stopping_) {
        pumpStop(now);
        return;
    }
    if (!haveSnapshot_ && !snapshotAsked_) {
        snapshotAsked_ = true;
        snapshotVersions_ = versions_; // changes made after this are newer
        Action a;
        a.kind = Action::Kind::Snapshot;
        a.stamp = ++snapshotToken_;
        actions_.push_back(std::move(a));
    }
    if (cur_.empty()) {
        nextBeat_ = std::max(nextBeat_, now);
        registered_ = false;
        return;
    }
    if (askAfterPost_ && !nodePostOpen(true)) {
        // R6: the 404 heard while a POST of the node was open said nothing;
        // that POST ended without taking the node, so the registry is asked
        // again at once rather than an interval later.
        askAfterPost_ = false;
        if (node_ == NodeState::NotHeld && probeID_ == 0) {
            probeAt_ = std::min(probeAt_, std::max(now, roundAt_));
        }
    }
    if (!nodePostOpen(true)) {
        // R6: a better registry whose 404 was set aside for a POST of the
        // node on its way is asked again aside once that POST ended.
        for (const std::string& url : registries_) {
            Registry& g = reg(url);
            if (g.askAfterPost) {
                g.askAfterPost = false;
                if (url != cur_ && better(url, cur_) && !stopping_ && !beatOpenTo(url)) {
                    sideProbe(url, now);
                }
            }
        }
    }
    beat(now);
    // R5: a late home's heartbeat is due an interval after its last one,
    // whatever moved the node's own schedule (a probe of the next registry
    // going at the moment the home timed out, a round's wait): that store
    // hears from the node by it alone.
    lateHomeBeatAt_ = Ms::max();
    if (homeLate(now) && !beatOpenTo(home_)) {
        const Ms due = reg(home_).beatSentAt + timing_.heartbeat;
        if (now >= due) {
            sideProbe(home_, now);
        } else {
            lateHomeBeatAt_ = due;
        }
    }
    if (!stumbledHome_.empty() &&
        (node_ == NodeState::Held || !listed(stumbledHome_) ||
         (cur_ == stumbledHome_ && (node_ != NodeState::NotHeld || probeID_ != 0)))) {
        stumbledHome_.clear();
        stumbledHomeBeatAt_ = Ms::max();
    }
    if (!stumbledHome_.empty() && now >= stumbledHomeBeatAt_) {
        // R7: the home left on a stumble is asked again beside the probe;
        // where a round came back to it, its probe goes then rather than
        // with the next heartbeat.
        if (cur_ == stumbledHome_) {
            probeAt_ = std::min(probeAt_, std::max(now, roundAt_));
        } else if (!stumbleInRound_ && !beatOpenTo(stumbledHome_) && !resting(stumbledHome_, now)) {
            log(false, "registry " + stumbledHome_ + " failed at once while it worked; asked again aside");
            Flight f;
            f.askAgain = true;
            heartbeatAside(stumbledHome_, f, timing_.heartbeat * 2, now);
        }
        stumbledHome_.clear();
        stumbledHomeBeatAt_ = Ms::max();
    }
    if (node_ == NodeState::NotHeld && probeID_ == 0 && now >= probeAt_ && !resting(cur_, now)) {
        const auto open = std::find_if(flights_.begin(), flights_.end(), [&](const auto& entry) {
            const Flight& f = entry.second;
            return f.kind == Request::Kind::Heartbeat && !f.expired && !f.keepAlive && f.registry == cur_ &&
                   !beatBeforeLeaving(f);
        });
        if (open != flights_.end()) {
            // Asked already: its answer is the probe's.
            open->second.probe = true;
            open->second.askAgain = false;
            probeID_ = open->first;
        } else {
            Flight f;
            f.generation = generation_;
            f.sentAt = now;
            f.probe = true;
            probeID_ = send(Request::Kind::Heartbeat, cur_, {}, timing_.heartbeat, timing_.heartbeat * 2, f);
            if (beatTarget(now) == cur_) {
                nextBeat_ = now + timing_.heartbeat;
            }
        }
    }
    if (lateLack_) {
        // R6: a worse registry's late 404 set aside while the node's
        // POST could not go there: acted on once it can, while nothing
        // else moved the node, that 404 is still its word and the better
        // one is not asked again (the round's probe, gone just now, is).
        const Registry* g = findReg(lateLack_->registry);
        if (generation_ != lateLackGeneration_ || node_ != NodeState::NotHeld || g == nullptr ||
            !g->lacksNode || g->lastFailed || !reg(cur_).lastFailed) {
            lateLack_.reset();
        } else if (nodePostFreeAt(lateLack_->registry) <= now) {
            const Flight f = *lateLack_;
            lateLack_.reset();
            lateForgotten(f, now);
        }
    }
    pumpResources(now);
    // After what went: a registration that sent the node's POST just now
    // asks the registry to take it, and the advert stays as it is.
    advert(now);
    updateRegistered();
}

void RegistrationMachine::pumpResources(Ms now)
{
    resourceWake_ = Ms::max();
    if (node_ == NodeState::NotHeld || !haveSnapshot_ || awaited_ != 0) {
        return;
    }
    Resource* next = pick(now, &resourceWake_);
    if (next != nullptr) {
        sendResource(*next, now);
    }
}

RegistrationMachine::Resource* RegistrationMachine::pick(Ms now, Ms* wakeAt)
{
    // R1, R2
    std::vector<Resource*> waiting;
    std::vector<std::string> namedByWithdrawn;
    for (auto& [key, r] : resources_) {
        if (inSyncAt(r, cur_)) {
            continue;
        }
        if (!r.wanted) {
            namedByWithdrawn.insert(namedByWithdrawn.end(), r.parents.begin(), r.parents.end());
        }
        waiting.push_back(&r);
    }
    std::sort(waiting.begin(), waiting.end(), [](const Resource* a, const Resource* b) { return a->since < b->since; });
    // A DELETE of a parent open at any registry (it may share this one's
    // store) may yet be carried out, and with it everything under it.
    const auto deleteOpen = [&](const std::string& key) {
        return std::any_of(regs_.begin(), regs_.end(), [&](const auto& entry) {
            const auto other = entry.second.known.find(key);
            if (other == entry.second.known.end() || other->second.open == 0) {
                return false;
            }
            const auto f = flights_.find(other->second.open);
            return f != flights_.end() && f->second.kind == Request::Kind::Delete;
        });
    };
    const auto confirmedHere = [&](const std::string& id) {
        for (const auto& [key, p] : resources_) {
            if (p.id == id && p.wanted) {
                const Known* k = findKnown(cur_, key);
                return k != nullptr && k->held == Held::Yes && !deleteOpen(key);
            }
        }
        return true; // not the node's: the registry's business
    };
    for (Resource* r : waiting) {
        if (node_ == NodeState::Registering && !isNode(*r)) {
            continue;
        }
        const std::string key = keyOf(r->type, r->id);
        const Known* k = findKnown(cur_, key);
        // R2: its answer, or the end of its transfer, wakes the machine. A
        // request open at another registry counts too: it may share this
        // one's store.
        // The node's own POST open here, given up on before the node last
        // came to this registry, of the state that would go now, is no
        // reason to wait: carried out late, it writes what this one does,
        // and the node, back here from elsewhere, is held nowhere
        // meanwhile. (Within one stay its late answer is awaited instead.)
        const auto cleanupOpen = [&](std::uint64_t open) {
            const auto f = flights_.find(open);
            return f != flights_.end() && f->second.cleanup;
        };
        const auto sameNodePost = [&](std::uint64_t open) {
            const auto f = flights_.find(open);
            return isNode(*r) && r->wanted && f != flights_.end() && f->second.kind == Request::Kind::Post &&
                   f->second.expired && open <= arrivedAfter_ && f->second.version == r->version;
        };
        if (std::any_of(regs_.begin(), regs_.end(), [&](const auto& entry) {
                const auto other = entry.second.known.find(key);
                return other != entry.second.known.end() && other->second.open != 0 &&
                       (entry.first == cur_ || !isNode(*r) || cleanupOpen(other->second.open)) &&
                       !sameNodePost(other->second.open);
            })) {
            continue;
        }
        if (roundAt_ > now) {
            *wakeAt = std::min(*wakeAt, roundAt_);
            continue;
        }
        if (k != nullptr && k->retryAt > now && (k->failures > 0 || k->refusedVersion == r->version)) {
            *wakeAt = std::min(*wakeAt, k->retryAt);
            continue;
        }
        if (r->wanted) {
            const bool parentMissing = std::any_of(r->parents.begin(), r->parents.end(), [&](const std::string& p) {
                return p != r->id && !confirmedHere(p);
            });
            if (parentMissing) {
                continue;
            }
        } else if (std::find(namedByWithdrawn.begin(), namedByWithdrawn.end(), r->id) != namedByWithdrawn.end()) {
            continue; // its children go first
        }
        return r;
    }
    return nullptr;
}

void RegistrationMachine::sendResource(Resource& r, Ms now)
{
    const bool post = r.wanted;
    const bool nodePost = isNode(r) && post;
    RegistryOp op{post ? RegistryOp::Kind::Post : RegistryOp::Kind::Delete, r.type, r.id,
                  post ? r.data : nlohmann::json()};
    // The node's POST ends within an interval, so that it goes again in
    // time should it fail.
    const Ms timeout = isNode(r) ? std::min(timing_.requestTimeout, timing_.heartbeat) : timing_.requestTimeout;
    Flight f;
    f.key = keyOf(r.type, r.id);
    f.version = r.version;
    f.generation = generation_;
    f.sentAt = now;
    // R10: every fresh registration of the node expects a 201.
    f.fresh = nodePost && node_ == NodeState::Registering && !staleDeleted_ && !nodePostUnanswered_;
    f.creates = nodePost && node_ == NodeState::Registering;
    // R2: heard out past its time-out, for what a late registry made of it.
    const Ms limit = timing_.requestTimeout + timing_.heartbeat * 2;
    // R12: a registry that has just answered that it lacks the node is
    // present on the network: the advert goes before the POST that
    // registers the node there, so that nobody who learns of the node from
    // that registry finds it peer to peer as well; for the POST's wait only.
    const Registry* at = findReg(cur_);
    const bool withdraw = nodePost && told_ != true && node_ == NodeState::Registering && at != nullptr &&
                          at->lacksNode && !at->lastFailed && !at->beatFailed && !failed(cur_, now);
    if (withdraw) {
        tell(true);
    }
    awaited_ = send(post ? Request::Kind::Post : Request::Kind::Delete, cur_, std::move(op), timeout, limit, f);
    if (withdraw) {
        withdrawnFor_ = awaited_;
    }
    known(cur_, f.key).open = awaited_;
    if (nodePost) {
        Registry& g = reg(cur_);
        const Ms heard = g.keptAt.count() >= 0 ? g.keptAt : g.confirmedAt;
        if (heard.count() >= 0 && now >= heard + timing_.expiry) {
            // R10: its store may have dropped the node since it last heard
            // the node (a heartbeat, or the POST that created it: a child
            // taken is no sign to a store's expiry), and this POST may
            // create it afresh without its children.
            for (auto& [key, k] : g.known) {
                if (k.held == Held::Yes && !isNodeKey(key)) {
                    k.held = Held::Maybe;
                }
            }
        }
        g.lacksNode = false;
        g.mayLack = false;
        g.nodePostAt = now;
        nodeSentVersion_ = std::max(nodeSentVersion_, r.version);
        // R5: a store that keeps the node by its heartbeats hears the next
        // within an interval of its creation.
        nextBeat_ = std::min(nextBeat_, now + timing_.heartbeat);
    }
}

void RegistrationMachine::pumpStop(Ms now)
{
    // R14
    if (stopDone_) {
        return;
    }
    const bool pastBudget = now >= stopAt_ + timing_.stopBudget;
    if (awaited_ != 0) {
        if (!pastBudget || stopDeleteAwaited()) {
            return; // the request on its way ends first
        }
        // One of before the stop that outlasts the budget (a registry that
        // hangs) holds the node's DELETE up no longer: the stop must end
        // before whoever stops the process gives up on it.
        awaited_ = 0;
    }
    if (pastBudget) {
        const auto node = std::find_if(stopOps_.begin(), stopOps_.end(),
                                       [&](const RegistryOp& op) { return op.type == "node" && op.id == nodeID_; });
        if (node != stopOps_.end() && node != stopOps_.begin()) {
            RegistryOp last = std::move(*node);
            stopOps_.clear();
            stopOps_.push_back(std::move(last));
        }
    }
    if (stopOps_.empty()) {
        stopDone_ = true;
        return;
    }
    RegistryOp op = std::move(stopOps_.front());
    stopOps_.erase(stopOps_.begin());
    Flight f;
    f.key = keyOf(op.type, op.id);
    f.sentAt = now;
    f.stopDelete = true;
    f.generation = generation_;
    awaited_ = send(Request::Kind::Delete, stopRegistry_, std::move(op), timing_.stopRequestTimeout,
                    timing_.stopRequestTimeout, f);
}

void RegistrationMachine::onStopDelete(const Flight& f, const Answer& a)
{
    if (awaited_ == f.id) {
        awaited_ = 0;
    }
    const bool done = a.status == 200 || a.status == 204 || (a.status >= 400 && a.status < 500);
    if (!done) {
        // The registry is gone; its garbage collection removes the rest.
        log(true, "could not delete " + f.key + " from the registry: " + statusText(a));
        stopOps_.clear();
    }
}

// ------------------------------------------------------------------ resources

void RegistrationMachine::learn(const Flight& f, const Answer& a, bool late, Ms now)
{
    // R3
    Registry& g = reg(f.registry);
    Known& k = g.known[f.key];
    const bool post = f.kind == Request::Kind::Post;
    const bool older = f.epoch != g.epoch;
    if (a.status > 0) {
        const bool done = post ? (a.status == 200 || a.status == 201)
                               : (a.status == 200 || a.status == 204 || a.status == 404);
        if (done) {
            g.ownKnowledge = true;
            if (post) {
                // What it took lies under the node: it holds that; but one
                // sent before the registry left the list tells nothing of
                // it since it came back (R8).
                if (f.id > g.leftAfter) {
                    g.heldAt = now;
                }
                confirmed(g, f.sentAt);
                if (isNodeKey(f.key) && a.status == 201) {
                    keptAlive(g, f.sentAt);
                }
                g.lacksNode = false; // R12: a 404 it gave before is older
                k.held = older ? Held::Maybe : Held::Yes;
                k.version = f.version;
                k.takenAt = now;
            } else {
                k.held = Held::No;
                k.version = 0;
            }
            // R4: a 2xx to a request that went before the refusal there
            // (two of the node's POSTs may be open there at once, R2) is
            // older than it, and leaves its back-off on.
            if (k.refusedVersion == 0 || f.id > k.refusedID) {
                endWait(k);
                k.refusedVersion = 0;
            }
            if (now > k.freeAt + timing_.heartbeat) {
                // R4: free an interval already without failing, its count
                // had started afresh; this 2xx must not bring back the old.
                k.streak = 0;
            }
            if (now >= k.failedAt + timing_.backoffFirst && !f.stale && !f.cleanup &&
                !(post && f.fresh && a.status == 200)) {
                // R4: taken (or withdrawn) there a first wait or more after
                // its trouble there, not an earlier life's record answering
                // or going.
                k.doneAt = now;
            }
            k.freeAt = std::max(k.freeAt, now);
            g.strays = 0; // R7: it works for resources again
            if (g.state == RegistryState::Failed && late) {
                // A late 2xx is that registry's answer: it is slow, not gone.
                g.state = f.registry == cur_ ? RegistryState::InUse : RegistryState::NotTried;
            }
            return;
        }
        if (a.status >= 400 && a.status < 500) {
            if (!late) {
                backOff(k, true, false, f.sentAt, now);
                k.refusedVersion = f.version;
                k.refusedEpoch = f.epoch;
                k.refusedID = f.id;
            }
            return;
        }
    }
    if (a.status > 0 || a.reached) {
        // A request without an answer may have been carried out.
        if (k.held != Held::No || post) {
            k.held = Held::Maybe;
            if (post) {
                k.version = f.version;
            }
        }
    }
    if (!late) {
        // R4: the registry answered since this resource's failure before,
        // and this one failed there all the same.
        const bool answeredBetween = g.answeredAt > k.failedAt;
        const bool reached = a.status > 0 || a.reached;
        if (reached && now - f.sentAt < kAtOnce &&
            (k.doneAt > k.failedAt || (k.failedAsWhole && g.heardSentAt > k.failedAt && !k.streakRefused))) {
            // R4: the registry took it since its trouble there, or that
            // trouble was the registry's as a whole and it answered a
            // heartbeat sent since (an answer to a retry alone, as a
            // registry coming back gives, is no proof it works again):
            // a stumble at once now is a new trouble, not the old one's
            // next step.
            k.streak = 0;
        }
        backOff(k, false, post && isNodeKey(f.key), f.sentAt, now);
        k.failedAsWhole = !reached || now - f.sentAt >= kAtOnce;
        k.failedAtOnce = k.failedAtOnce && k.streak > 1 && answeredBetween;
        k.failedEpoch = f.epoch;
        k.failedVersion = f.version;
    }
}

void RegistrationMachine::keptAlive(Registry& g, Ms sentAt)
{
    g.keptAt = std::max(g.keptAt, sentAt);
}

void RegistrationMachine::confirmed(Registry& g, Ms sentAt)
{
    if (sentAt >= g.mayLackHeardAt) {
        g.mayLack = false; // R12: a newer word than that late 404
    }
    if (sentAt > g.confirmedAt) {
        g.confirmedBefore = g.confirmedAt;
        g.confirmedAt = sentAt;
    }
}

bool RegistrationMachine::failureWait(const Known& k)
{
    // R4: its latest outcome there a failure, not a refusal.
    return k.refusedVersion == 0 || !k.streakRefused;
}

void RegistrationMachine::endFailureBackoff(Known& k)
{
    // R4: a refusal keeps its back-off, unless the resource failed there
    // since; a request still open keeps its count.
    if (failureWait(k) && k.open == 0) {
        endWait(k);
    }
}

void RegistrationMachine::endWait(Known& k)
{
    // R4: the resource goes at once, but its count is kept short of a
    // fresh start: failing again soon, it is in the same trouble.
    k.failures = 0;
    k.retryAt = Ms{0};
    k.streak = std::min(k.streak, kStreakKept);
}

void RegistrationMachine::backOff(Known& k, bool refused, bool nodePost, Ms sentAt, Ms now)
{
    // R4: one free to go an interval ago, not failing since, is through
    // that trouble.
    if (now > k.freeAt + timing_.heartbeat) {
        k.streak = 0;
    } else if (refused != k.streakRefused) {
        k.streak = std::min(k.streak, kStreakKept);
    }
    ++k.streak;
    k.streakRefused = refused;
    ++k.failures;
    k.failedAt = now;
    k.failedAtOnce = !refused && now - sentAt < kAtOnce;
    Ms retryAt = now + backoffFor(k.streak, refused ? timing_.refusalBackoffMax : timing_.backoffMax);
    if (nodePost && !refused) {
        // A registry that took it unanswered expects a sign within its
        // expiry: the node's POST is one.
        retryAt = std::min(retryAt, sentAt + timing_.heartbeat);
    }
    k.retryAt = retryAt;
    k.freeAt = std::max(k.freeAt, retryAt);
}

void RegistrationMachine::onResource(const Flight& f, const Answer& a, bool late, Ms now)
{
    if (awaited_ == f.id) {
        awaited_ = 0;
    }
    const Known before = known(f.registry, f.key);
    learn(f, a, late, now);
    const bool post = f.kind == Request::Kind::Post;
    const bool nodePost = post && isNodeKey(f.key);
    const bool done = a.status > 0 && (post ? (a.status == 200 || a.status == 201)
                                            : (a.status == 200 || a.status == 204 || a.status == 404));
    const bool refused = !done && a.status >= 400 && a.status < 500;
    if (nodePost && (done || (a.status == 0 && a.reached))) {
        // Carried out, or maybe: a record of the node there is this life's.
        everTaken_ = true;
        if (f.registry == cur_ && !done) {
            nodePostUnanswered_ = true;
        }
    }
    if (nodePost && done) {
        nodeTakenAt_ = std::max(nodeTakenAt_, f.sentAt);
        nodePostTakenAt_ = std::max(nodePostTakenAt_, now);
        nodePostTakenBefore_ = nextID_;
        nodeTakenVersion_ = std::max(nodeTakenVersion_, f.version);
    }
    if (nodePost && a.status == 201 && !stopping_) {
        createdAt(f);
    }
    if (post && !nodePost && a.status == 201 && !stopping_) {
        // Confirmed there, or sent again as the parent of a child refused
        // there (R11), which leaves it "maybe" only for that; since the
        // store was last found to have lost what it held (else this tells
        // nothing new; held as another registry's word, only the first
        // time).
        const auto sent = resources_.find(f.key);
        const Registry& g = reg(f.registry);
        const bool news =
            before.takenAt.count() >= 0 ? before.takenAt > g.childLossSeenAt : g.childLossSeenAt.count() < 0;
        if ((before.held == Held::Yes ||
             (before.held == Held::Maybe && sent != resources_.end() && sent->second.recheck)) &&
            news) {
            childCreatedAgain(f, now);
        }
    }
    if (!post && a.status == 404 && !stopping_ && before.held == Held::Yes && before.takenAt.count() < 0 &&
        f.epoch == reg(f.registry).epoch && reg(f.registry).childLossSeenAt.count() < 0 && !isNodeKey(f.key)) {
        // R10: not found where that registry was held to hold it by the
        // word of the one left (its probe's 200: the node and what lies
        // under it still there): its store is not the one left's, and
        // lacks what it was held to hold, as above. (Where it confirmed it
        // itself, a store that forgot the node says so to the next
        // heartbeat.)
        childCreatedAgain(f, now);
    }
    if (late) {
        // R9: a registry that took the node's POST late, or one of a
        // resource under it, holds the node (a 200 to a POST of the node
        // itself may be an earlier life's record).
        const bool there = f.registry == cur_;
        if (nodePost && a.status == 201 && there) {
            tookAsNew(f, before);
        }
        if (post && done && (!nodePost || a.status == 201)) {
            heldElsewhere(f.registry, f.sentAt, now);
            if (nodePost && a.status == 201 && !there && f.registry == cur_) {
                // R10: the node goes on where it was created afresh.
                tookAsNew(f, before);
            }
        }
        return;
    }
    if (nodePost && a.status == 201 && f.registry != cur_ && node_ == NodeState::Held && !stopping_ &&
        better(f.registry, cur_) &&
        listed(f.registry)) {
        // R7: a better registry took the node's POST in time while a worse
        // one's 200 held the node meanwhile: it holds the node, and is taken.
        log(false, "registry " + f.registry + " holds node " + nodeID_ + "; registration goes on there");
        holds(f.registry, f.sentAt, now);
        return;
    }
    if (f.cleanup) {
        if (done) {
            // R10: the earlier life's record is gone there, and with it
            // whatever that registry was held to hold.
            for (auto& [key, k] : reg(f.registry).known) {
                k.held = Held::No;
                k.version = 0;
            }
        }
        return;
    }
    if (nodePost && f.fresh && a.status == 200 && f.registry != cur_ && !nodePostOpen() &&
        nodeMayCreateUntil_.count() < 0 && !stopping_ && listed(f.registry)) {
        // R10: the node left before this 200 came: the earlier life's
        // record is deleted there at once all the same, as no POST of the
        // node of this life may have been carried out anywhere (one of a
        // cluster could have made that record this life's). Its transfer
        // is kept short: the node's own POST waits it out everywhere.
        Flight d = earlierRecordDelete(f, now);
        d.cleanup = true;
        const Ms wait = std::min(timing_.requestTimeout, timing_.heartbeat);
        known(f.registry, f.key).open =
            send(Request::Kind::Delete, f.registry, {RegistryOp::Kind::Delete, "node", nodeID_, {}}, wait, wait, d);
        return;
    }
    if (f.generation != generation_ || f.registry != cur_) {
        // A registration that began meanwhile sends its own; what the
        // registry took still says where the node is held (R9): the
        // current one too, where a POST of the node from before is taken
        // as new while the node registers there afresh, or where it holds
        // the node nowhere (asked again after every registry failed, the
        // one that took a child since holds it).
        if (post && done &&
            (f.registry != cur_ || (nodePost && node_ != NodeState::Held) || node_ == NodeState::NotHeld) &&
            (!nodePost || a.status == 201)) {
            heldElsewhere(f.registry, f.sentAt, now);
            if (nodePost && a.status == 201 && f.registry == cur_) {
                tookAsNew(f, before); // R10, as above
            }
        }
        if (post && done && !nodePost && f.registry != cur_ && node_ == NodeState::Held) {
            Known& mine = known(cur_, f.key);
            if (mine.refusedVersion != 0 && mine.open == 0 && mine.failedAt <= f.sentAt) {
                // R4: another registry took since what the one in use
                // refused (the two may share a store): the refusal was of
                // a store as it was then, and it goes again at once.
                mine.refusedVersion = 0;
                endWait(mine);
            }
        }
        if (!done && (!refused || nodePost)) {
            // R12: the node moved on, but that registry failed all the same
            // (one that is late fails once the transfer ended unanswered).
            Registry& g = reg(f.registry);
            if (silentBy(a)) {
                g.silentFailure = true;
            } else {
                g.lastFailed = true;
                g.failedSentAt = std::max(g.failedSentAt, f.sentAt);
                advert(now);
            }
        }
        return;
    }
    const auto it = resources_.find(f.key);
    Resource* r = it == resources_.end() ? nullptr : &it->second;
    if (r != nullptr && !inSyncAt(*r, cur_)) {
        // R1: its turn is over: a state still to send waits behind every
        // other.
        r->since = ++order_;
    }
    const std::string what = r != nullptr ? r->type + " " + r->id : f.key;
    const std::string reason = statusText(a);
    if (nodePost && f.fresh && a.status == 200) {
        // R10: the registry held the node from before, with whatever
        // children it had then: it deletes itself there (they go with it).
        Flight d = earlierRecordDelete(f, now);
        // R2: heard out as long as any request of the node's resources: a
        // registry that queues carries it out when it answers it, and cut
        // short, it could take the node registered afresh meanwhile.
        awaited_ = send(Request::Kind::Delete, cur_, {RegistryOp::Kind::Delete, "node", nodeID_, {}},
                        timing_.requestTimeout, timing_.requestTimeout + timing_.heartbeat * 2, d);
        known(cur_, f.key).open = awaited_;
        return;
    }
    if (f.stale) {
        if (done) {
            staleDeleted_ = true;
            log(false, "registry held node " + nodeID_ + " from an earlier life; deleted it there to register afresh");
            for (auto& [key, k] : reg(cur_).known) {
                k.held = Held::No;
                k.version = 0;
            }
            return;
        }
        if (refused) {
            // The registry keeps the node as it holds it: so be it.
            staleDeleted_ = true;
            Known& k = known(cur_, f.key);
            k.held = Held::Yes;
            k.version = f.version;
            endWait(k);
            holds(cur_, f.sentAt, now);
            return;
        }
        // Not carried out (a connection refused leaves what was known): the
        // earlier life's record stays, and the node's POST that found it
        // goes again after the back-off, its 200 bringing this DELETE again.
        Known& k = known(cur_, f.key);
        if (k.held == Held::Yes) {
            k.held = Held::Maybe;
        }
    }
    if (!done && !refused) {
        if (r != nullptr) {
            const Known& k = known(cur_, f.key);
            log(true, std::string(post ? "registration of " : "withdrawal of ") + what + " failed: " + reason +
                          "; again in " + std::to_string(std::max<long long>(0, (k.retryAt - now).count())) + " ms");
        }
        if (registries_.size() > 1) {
            Registry& g = reg(cur_);
            if (strayFailure(g, f, a, now)) {
                // R7: one stumble of a registry that works: the resource is
                // retried there once its back-off ends.
                g.strays = now >= g.strayAt + timing_.heartbeat ? 1 : g.strays + 1;
                g.strayAt = now;
                g.straySentAt = f.sentAt;
                // R12: it failed all the same, as far as the advert goes.
                g.lastFailed = true;
                g.failedSentAt = std::max(g.failedSentAt, f.sentAt);
                advert(now);
                log(false,
                    "registry " + cur_ + " answers the node's heartbeats; " + what + " is retried there");
                if (!beatOpenTo(cur_) && now >= g.beatSentAt + kStrayBeatGap) {
                    // Asked at once whether it still works: a registry that
                    // fails everything fails this too, and the node moves
                    // now rather than after the resource's back-off.
                    Flight b;
                    b.generation = generation_;
                    b.sentAt = now;
                    send(Request::Kind::Heartbeat, cur_, {}, timing_.heartbeat, timing_.heartbeat * 2, b);
                }
            } else if (silentBy(a)) {
                // A late registry answers yet: it fails once the transfer
                // ended unanswered (transferEnded()).
                reg(cur_).silentFailure = true;
            } else {
                leftOnStumble(f, a, now);
                fail(cur_, (post ? "registration of " : "withdrawal of ") + what + ": " + reason,
                     unreachableBy(a), false, f.sentAt, now);
            }
        } else {
            // The only registry failed: once that is certain, no registry is
            // known to hold the node, and its advert is back until one does.
            Registry& g = reg(cur_);
            markFailed(g, unreachableBy(a), silentBy(a), f.sentAt, now);
            advert(now);
        }
        return;
    }
    if (refused) {
        if (r != nullptr && (reason != r->refusal || cur_ != r->refusedBy)) {
            log(true, "registry refused " + std::string(post ? "" : "the withdrawal of ") + what + " with " + reason +
                          "; retried with back-off");
            r->refusal = reason;
            r->refusedBy = cur_;
        }
        if (nodePost) {
            // Another listed registry may take what this one refuses; with
            // none, no registry is known to hold the node.
            fail(cur_, "refused node " + nodeID_ + ": " + reason, false, false, f.sentAt, now);
            if (registries_.size() <= 1) {
                advert(now);
            }
            return;
        }
        if (post && r != nullptr && known(cur_, f.key).failures == 1) {
            refusedChild(*r, cur_, f.sentAt);
        }
        return;
    }
    // Done.
    if (node_ == NodeState::Held && post && !reg(cur_).beatFailed) {
        // R12: the registry in use takes what is under the node: it holds it
        // (one failing heartbeats lets its store drop it all the same).
        tell(true);
    }
    if (r != nullptr && !r->refusal.empty()) {
        log(false, "registry took " + std::string(post ? "" : "the withdrawal of ") + what);
        r->refusal.clear();
    }
    if (post && r != nullptr) {
        if (!r->recheck && before.held != Held::Yes) {
            // Children refused while it was missing may be taken now.
            for (auto& [key, child] : resources_) {
                if (std::find(child.parents.begin(), child.parents.end(), r->id) != child.parents.end()) {
                    Known& ck = known(cur_, key);
                    if (ck.refusedVersion != 0) {
                        ck.refusedVersion = 0;
                        ck.retryAt = Ms{0};
                        ck.streak = std::min(ck.streak, kStreakKept);
                    }
                }
            }
        }
        r->recheck = false;
    }
    if (nodePost) {
        if (a.status == 201) {
            tookAsNew(f, before);
        }
        if (node_ != NodeState::Held) {
            holds(cur_, f.sentAt, now);
        }
    }
}

// ------------------------------------------------------------------ the node's wishes

void RegistrationMachine::applySnapshot(const std::vector<RegistryOp>& ops, std::uint64_t stamp)
{
    std::unordered_map<std::string, std::size_t> place;
    std::vector<std::string> renewed;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const RegistryOp& op = ops[i];
        if (op.kind != RegistryOp::Kind::Post) {
            continue;
        }
        const std::string key = keyOf(op.type, op.id);
        place.emplace(key, i);
        auto it = resources_.find(key);
        if (it != resources_.end() && it->second.version > stamp) {
            continue; // changed after the snapshot began: that change is the newer
        }
        if (it == resources_.end()) {
            it = resources_.emplace(key, Resource{}).first;
            it->second.type = op.type;
            it->second.id = op.id;
        }
        Resource& r = it->second;
        if (!r.wanted || r.data != op.data) {
            r.wanted = true;
            r.data = op.data;
            r.parents = parentsOf(r.data);
            r.version = ++versions_;
            renewed.push_back(key);
        }
    }
    // What the node no longer has goes, unless it came back since.
    for (auto& [key, r] : resources_) {
        if (r.wanted && place.count(key) == 0 && r.version <= stamp) {
            r.wanted = false;
            r.version = ++versions_;
            renewed.push_back(key);
        }
    }
    for (const std::string& key : renewed) {
        newState(key);
    }
    // The registration goes in the snapshot's order, withdrawals after it.
    std::vector<std::pair<std::size_t, Resource*>> waiting;
    for (auto& [key, r] : resources_) {
        if (cur_.empty() || !inSyncAt(r, cur_)) {
            const auto at = place.find(key);
            waiting.emplace_back(at == place.end() ? ops.size() : at->second, &r);
        }
    }
    std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->since < b.second->since;
    });
    for (auto& [at, r] : waiting) {
        r->since = ++order_;
    }
    tidy();
}

void RegistrationMachine::newState(const std::string& key)
{
    // R4: the failures and refusals were of the earlier state: this one
    // has not been asked anywhere.
    for (auto& [url, g] : regs_) {
        const auto k = g.known.find(key);
        if (k != g.known.end()) {
            endWait(k->second);
            k->second.refusedVersion = 0;
        }
    }
}

void RegistrationMachine::tidy()
{
    // A withdrawn resource no registry may hold, with nothing of it open,
    // is forgotten.
    for (auto it = resources_.begin(); it != resources_.end();) {
        const Resource& r = it->second;
        bool keep = r.wanted;
        if (!keep) {
            for (const auto& [url, g] : regs_) {
                const auto k = g.known.find(it->first);
                if (k != g.known.end() && (k->second.held != Held::No || k->second.open != 0)) {
                    keep = true;
                    break;
                }
            }
        }
        if (keep) {
            ++it;
            continue;
        }
        for (auto& [url, g] : regs_) {
            g.known.erase(it->first);
        }
        it = resources_.erase(it);
    }
}

// ------------------------------------------------------------------ queries

std::optional<RegistrationMachine::Ms> RegistrationMachine::wakeAt() const
{
    std::optional<Ms> at;
    const auto consider = [&](Ms t) {
        if (!at || t < *at) {
            at = t;
        }
    };
    for (const auto& [id, f] : flights_) {
        consider(f.expired ? f.limit : f.deadline);
    }
    if (stopping_ && !stopDone_ && awaited_ != 0 && !stopDeleteAwaited()) {
        consider(stopAt_ + timing_.stopBudget); // R14: waited for no longer
    }
    if (!started_ || stopping_ || cur_.empty()) {
        return at;
    }
    consider(nextBeat_);
    if (lateHomeBeatAt_ != Ms::max()) {
        consider(lateHomeBeatAt_);
    }
    if (stumbledHomeBeatAt_ != Ms::max()) {
        consider(stumbledHomeBeatAt_);
    }
    if (node_ == NodeState::NotHeld && probeID_ == 0) {
        const Registry* g = findReg(cur_);
        consider(std::max(probeAt_, g != nullptr ? g->restUntil : probeAt_));
    }
    if (resourceWake_ != Ms::max()) {
        consider(resourceWake_);
    }
    if (lateLack_) {
        // R6: a worse one's late 404 is acted on once the node's POST can
        // go there (the end of an open one wakes the machine anyway).
        if (const Ms free = nodePostFreeAt(lateLack_->registry); free != Ms::max()) {
            consider(free);
        }
    }
    return at;
}

std::size_t RegistrationMachine::pendingCount() const
{
    if (cur_.empty()) {
        return 0;
    }
    return static_cast<std::size_t>(std::count_if(resources_.begin(), resources_.end(), [&](const auto& entry) {
        const Resource& r = entry.second;
        if (inSyncAt(r, cur_)) {
            return false;
        }
        const Known* k = findKnown(cur_, entry.first);
        if (k == nullptr) {
            return true;
        }
        const auto open = flights_.find(k->open);
        const bool sending = open != flights_.end() && open->second.version == r.version;
        return !sending && k->refusedVersion != r.version;
    }));
}

std::string RegistrationMachine::describe() const
{
    static const char* const states[] = {"not held", "registering", "held"};
    return std::string("in use ") + (cur_.empty() ? "-" : cur_) + " (" + states[static_cast<int>(node_)] +
           (probeID_ != 0 ? ", probing" : "") + "), home " + (home_.empty() ? "-" : home_) + ", next heartbeat " +
           std::to_string(nextBeat_.count()) + " ms, round " + std::to_string(rounds_) +
           (roundAt_.count() > 0 ? " waiting until " + std::to_string(roundAt_.count()) + " ms" : "");
}

} // namespace nmos::detail
