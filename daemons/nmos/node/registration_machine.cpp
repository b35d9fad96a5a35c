#include "daemons/nmos/node/registration_machine.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace nmos::detail {

namespace {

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

} // namespace

RegistrationMachine::RegistrationMachine(std::string nodeID, RegistrationTiming timing)
    : nodeID_(std::move(nodeID)), timing_(timing)
{
}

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
    held_ = held;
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

void RegistrationMachine::send(Request::Kind kind, const std::string& registry, RegistryOp op, Ms timeout,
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
    flights_.emplace(a.request.id, std::move(flight));
    actions_.push_back(std::move(a));
}

// ------------------------------------------------------------------ events

void RegistrationMachine::start(Ms now)
{
    if (started_) {
        return;
    }
    started_ = true;
    if (!cur_.empty()) {
        restart(At::Fresh, false, now);
    }
    pump(now);
}

void RegistrationMachine::stop(Ms now)
{
    if (stopping_) {
        return;
    }
    stopping_ = true;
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
    // A registry asked whether it holds the node may well hold it.
    if ((at_ == At::Held || at_ == At::Probing) && !cur_.empty()) {
        stopAt_ = cur_;
        for (const auto& [key, r] : resources_) {
            if (r.held != Held::No || r.sending) {
                stopOps_.push_back({RegistryOp::Kind::Delete, r.type, r.id, {}});
            }
        }
        // Children before their parents; the node last.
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
    const auto isListed = [&](const std::string& url) {
        return std::find(listed.begin(), listed.end(), url) != listed.end();
    };
    // A registry that left the list and came back is a new one.
    for (auto it = failed_.begin(); it != failed_.end();) {
        it = isListed(*it) ? std::next(it) : failed_.erase(it);
    }
    for (auto it = quiet_.begin(); it != quiet_.end();) {
        it = isListed(it->first) ? std::next(it) : quiet_.erase(it);
    }
    for (auto it = failedAt_.begin(); it != failedAt_.end();) {
        it = isListed(it->first) ? std::next(it) : failedAt_.erase(it);
    }
    for (auto it = failedByBeat_.begin(); it != failedByBeat_.end();) {
        it = isListed(it->first) ? std::next(it) : failedByBeat_.erase(it);
    }
    if (!home_.empty() && !isListed(home_)) {
        home_.clear();
    }
    registries_ = std::move(listed);
    if (registries_.empty()) {
        rounds_ = 0;
        roundAt_ = Ms{0};
        roundWait_ = false;
        if (!cur_.empty()) {
            log(false, "no registry left; the node runs peer to peer");
            cur_.clear();
            // An advert gone for a moment (its daemon restarted) may come
            // back with the registry still holding the node: it is asked.
            ++generation_;
            at_ = At::None;
            registered_ = false;
            probeID_ = 0;
        }
        tell(false);
        return;
    }
    // A quiet registry is no better than the one in use.
    const auto best = std::find_if(registries_.begin(), registries_.end(), [&](const std::string& url) {
        return failed_.count(url) == 0 && (!quiet(url, now) || url == cur_);
    });
    const auto current = std::find(registries_.begin(), registries_.end(), cur_);
    if (current == registries_.end()) {
        switchTo(best != registries_.end() ? *best : registries_.front(), now);
    } else if (best < current) {
        switchTo(*best, now);
    }
    pump(now);
}

void RegistrationMachine::change(RegistryOp op, Ms now)
{
    if (cur_.empty() || stopping_) {
        return; // a registration that starts later sends the whole snapshot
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
    const bool wasDue = !inSync(r);
    const bool turned = r.wanted != wanted;
    r.wanted = wanted;
    if (wanted) {
        r.parents = parentsOf(op.data);
        r.data = std::move(op.data);
    }
    r.version = ++versions_;
    if (r.refusedVersion != 0 || r.failures > 0) {
        // The refusal, or the failures, were of the earlier state: this one
        // has not been asked, and goes at its turn.
        r.refusedVersion = 0;
        r.failures = 0;
        r.retryAt = Ms{0};
    }
    if (inSync(r)) {
        tidy(key);
        return;
    }
    // An update keeps the place of the state it replaces, so that a device's
    // creation stays ahead of its senders'; a withdrawal, or a creation
    // after one, goes in the order the node made them.
    if (!wasDue || turned) {
        r.since = ++order_;
    }
    pump(now);
}

void RegistrationMachine::snapshot(const std::vector<RegistryOp>& ops, std::uint64_t stamp, Ms now)
{
    if (!snapshotAsked_ || stamp != snapshotToken_ || stopping_) {
        return; // asked for a registration that ended since
    }
    snapshotAsked_ = false;
    needSnapshot_ = false;
    applySnapshot(ops, snapshotVersions_);
    pump(now);
}

void RegistrationMachine::answered(std::uint64_t id, const Answer& answer, Ms now)
{
    // An answer at the moment a wait ended comes after it.
    expireDue(now);
    const auto it = flights_.find(id);
    if (it == flights_.end()) {
        return;
    }
    Flight f = std::move(it->second);
    flights_.erase(it);
    if (f.expired) {
        // Judged at its deadline; late, it still tells whether the registry
        // answers at all.
        if (answer.status > 0) {
            quiet_.erase(f.registry);
        }
        lateAnswer(f, answer, now);
        pump(now);
        return;
    }
    if (answer.status > 0) {
        quiet_.erase(f.registry);
    }
    if (f.stopDelete) {
        const bool done = answer.status == 200 || answer.status == 204 || answer.status == 404 ||
                          (answer.status >= 400 && answer.status < 500);
        resourceFlight_ = 0;
        if (!done) {
            // The registry is gone; its garbage collection removes the rest.
            log(true, "could not delete " + f.key + " from the registry: " + statusText(answer));
            stopOps_.clear();
        }
        pump(now);
        return;
    }
    if (f.side) {
        // A 200 says where the node is held, the rest nothing more than
        // the probe of that registry will say once it is the one in use.
        if (answer.status == 200) {
            lateAnswer(f, answer, now);
        } else if (at_ != At::Held && f.sentAt >= nodeTakenAt_) {
            // While none in use holds the node, a registry that may share
            // its records with the others does not say it holds it: the
            // node is found by its own advert until one does.
            tell(false);
        }
        if (answer.status != 200 && answer.status != 404) {
            // Failed as a probe would have: not asked again in this round.
            failed_.insert(f.registry);
            failedAt_[f.registry] = now;
            failedByBeat_[f.registry] = true;
        }
    } else if (f.kind == Request::Kind::Heartbeat) {
        if (f.probe) {
            onProbe(f, answer, now);
        } else {
            onBeat(f, answer, now);
        }
    } else {
        onResource(f, answer, now);
    }
    pump(now);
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
        expire(due, now);
    }
}

void RegistrationMachine::expire(std::uint64_t id, Ms now)
{
    Flight& f = flights_.at(id);
    if (f.expired) {
        flights_.erase(id); // no answer within its limit either
        return;
    }
    f.expired = true;
    // Left without any answer: the registry is quiet until it answers
    // again, tried after the others meanwhile, on a back-off of its own.
    Quiet& q = quiet_[f.registry];
    ++q.times;
    // One interval, then two: a registry of the cluster that comes back is
    // asked again before the cluster could drop the node.
    q.until = now + timing_.heartbeat * (q.times > 1 ? 2 : 1);
    Answer none;
    none.reached = true;
    none.reason = "no answer within " + std::to_string((f.deadline - f.sentAt).count()) + " ms";
    Flight copy = f;
    if (f.limit <= f.deadline || f.stopDelete) {
        flights_.erase(id);
    }
    if (copy.stopDelete) {
        resourceFlight_ = 0;
        log(true, "could not delete " + copy.key + " from the registry: " + none.reason);
        stopOps_.clear();
        return;
    }
    if (copy.side) {
        return;
    }
    if (copy.kind == Request::Kind::Heartbeat) {
        if (copy.probe) {
            onProbe(copy, none, now);
        } else {
            onBeat(copy, none, now);
        }
    } else {
        onResource(std::move(copy), none, now);
    }
}

// ------------------------------------------------------------------ heartbeats

void RegistrationMachine::lateAnswer(const Flight& f, const Answer& a, Ms now)
{
    // A registry that answered too late (or a side probe) still says
    // whether it holds the node: a heartbeat's 200, or a 201 to the node's POST (not a 200: that
    // may be an earlier life's record). While no registry in use holds the
    // node, that one does: the node stays there, and its store hears the
    // node's heartbeats in time.
    const bool beat = f.kind == Request::Kind::Heartbeat && a.status == 200;
    const bool nodePost = f.kind == Request::Kind::Post && a.status == 201 && f.key == "node/" + nodeID_;
    if (!(beat || nodePost) || stopping_ || at_ == At::Held ||
        std::find(registries_.begin(), registries_.end(), f.registry) == registries_.end()) {
        return;
    }
    log(false,
        "registry " + f.registry + " holds node " + nodeID_ + " (a late answer); registration goes on there");
    cur_ = f.registry;
    restart(At::Probing, false, now);
    holds(f.sentAt, now);
}

bool RegistrationMachine::inFlightTo(const std::string& registry) const
{
    return std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
        const Flight& f = entry.second;
        return f.kind == Request::Kind::Heartbeat && !f.expired && f.registry == registry;
    });
}

std::string RegistrationMachine::beatTarget() const
{
    return at_ == At::Held ? cur_ : home_;
}

void RegistrationMachine::onBeat(const Flight& f, const Answer& a, Ms now)
{
    const bool current = f.registry == cur_ && at_ == At::Held && f.generation == generation_;
    if (a.status == 200) {
        if (current) {
            // Kept for an interval since it took the node: rounds in which
            // every registry failed start again from the shortest wait.
            if (f.sentAt >= heldSince_ + timing_.heartbeat) {
                rounds_ = 0;
            }
            tell(true);
            if (beatFailing_) {
                log(false, "registry answers heartbeats again");
                beatFailing_ = false;
                beatTrouble_.clear();
                answersAgain();
            }
        } else if (f.registry == home_ && at_ == At::Probing && probeID_ == 0 && roundWait_ &&
                   failedByBeat_[home_]) {
            // Every registry failed and the next round waits: the home that
            // failed heartbeats and answers them in time again holds the
            // node, and the wait ends there.
            log(false, "registry " + home_ + " holds node " + nodeID_ + " still; registration goes on there");
            const std::string home = home_;
            cur_ = home;
            restart(At::Probing, false, now);
            holds(f.sentAt, now);
        }
        return;
    }
    if (a.status == 404) {
        if (current && f.sentAt < nodeTakenAt_) {
            return; // the node's POST that went after it was taken
        }
        if (current) {
            log(false, "registry forgot node " + nodeID_ + "; registering again");
            restart(At::Fresh, true, now);
        } else if (at_ != At::Held) {
            // It holds nothing of the node (heartbeats there are over, were
            // it the home), and until the registry in use takes it, the node
            // is found by its own advert.
            if (f.registry == home_) {
                home_.clear();
            }
            tell(false);
        }
        return;
    }
    // No answer in time, a 5xx, a refusal of the heartbeat: repeated, a
    // refusal would be refused again forever, so it is no better.
    const std::string reason = statusText(a);
    if (current && registries_.size() > 1) {
        failed("heartbeat: " + reason, true, now);
        return;
    }
    if (f.registry != beatTarget()) {
        return;
    }
    if (current || at_ != At::Held) {
        // The registry in use, or the home while another is asked and
        // holds nothing yet: no registry is known to hold the node.
        tell(false);
    }
    // The registry may well have heard it: the node stays, and the next
    // heartbeat comes sooner than usual.
    // Half an interval after the last one sent, too: heartbeats that each
    // fail late would otherwise bring the next at once, one after another.
    nextBeat_ = std::min(
        nextBeat_, std::max({now, f.sentAt + timing_.heartbeat / 2, lastBeatAt_ + timing_.heartbeat / 2}));
    if (current) {
        beatFailing_ = true;
        if (reason != beatTrouble_) {
            log(true, "heartbeat failed: " + reason + "; heartbeats go on");
            beatTrouble_ = reason;
        }
    }
}

void RegistrationMachine::onProbe(const Flight& f, const Answer& a, Ms now)
{
    if (f.generation != generation_ || at_ != At::Probing || f.registry != cur_) {
        return;
    }
    probeID_ = 0;
    if (a.status == 200) {
        // The registry (or its cluster) holds the node and what it took
        // before: only what it never confirmed goes.
        log(false, "registry " + cur_ + " holds node " + nodeID_ + " already; heartbeats go on there");
        holds(f.sentAt, now);
        return;
    }
    if (a.status == 404 && f.sentAt < nodeTakenAt_) {
        // Sent before a POST of the node was taken (by a registry that may
        // share this one's records): it says nothing of the node now, and
        // the registry is asked again.
        probeAt_ = now;
        return;
    }
    if (a.status == 404) {
        log(false,
            "registry " + cur_ + " does not hold node " + nodeID_ + " (HTTP 404); registering it there");
        restart(At::Fresh, true, now);
        return;
    }
    // Not a word on the node: the registry may hold it or not, and a
    // refusal would be repeated at every POST.
    const std::string reason = statusText(a);
    if (registries_.size() > 1) {
        failed("heartbeat: " + reason, true, now);
        return;
    }
    tell(false);
    probeAt_ = std::max(now, f.sentAt + timing_.heartbeat / 2);
    if (reason != beatTrouble_) {
        log(true, "heartbeat failed: " + reason + "; heartbeats go on");
        beatTrouble_ = reason;
    }
}

void RegistrationMachine::holds(Ms sentAt, Ms now)
{
    at_ = At::Held;
    everAccepted_ = true;
    heldSince_ = sentAt;
    const bool wasBeating = !home_.empty();
    home_ = cur_;
    // Heartbeats keep the schedule they had (going to this registry from
    // now on); the first ones start from the request it took.
    // The store heard the node last when the request it took went (or
    // later): the next heartbeat goes within an interval of it, whatever
    // became of those to the home meanwhile.
    const Ms due = std::max(now, sentAt + timing_.heartbeat);
    nextBeat_ = wasBeating ? std::min(nextBeat_, due) : due;
    failed_.erase(cur_);
    beatFailing_ = false;
    beatTrouble_.clear();
    // What another registry refused is asked here at once; the registry
    // that refused it keeps its word, and its back-off.
    for (auto& [key, r] : resources_) {
        if (r.refusedVersion != 0 && r.refusedBy != cur_) {
            r.refusedVersion = 0;
            r.refusal.clear();
            r.failures = 0;
            r.retryAt = Ms{0};
        }
    }
    // What waits to be sent afresh goes at once: the registry answers.
    roundAt_ = Ms{0};
    roundWait_ = false;
    answersAgain();
    tell(true);
    (void)now;
}

void RegistrationMachine::answersAgain()
{
    // Refusals keep their back-off: they were answers.
    for (auto& [key, r] : resources_) {
        if (r.failures > 0 && r.refusedVersion == 0) {
            r.failures = 0;
            r.retryAt = Ms{0};
        }
    }
}

// ------------------------------------------------------------------ registries

RegistrationMachine::At RegistrationMachine::freshOrProbe() const
{
    // A node some registry took (or may have taken) in this life asks the
    // next one first whether it holds the node still: registries of one
    // cluster share their records, and registering afresh there would make
    // every resource vanish and come back for every controller.
    return everAccepted_ || nodeMaybeTaken_ ? At::Probing : At::Fresh;
}

bool RegistrationMachine::failedLately(const std::string& registry, Ms now) const
{
    const auto at = failedAt_.find(registry);
    return at != failedAt_.end() && now < at->second + timing_.heartbeat * 2;
}

void RegistrationMachine::sideProbe(const std::string& registry, Ms now)
{
    Flight f;
    f.generation = generation_;
    f.sentAt = now;
    f.side = true;
    send(Request::Kind::Heartbeat, registry, {}, timing_.heartbeat, timing_.heartbeat * 2, f);
}

bool RegistrationMachine::quiet(const std::string& registry, Ms now) const
{
    const auto it = quiet_.find(registry);
    return it != quiet_.end() && it->second.until > now;
}

void RegistrationMachine::switchTo(const std::string& to, Ms now)
{
    if (!cur_.empty() && cur_ != to) {
        log(false, "leaving registry " + cur_ + " for " + to);
    }
    cur_ = to;
    roundAt_ = Ms{0};
    roundWait_ = false;
    if (started_) {
        restart(freshOrProbe(), false, now);
    }
}

void RegistrationMachine::failed(const std::string& during, bool byBeat, Ms now)
{
    failed_.insert(cur_);
    failedAt_[cur_] = now;
    failedByBeat_[cur_] = byBeat;
    // Until the next one answers, no registry is known to hold the node:
    // a registry that fails may have dropped it, and the node cannot tell.
    tell(false);
    // A failure long past (two intervals: time enough for its store to drop
    // the node) does not keep a registry from being asked again.
    const auto next = std::find_if(registries_.begin(), registries_.end(), [&](const std::string& url) {
        const auto at = failedAt_.find(url);
        const bool recent =
            failed_.count(url) > 0 && at != failedAt_.end() && now < at->second + timing_.heartbeat * 2;
        return url != cur_ && !recent && !quiet(url, now);
    });
    if (next != registries_.end()) {
        log(true, "registry " + cur_ + " failed (" + during + "); trying the next one");
        const std::string left = cur_;
        switchTo(*next, now);
        if (at_ == At::Probing && quiet(left, now)) {
            // The registry left answered nothing in time: every other one is
            // asked at once as well, each on a connection of its own, so
            // that should the next one not answer either, a registry of the
            // cluster that does hears from the node in time.
            for (const std::string& url : registries_) {
                if (url == cur_ || url == left || failedLately(url, now) || inFlightTo(url)) {
                    continue;
                }
                sideProbe(url, now);
            }
        }
        return;
    }
    // Every one failed: round again from the best that is not quiet (or the
    // quiet one due first), a little later each time.
    failed_.clear();
    ++rounds_;
    const Ms wait = backoffFor(rounds_, timing_.backoffMax);
    log(true, "registry " + cur_ + " failed (" + during +
                  "), as did every other; trying them again from the best in " +
                  std::to_string(wait.count()) + " ms");
    tell(false);
    auto first = std::find_if(registries_.begin(), registries_.end(),
                              [&](const std::string& url) { return !quiet(url, now); });
    if (first == registries_.end()) {
        first = std::min_element(
            registries_.begin(), registries_.end(),
            [&](const std::string& a, const std::string& b) { return quiet_[a].until < quiet_[b].until; });
    }
    switchTo(*first, now);
    roundAt_ = now + wait;
    roundWait_ = true;
    probeAt_ = roundAt_;
    // A registry that left one request unanswered may only be late: it is
    // asked at once on a connection of its own (a late 200 says it holds
    // the node), and after a second silence only on its back-off.
    for (const std::string& url : registries_) {
        const auto q = quiet_.find(url);
        if (url != cur_ && q != quiet_.end() && q->second.times == 1 && q->second.until > now &&
            !inFlightTo(url)) {
            Flight f;
            f.generation = generation_;
            f.sentAt = now;
            f.side = true;
            send(Request::Kind::Heartbeat, url, {}, timing_.heartbeat, timing_.heartbeat * 2, f);
        }
    }
    // The round's probe waits out the whole back-off while the node's home
    // answers its heartbeats (it failed what else was sent there): those
    // keep the node. Otherwise it goes with the next heartbeat at the latest.
    const auto by = failedByBeat_.find(home_);
    homeAnswers_ = !home_.empty() && !quiet(home_, now) && by != failedByBeat_.end() && !by->second;
}

void RegistrationMachine::restart(At at, bool answered, Ms now)
{
    ++generation_;
    at_ = at;
    registered_ = false;
    needSnapshot_ = true;
    snapshotAsked_ = false;
    staleDeleted_ = false;
    // A POST of the node still on its way counts as this registration's:
    // a 200 may be its doing.
    nodePostUnanswered_ = std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
        const Flight& f = entry.second;
        return f.kind == Request::Kind::Post && f.key == "node/" + nodeID_ && f.registry == cur_;
    });
    registryAnswered_ = answered;
    // A resource request on its way belongs to the registration that ends
    // here: the new one does not wait for it.
    if (!stopping_) {
        resourceFlight_ = 0;
    }
    beatFailing_ = false;
    beatTrouble_.clear();
    probeID_ = 0;
    probeAt_ = now;
    for (auto it = resources_.begin(); it != resources_.end();) {
        Resource& r = it->second;
        // What was refused is asked afresh at a registry that registers the
        // node anew, at once; one asked by a probe keeps it until it holds
        // the node (see holds()).
        if (at != At::Probing) {
            r.refusedVersion = 0;
            // The log told once what this registry refuses; it tells it
            // again only of another registry.
            if (r.refusedBy != cur_) {
                r.refusal.clear();
            }
            r.failures = 0;
            r.retryAt = Ms{0};
        }
        if (at == At::Probing) {
            // Until the registry says otherwise it holds what the node's
            // last one confirmed.
            ++it;
            continue;
        }
        // A registry that forgot the node, or another one, holds none of
        // its resources.
        r.held = Held::No;
        r.confirmed = false;
        if (!r.wanted && !r.sending) {
            it = resources_.erase(it);
        } else {
            ++it;
        }
    }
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
    if (cur_.empty()) {
        return;
    }
    if (needSnapshot_ && !snapshotAsked_) {
        snapshotAsked_ = true;
        snapshotVersions_ = versions_; // changes made after this are newer
        Action a;
        a.kind = Action::Kind::Snapshot;
        a.stamp = ++snapshotToken_;
        actions_.push_back(std::move(a));
    }
    const std::string target = beatTarget();
    const bool probeIsBeat = at_ == At::Probing && target == cur_;
    // The probe goes with this heartbeat at the latest.
    const Ms beatDue = nextBeat_;
    if (!target.empty() && !probeIsBeat && now >= nextBeat_) {
        Flight f;
        f.generation = generation_;
        f.sentAt = now;
        send(Request::Kind::Heartbeat, target, {}, timing_.heartbeat, timing_.heartbeat * 2, f);
        nextBeat_ = now + timing_.heartbeat;
        lastBeatAt_ = now;
    }
    if (at_ == At::Probing && probeID_ == 0) {
        // A probe after a round in which every registry failed waits out
        // the round's back-off, but never past the next heartbeat: the
        // cluster may hold the node still, and drops it unless it hears
        // from it.
        Ms due = probeAt_;
        // With no home, nothing else keeps the cluster hearing the node.
        if (target.empty() || probeIsBeat || !(roundWait_ && homeAnswers_)) {
            due = std::min(due, beatDue);
        }
        const auto side = std::find_if(flights_.begin(), flights_.end(), [&](const auto& entry) {
            return entry.second.side && !entry.second.expired && entry.second.registry == cur_;
        });
        if (side != flights_.end()) {
            // Asked already, as a side probe: its answer is the probe's.
            side->second.side = false;
            side->second.probe = true;
            side->second.generation = generation_;
            probeID_ = side->first;
        } else if (now >= due) {
            Flight f;
            f.generation = generation_;
            f.sentAt = now;
            f.probe = true;
            send(Request::Kind::Heartbeat, cur_, {}, timing_.heartbeat, timing_.heartbeat * 2, f);
            probeID_ = nextID_;
            if (probeIsBeat || target.empty()) {
                nextBeat_ = now + timing_.heartbeat;
            }
        }
    }
    // Owed an interval after the last heartbeat on schedule, too: a probe
    // sent sooner (the list changed) does not put the next one off.
    const Ms beatOwed = std::min(nextBeat_, lastBeatAt_ + timing_.heartbeat);
    if ((probeIsBeat || target.empty()) && probeID_ != 0 && now >= beatOwed) {
        // A heartbeat is due while the probe that stands for it waits for
        // its answer: it goes to the best other registry not asked already,
        // not quiet and not failed lately, on a connection of its own, so
        // that a registry that never answers keeps no store from hearing
        // the node (a 200 there says where the node is held).
        const auto probe = flights_.find(probeID_);
        if (probe != flights_.end() && probe->second.sentAt < now) {
            for (const std::string& url : registries_) {
                if (url == cur_ || failedLately(url, now) || quiet(url, now) || inFlightTo(url)) {
                    continue;
                }
                sideProbe(url, now);
                break;
            }
        }
        nextBeat_ = now + timing_.heartbeat;
        lastBeatAt_ = now;
    }
    pumpResources(now);
}

void RegistrationMachine::pumpResources(Ms now)
{
    resourceWake_ = Ms::max();
    if ((at_ != At::Fresh && at_ != At::Held) || needSnapshot_ || resourceFlight_ != 0) {
        return;
    }
    Resource* next = pick(now, &resourceWake_);
    if (next == nullptr) {
        if (at_ == At::Held && !registered_) {
            registered_ = true;
            log(false, "registered node " + nodeID_ + " with " + cur_);
        }
        return;
    }
    const bool post = next->wanted;
    const bool nodePost = isNode(*next) && post;
    if (nodePost && registryAnswered_ && !held_) {
        // The node registers at a registry that is there: it leaves peer to
        // peer first, so that a controller the registry tells of it finds
        // no advert of it still out.
        tell(true);
    }
    RegistryOp op{post ? RegistryOp::Kind::Post : RegistryOp::Kind::Delete, next->type, next->id,
                  post ? next->data : nlohmann::json()};
    // The node's POST ends within an interval, so that it goes again in
    // time should it fail.
    const Ms timeout =
        isNode(*next) ? std::min(timing_.requestTimeout, timing_.heartbeat) : timing_.requestTimeout;
    next->sending = true;
    next->sendingVersion = next->version;
    Flight f;
    f.key = keyOf(next->type, next->id);
    f.version = next->version;
    f.generation = generation_;
    f.sentAt = now;
    // Every fresh registration of the node expects a 201; see the rule.
    f.stale = nodePost && at_ == At::Fresh && !staleDeleted_ && !nodePostUnanswered_;
    // The node's POST is heard out past its time-out: a late 201 says where
    // the node is held.
    const Ms limit = nodePost ? std::max(timeout, timing_.heartbeat * 2) : timeout;
    send(post ? Request::Kind::Post : Request::Kind::Delete, cur_, std::move(op), timeout, limit, f);
    resourceFlight_ = nextID_;
}

void RegistrationMachine::pumpStop(Ms now)
{
    (void)now;
    if (stopDone_ || resourceFlight_ != 0) {
        return; // the request on its way ends first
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
    send(Request::Kind::Delete, stopAt_, std::move(op), timing_.requestTimeout, timing_.requestTimeout, f);
    resourceFlight_ = nextID_;
}

// ------------------------------------------------------------------ resources

void RegistrationMachine::onResource(Flight f, Answer a, Ms now)
{
    if (resourceFlight_ == f.id) {
        resourceFlight_ = 0;
    }
    const auto it = resources_.find(f.key);
    if (it == resources_.end()) {
        return;
    }
    Resource& r = it->second;
    r.sending = false;
    const bool post = f.kind == Request::Kind::Post;
    const bool nodePost = post && isNode(r);
    Outcome outcome = Outcome::Failed;
    if (a.status > 0) {
        const bool done = post ? (a.status == 200 || a.status == 201)
                               : (a.status == 200 || a.status == 204 || a.status == 404);
        outcome =
            done ? Outcome::Done : (a.status >= 400 && a.status < 500 ? Outcome::Refused : Outcome::Failed);
    }
    const std::string reason = statusText(a);
    if (f.generation != generation_) {
        if (nodePost && outcome != Outcome::Refused) {
            // An earlier registration's POST of the node, carried out (or
            // maybe), here or at a registry that may share this one's
            // records: a record of the node there is this life's.
            nodePostUnanswered_ = true;
            nodeMaybeTaken_ = true;
        }
        tidy(f.key);
        return; // a registration that began meanwhile sends its own
    }
    if (nodePost && outcome == Outcome::Failed && a.reached) {
        nodeMaybeTaken_ = true;
        nodePostUnanswered_ = true;
    }
    // The DELETE after a fresh POST of the node was answered 200.
    const bool staleDelete = !post && f.stale;
    if (nodePost && f.stale && outcome == Outcome::Done && a.status == 200) {
        // The registry held the node from before, with whatever children it
        // had then: it deletes itself there (they go with it).
        r.sending = true;
        Flight d;
        d.key = f.key;
        d.version = f.version;
        d.generation = generation_;
        d.sentAt = now;
        d.stale = true;
        send(Request::Kind::Delete, cur_, {RegistryOp::Kind::Delete, r.type, r.id, {}},
             timing_.requestTimeout, timing_.requestTimeout, d);
        resourceFlight_ = nextID_;
        return;
    }
    if (outcome == Outcome::Failed && registries_.size() > 1) {
        if ((nodePost || staleDelete) && held_) {
            // No registry holds the node now: its advert is back at once.
            tell(false);
            registryAnswered_ = false;
        }
        if (post || staleDelete) {
            r.held = r.held == Held::Yes || post ? Held::Maybe : r.held;
        }
        failed((post ? "registration of " : "withdrawal of ") + r.type + " " + r.id + ": " + reason, false,
               now);
        tidy(f.key);
        return;
    }
    if (staleDelete) {
        if (outcome == Outcome::Done) {
            staleDeleted_ = true;
            log(false, "registry held node " + nodeID_ +
                           " from an earlier life; deleted it there to register afresh");
            r.held = Held::No;
            r.confirmed = false;
            r.retryAt = Ms{0};
            tidy(f.key);
            return;
        }
        if (outcome == Outcome::Refused) {
            // The registry keeps the node as it holds it: so be it.
            staleDeleted_ = true;
            outcome = Outcome::Done;
        }
        settle(r, RegistryOp::Kind::Post, f.version, outcome, reason, f.sentAt, now, 0);
        if (outcome == Outcome::Failed) {
            tell(false);
            registryAnswered_ = false;
        }
        tidy(f.key);
        return;
    }
    const bool nodeRefused = nodePost && outcome == Outcome::Refused && at_ != At::Held;
    settle(r, post ? RegistryOp::Kind::Post : RegistryOp::Kind::Delete, f.version, outcome, reason, f.sentAt,
           now, a.status);
    // Its turn is over: a state still to send waits behind every other.
    if (!inSync(r)) {
        r.since = ++order_;
    }
    if ((nodePost && outcome == Outcome::Failed) || nodeRefused) {
        // No registry holds the node now: it is found by its own advert
        // meanwhile, until a registry takes it.
        tell(false);
        registryAnswered_ = false;
    }
    if (nodeRefused && registries_.size() > 1) {
        // Another listed registry may take what this one refuses.
        failed("refused node " + nodeID_ + ": " + reason, false, now);
    }
    tidy(f.key);
}

void RegistrationMachine::settle(Resource& r, RegistryOp::Kind kind, std::uint64_t version, Outcome outcome,
                                 const std::string& reason, Ms sentAt, Ms now, long status)
{
    const bool post = kind == RegistryOp::Kind::Post;
    const std::string what = r.type + " " + r.id;
    switch (outcome) {
    case Outcome::Done:
        r.failures = 0;
        r.retryAt = Ms{0};
        r.refusedVersion = 0;
        if (!r.refusal.empty()) {
            log(false, "registry took " + std::string(post ? "" : "the withdrawal of ") + what);
            r.refusal.clear();
        }
        if (!post) {
            r.held = Held::No;
            r.confirmed = false;
            break;
        }
        if (r.held != Held::Yes && !r.recheck) {
            // Children refused while it was missing may be taken now (their
            // count of refusals stays: a child refused for a reason of its
            // own does not bring its parent back again).
            for (auto& [key, child] : resources_) {
                if (child.refusedVersion != 0 &&
                    std::find(child.parents.begin(), child.parents.end(), r.id) != child.parents.end()) {
                    child.refusedVersion = 0;
                    child.retryAt = Ms{0};
                }
            }
        }
        if (isNode(r) && at_ == At::Held && status == 201) {
            // Created, not updated: the registry had lost the node, and with
            // it everything under it, which goes again.
            log(false, "registry took node " + nodeID_ + " as new; registering everything under it again");
            for (auto& [key, other] : resources_) {
                if (!isNode(other)) {
                    other.held = other.sending ? Held::Maybe : Held::No;
                    other.confirmed = false;
                    other.refusedVersion = 0;
                    other.retryAt = Ms{0};
                    other.since = ++order_;
                }
            }
        }
        if (isNode(r)) {
            nodeTakenAt_ = std::max(nodeTakenAt_, sentAt);
        }
        r.held = Held::Yes;
        r.heldVersion = version;
        r.confirmed = true;
        r.recheck = false;
        if (isNode(r) && at_ != At::Held) {
            holds(sentAt, now);
        }
        break;
    case Outcome::Refused: {
        // The registry's word on this state for now: a conflict resolves, a
        // registry restarts, so it is asked again, ever less often.
        r.refusedVersion = version;
        r.refusedBy = cur_;
        ++r.failures;
        r.retryAt = now + backoffFor(r.failures, timing_.refusalBackoffMax);
        if (post && r.failures == 1) {
            // A registry refuses a child whose parent it lacks: one that lost
            // the parent unseen (dropped the node while a late POST of it
            // brought the node back alone) gets the parent once more.
            for (const std::string& parent : r.parents) {
                for (auto& [key, p] : resources_) {
                    if (p.id == parent && p.wanted && p.held == Held::Yes && !p.sending) {
                        // The child goes again on its own back-off.
                        p.held = Held::Maybe;
                        p.confirmed = false;
                        p.recheck = true;
                        p.since = ++order_;
                    }
                }
            }
        }
        if (reason != r.refusal) {
            log(true, "registry refused " + std::string(post ? "" : "the withdrawal of ") + what + " with " +
                          reason + "; retried with back-off");
            r.refusal = reason;
        }
        break;
    }
    case Outcome::Failed: {
        // A request without an answer may have been carried out.
        if (r.held == Held::Yes || post) {
            r.held = Held::Maybe;
        }
        if (!post) {
            r.confirmed = false;
        }
        r.refusedVersion = 0;
        ++r.failures;
        Ms retryAt = now + backoffFor(r.failures, timing_.backoffMax);
        if (post && isNode(r)) {
            // A registry that took it unanswered expects a sign within its
            // expiry: the node's POST is one.
            retryAt = std::min(retryAt, sentAt + timing_.heartbeat);
        }
        r.retryAt = retryAt;
        log(true, std::string(post ? "registration of " : "withdrawal of ") + what + " failed: " + reason +
                      "; again in " + std::to_string(std::max<long long>(0, (retryAt - now).count())) +
                      " ms");
        break;
    }
    }
}

RegistrationMachine::Resource* RegistrationMachine::pick(Ms now, Ms* wakeAt)
{
    std::unordered_set<std::string> unconfirmed;
    std::unordered_set<std::string> namedByWithdrawn;
    std::vector<Resource*> waiting;
    for (auto& [key, r] : resources_) {
        if (inSync(r)) {
            continue;
        }
        if (r.wanted && !r.confirmed) {
            unconfirmed.insert(r.id);
        }
        if (r.sending) {
            continue;
        }
        if (!r.wanted) {
            namedByWithdrawn.insert(r.parents.begin(), r.parents.end());
        }
        waiting.push_back(&r);
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const Resource* a, const Resource* b) { return a->since < b->since; });
    for (Resource* r : waiting) {
        // Nothing of the node goes before the node itself is accepted.
        if (at_ != At::Held && !isNode(*r)) {
            continue;
        }
        // Every registry failed a moment ago: what is sent afresh waits out
        // the round's back-off (heartbeats do not).
        if (roundAt_ > now) {
            *wakeAt = std::min(*wakeAt, roundAt_);
            continue;
        }
        if (r->retryAt > now) {
            *wakeAt = std::min(*wakeAt, r->retryAt);
            continue;
        }
        if (r->wanted) {
            const bool parentMissing =
                std::any_of(r->parents.begin(), r->parents.end(),
                            [&](const std::string& p) { return p != r->id && unconfirmed.count(p) > 0; });
            if (parentMissing) {
                continue;
            }
        } else if (namedByWithdrawn.count(r->id) > 0) {
            continue; // its children go first
        }
        return r;
    }
    return nullptr;
}

void RegistrationMachine::applySnapshot(const std::vector<RegistryOp>& ops, std::uint64_t stamp)
{
    std::unordered_map<std::string, std::size_t> place;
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
        }
    }
    // What the node no longer has goes, unless it came back since.
    for (auto& [key, r] : resources_) {
        if (r.wanted && place.count(key) == 0 && r.version <= stamp) {
            r.wanted = false;
            r.version = ++versions_;
        }
    }
    // The registration goes in the snapshot's order, withdrawals after it.
    std::vector<std::pair<std::size_t, Resource*>> waiting;
    for (auto& [key, r] : resources_) {
        if (!inSync(r)) {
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
    for (auto it = resources_.begin(); it != resources_.end();) {
        if (!it->second.wanted && it->second.held == Held::No && !it->second.sending) {
            it = resources_.erase(it);
        } else {
            ++it;
        }
    }
}

void RegistrationMachine::tidy(const std::string& key)
{
    const auto it = resources_.find(key);
    if (it != resources_.end() && !it->second.wanted && it->second.held == Held::No && !it->second.sending) {
        resources_.erase(it);
    }
}

bool RegistrationMachine::isNode(const Resource& r) const
{
    return r.type == "node" && r.id == nodeID_;
}

bool RegistrationMachine::inSync(const Resource& r)
{
    return r.wanted ? r.held == Held::Yes && r.heldVersion == r.version : r.held == Held::No;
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
    if (!started_ || stopping_ || cur_.empty()) {
        return at;
    }
    const std::string target = beatTarget();
    // As pump() decides: while the registry in use is asked by a probe, the
    // probe is its heartbeat.
    const bool probeIsBeat = at_ == At::Probing && target == cur_;
    if (!target.empty() && !probeIsBeat) {
        consider(nextBeat_);
    }
    if ((probeIsBeat || target.empty()) && at_ == At::Probing && probeID_ != 0) {
        consider(std::min(nextBeat_, lastBeatAt_ + timing_.heartbeat));
    }
    if (at_ == At::Probing && probeID_ == 0) {
        consider(!target.empty() && !probeIsBeat && roundWait_ && homeAnswers_
                     ? probeAt_
                     : std::min(probeAt_, nextBeat_));
    }
    if (resourceWake_ != Ms::max()) {
        consider(resourceWake_);
    }
    return at;
}

std::size_t RegistrationMachine::pendingCount() const
{
    return static_cast<std::size_t>(
        std::count_if(resources_.begin(), resources_.end(), [](const auto& entry) {
            const Resource& r = entry.second;
            return !inSync(r) && !(r.sending && r.sendingVersion == r.version) &&
                   r.refusedVersion != r.version;
        }));
}

std::string RegistrationMachine::describe() const
{
    static const char* const at[] = {"none", "fresh", "probing", "held"};
    return std::string("in use ") + (cur_.empty() ? "-" : cur_) + " (" + at[static_cast<int>(at_)] +
           "), home " + (home_.empty() ? "-" : home_) + ", next heartbeat " +
           std::to_string(nextBeat_.count()) + " ms, round " + std::to_string(rounds_) +
           (roundWait_ ? " waiting until " + std::to_string(roundAt_.count()) + " ms" : "");
}

} // namespace nmos::detail
