#pragma once
// What the registration of one node with IS-04 v1.3 Registration APIs
// decides, apart from doing it: which registry, what goes there and when,
// what an answer or a time-out means, and when the node's own advert comes
// and goes. It does no I/O and reads no clock: every event comes in with
// its time (an answer, a time-out found by advance(), a resource changed or
// withdrawn, the list of registries changed, start, stop), and what it
// decides comes out as actions in order (a request to send, the advert to
// withdraw or restore, a snapshot to take) and the time it next wants
// advance(). RegistrationClient runs it against libcurl and threads; the
// tests run it in virtual time.
//
// States. Each listed registry is not tried, probing (asked by a heartbeat
// whether it holds the node), in use, or failed (and then quiet for a
// while when it left a request unanswered). One registry at most is probing
// or in use: the current one. Towards it the node is not held, registering
// (its POST to go or on its way), or held. Per resource and per registry
// the machine keeps what that registry confirmed (`Known`): held, not held
// or maybe held, at which state, the request open there, its back-off.
//
// The rules, numbered; each is applied in the function that names it
// (search for "R<n>"):
//
// R1 What goes. The node wants a state of each resource (its latest data,
//    or withdrawn); whatever differs from what the current registry
//    confirmed goes there, one awaited request at a time, the resource that
//    waited longest first. A child's POST waits until that registry
//    confirmed its parents, and while a DELETE of one is open at any
//    registry (carried out late at a store they share, it would take the
//    child with it); a parent's DELETE waits for its children's.
//    Nothing but the node goes while the node is registering.
// R2 One request of a resource open at a time. A newer state of a
//    resource waits while a request of it is open at any registry (they
//    may share a store), one the node stopped waiting for included while
//    its transfer is open (a registry that queues carries a request out
//    when it answers it: a DELETE sent before a newer POST must not be
//    carried out after it). The node's own POSTs, which delete nothing,
//    wait only for one open at the same registry (and for the deletion of
//    an earlier life's record at one left, R10): a registration afresh
//    elsewhere does not wait out one that hangs; nor, back there from
//    another registry, for one the node stopped waiting for before it
//    left, of the state that would go now (carried out late, it writes
//    what the new one does).
// R3 Answers of resource requests. A 2xx is that registry's confirmation,
//    also when it comes after the node stopped waiting (a late answer); a
//    request sent before the registry's record of the node was found gone
//    confirms only "maybe". No answer, a 5xx or a connection closed after
//    sending leaves the resource maybe held there; a connection refused
//    leaves what was known. A 4xx to a POST is that registry's refusal.
// R4 Back-off. A resource that failed at a registry (5xx, no answer) is
//    retried there after a doubling wait; one refused (4xx) after a longer
//    one. That is a deliberate departure from IS-04 ("The same request MUST
//    NOT be re-attempted without corrective action being taken first"): a
//    registry's passing refusal must not leave a sender off it for good.
//    A failure after refusals is a failure: what ends a failure's wait
//    ends it (its count goes on). A heartbeat answered 200 in time by the
//    registry in use, sent after a failure there, ends that failure's wait
//    where it would outlast the next heartbeat (not its count), or, where
//    that failure's transfer was still open then, once it ends. A
//    new state of the resource, or a 2xx of it there, ends its back-off
//    (not a 2xx to a request that went before the refusal it is in); so
//    does that registry found to have lost the node (R10) or to hold it in
//    a store filled afresh (R8), after a failure but not a refusal; a
//    refusal ends where the node comes to a registry from one that took
//    the refused resource since (the node's own POST waits out the first
//    wait all the same), or, of a resource under the node, where another
//    registry takes it, in a request sent after that refusal, while the
//    node is held at the one that refused it (the two may share a store); a
//    registration afresh there does not end a refusal of the node, nor
//    the wait of the node's own POST failing there again at once (a 5xx,
//    a connection refused or cut) though the registry answered since its
//    failure before: another 404 tells only what that failure left. A
//    back-off ended early lets the resource go at once but does not start
//    its count afresh: failing again there, it waits the third wait, not
//    the first (each end would otherwise start a burst of quick retries);
//    so does a failure after a refusal, or the reverse (one kind of
//    trouble neither shortens nor much lengthens the other's wait), and a
//    refusal followed by a failure there is a failure's back-off, ended
//    as one. The count starts afresh once the resource went an interval
//    past the end of its latest wait (or of a failed request's transfer,
//    or its latest 2xx there) without failing there: a 2xx come after
//    that does not bring the old count back. It starts afresh too at a
//    failure at once (a 5xx, a connection cut) where that registry took
//    the resource a first wait or more after its failure there before (not
//    an earlier life's record answering), or where that failure was the
//    registry's as a whole (unanswered in its wait, or not reached), not
//    a refusal, and the registry answered a heartbeat sent since: a new
//    trouble, not the old one's next step.
//    When every listed registry failed with a 5xx or without being reached
//    (IS-04: "a 5xx error ... when interacting with all discoverable
//    Registration APIs"), or by refusing a heartbeat (not re-attempted
//    without corrective action), what is sent afresh waits a doubling
//    round wait, ended by an answer other than a 5xx to a registration
//    request, by a
//    registry answering for the node (a 200), or by a heartbeat's 404 from
//    one whose last registration request was not answered 5xx (the
//    attempts IS-04 backs off are the registration's) or that failed as a
//    whole since (a heartbeat's 5xx or one left unanswered in its wait, a
//    connection refused or cut, a request never answered: back, its 404
//    is a working registry's word),
//    each to a request sent since that wait began, or to a heartbeat
//    answered in time that went once that registry's own failure in the
//    round was known (a late answer to an
//    earlier one tells of the registry before it failed: where it says the
//    node is held, what lies under the node goes, and the heartbeat waits
//    for the round, no later than two intervals after that request went,
//    nor than an interval after the latest heartbeat to that registry).
// R5 Heartbeats. One an interval, whatever else happens, on a connection
//    of its own, waiting for its answer up to an interval: to the current
//    registry while it holds the node or the node registers there (and
//    then, while the new one has not taken the node, to the registry that
//    last held it, the home, as well, aside, unless that one failed, is
//    quiet or left the list); while it is probed, to the home unless that
//    one failed; else the probe stands for it, and a heartbeat owed while
//    the probe waits goes to the best other registry not failed, as a side
//    probe. A home that failed by leaving its latest heartbeat, and only
//    that one, unanswered may only be late, carrying out what it gets: it
//    has its heartbeat besides, an interval after its last whatever moves
//    the node's own, as long as that failure counts; and so has
//    a registry the node left holding it for another that answered for it
//    (R8, R9), or that heard the node later than a better one taken on its
//    word when the list changed, until that one answered in time a
//    heartbeat sent since. Where the node went on from there to a registry
//    that has not taken it, such a one (not listed again since: a new
//    registry), whose store heard the node within `expiry` and later than
//    the one the node is at was last found to hold it (a heartbeat's 200,
//    the node's creating 201), has a heartbeat of its own each interval
//    that only keeps the node in its store: its 200 neither moves the node
//    nor tells where it is held; any other answer, or none in its wait,
//    ends it.
//    One open to a registry stands for its heartbeat. After every POST of the node
//    the next heartbeat goes within an interval (a store kept alive by
//    heartbeats alone). With one registry, a failed heartbeat brings the
//    next half an interval later.
// R6 Forgotten. Only a 404 to a heartbeat says a registry does not hold the
//    node; at the current registry holding it, the node registers afresh
//    there. It says nothing while a POST registering the node is open
//    anywhere (it may yet be carried out, at a store the registries may
//    share), but from a registry where none is open, to its probe or, a
//    better one, asked aside (the node registers afresh there, a 200 to
//    its POST taken as the open one's doing), nor when sent before the
//    answer taking a POST of the node came
//    (the POST was carried out at some moment until then, perhaps after the
//    heartbeat; one the node sent once that answer had come, in the same
//    moment, went after it); the registry is asked again as soon as no
//    such POST is open (one asked aside, where it is better than the
//    current one: at once where that POST was answered before the 404
//    came, and so too a probed one left for the home that holds the
//    node, and the registry in use, holding the node, whose 404, in time
//    or late, may be older than the node's POST there). A late 404
//    counts too where no registry holds the node, unless sent before a
//    request that registry answered as holding the node while a POST of
//    the node that may have created it (any answer but a 200, or none
//    yet) was carried out, or may be, after that heartbeat went: a
//    store has the node back only by its POST, so without one the 404 is
//    newer than any answer holding it; from a registry worse than the
//    current one, only where that one is not being asked: it failed, is
//    quiet, or its latest word is a failure and nothing is on its way to
//    it (the round only waits to ask it), and then once the node's POST
//    can go to the worse one (not held by the rounds' wait, that
//    registry's own wait, or its refusal or failure of the node there):
//    till then the current one stays, the node held nowhere, and the
//    404 is left where the round asks that one again first; and
//    a 200 to a heartbeat sent before one it answered 404 is the older
//    word, and says nothing. A late 404 from the registry in use, sent
//    before the node's latest POST there and after anything it confirmed,
//    says its store had dropped what lay under the node (that POST may
//    have put back the node alone): what it confirmed becomes "maybe";
//    from the only registry listed (where a heartbeat unanswered in time
//    moves the node nowhere), sent after that POST and after anything it
//    confirmed, with no POST of the node anywhere since that may have
//    created it, it says the store lost the node: the node registers
//    afresh there, as on a 404 in time.
// R7 Failover. With more than one registry listed, the current one fails
//    on a 5xx, a connection refused or closed (to any request), no answer
//    to a heartbeat in time (but where it answered in time a heartbeat or
//    the node's creating POST sent after that one: its store heard the
//    node since, the one left was lost or is late, and the registry works)
//    or to another request by the end of its
//    transfer (a late registry answers yet, and the next resources go
//    meanwhile), a heartbeat answered but 200 or 404, or a refusal of the
//    node; the node moves to the best listed registry that has not failed
//    (nor refused a heartbeat within the last interval: it would refuse
//    again, nor one waiting after failing at once, below); but a
//    resource request answered 5xx or cut off at once by the registry in
//    use holding the node, whose heartbeat (or the node's
//    creating POST) it answered in time within two intervals, fails it
//    only after two such in a row, each within an interval of the next,
//    with no resource taken there since: a registry that works stumbled,
//    the resource is retried there after its back-off (IS-04 advises
//    moving on such a failure; a third moves the node), and a heartbeat
//    goes there at once, unless one went within two seconds, whose
//    failure moves the node at once. For the advert (R12) it failed all
//    the same. Left on such a failure at once (the third, or a
//    heartbeat's) for a next registry, that home is asked again aside a
//    first back-off later, until another registry has taken the node: its
//    200 takes the node back (R9) rather than the change waiting out the
//    next one's probe; any other answer, or none in its wait, tells
//    nothing and counts for nothing. So is a home whose heartbeat aside
//    fails so while the node is held nowhere; each once until it answers
//    a heartbeat in time again. Left with every one failed, the round asks
//    it in its turn, and where the round came back to it, its probe goes
//    then rather than with the next heartbeat.
//    A node that some registry took (or may have taken) asks there first
//    with a heartbeat, the probe; one never taken registers afresh. When
//    the registry left answered nothing, or no listed one answered in time
//    a heartbeat sent within the last interval (the store may not have
//    heard the node since), or the one holding the node left the list,
//    every other listed one is probed at once too (one that failed as
//    well, quiet or not, where no heartbeat went to it for an interval;
//    and so where every one failed), so that one of
//    the cluster that answers hears from the node before the cluster
//    drops it. When every listed one failed, the round starts again from
//    the best that is not quiet (a quiet one is no next registry: it waits
//    for the round, against the one left, and is asked aside where no
//    heartbeat went to it for an interval). A better registry listed (or a
//    new order) that has not failed is taken at once, unless the current
//    one holds the node and has not failed:
//    then the better one is asked aside (with the list's change, and once
//    an interval beside the heartbeat) and taken once it answers in time
//    (a 200 holds the node there, a 404 registers it there at once: that
//    404 is its probe's answer; a 201 in time to the node's POST there,
//    come while a worse one's 200 held the node, takes it too).
//    With more than one listed, a registry that failed at once (a 5xx, a
//    connection refused or closed) a third time in a row, each within an
//    interval of the one before, waits its own doubling wait (1, 2, 4 s)
//    for being asked: no heartbeat, probe or aside goes to it before that
//    wait ends, and it is neither next nor first of a round meanwhile
//    (each failover would ask it again at once); only its own answer,
//    other than a 5xx, to a request sent since that failure ends the wait
//    and its count, and a new round does not.
// R8 Probe. A 200 says the registry holds the node: it is in use, and
//    holds what it confirmed itself earlier in this life or, if it never
//    confirmed anything, what the registry left held (IS-04: "the Node and
//    its resources are still present in the registry cluster"), "maybe"
//    where a request is still open at the one left or where a POST of the
//    node went there unanswered (that POST may have created the node there
//    alone; of a state other than the one left's, reaching it and left
//    without any answer, it may have left that state: the node alone goes
//    again there, once that POST is over);
//    where what it confirmed itself differs from what the one left holds
//    (or a request is open there), that is "maybe" too: the one left may
//    share its store and have changed it since. A state of the node it
//    only may have taken goes again; knowing no state of the node of its
//    own, it holds the latest some registry took, and a newer one goes
//    there. One that said nothing of the node for
//    `expiry` before that 200 holds it in a store another registry kept or
//    filled afresh: what it confirmed under the node becomes "maybe". A
//    404 registers the node
//    afresh there (but see R6: one that says nothing goes back to the home
//    only while the home's latest word, within two intervals, is a 200;
//    that word, not the probe, is what the home last answered as holding
//    the node, though its next heartbeat is paced from the probe);
//    anything else fails it. A registry that leaves the list and comes
//    back (one restarted empty under the same address) is probed like any
//    other before it is trusted: nothing it confirmed before it left counts
//    (that is "maybe" now, as is what a late answer to a request of before
//    confirms), and no answer to a heartbeat sent before it left counts at
//    all.
// R9 Late answers. A 200 to a heartbeat, a 201 to the node's POST or a 2xx
//    to a POST of a resource under it, from a registry, in time or late,
//    while the current one does not hold the node, says where it is held:
//    the node goes on there (or at the home, where it is better listed,
//    has not failed and answered within the interval a heartbeat 200 that
//    went no earlier: the better of two holding it). Where a better one that is not quiet is still
//    being asked, a heartbeat's 200 within a request's time-out takes the
//    node there all the same, the better one asked aside (R7; a 404 to
//    its probe, where no POST of the node may have been carried out since
//    that probe went, registers the node there), and so is every other
//    listed one better than the holder that has not failed, not even in
//    its latest outcome, is not quiet and has no heartbeat open (one
//    never asked while the best hung must not wait for the rounds of
//    heartbeats); any other answer leaves
//    the better one current while heartbeats go to the one that answered.
//    A late 2xx ends that registry's failure.
// R10 Fresh registration. It expects a 201 to the node's POST. A 200 says
//    the registry holds the node from an earlier life, with whatever
//    children it had: the node deletes itself there and registers afresh,
//    unless a POST of the node went out unanswered in this registration or
//    is still open (that one may have been taken); that DELETE not carried
//    out, the node's POST goes again after its back-off. Come once the
//    node left that registry, while no POST of the node of this life may
//    have been carried out anywhere (one of a cluster would make that
//    record this life's), the 200 has the record deleted there at once all
//    the same, in a short transfer that the node's own POSTs wait out
//    wherever they go. A 201 to a POST
//    of the node, in time or late, says that registry's store created it:
//    nothing under the node is held there, and everything goes again (what
//    it took once that POST went is "maybe": it may have been carried out
//    after the node was created, and is deleted there when withdrawn). A
//    registry that held the node and lost it (R6), or one whose store
//    created it, may share its store with others: what they confirmed
//    becomes "maybe" (and so does what they answer to a request sent
//    before), sent again when they are in use, and the node is not
//    registered until that went. A POST of the node to a registry that
//    answered no heartbeat 200 and no POST of the node 201 for `expiry`
//    (a store hears the node by those alone, not by a child taken) may
//    create it afresh there: what it confirmed under the node becomes
//    "maybe" too. A 201 to a POST of a resource under the node, from a
//    registry that had confirmed it and was held to hold it still (or
//    got it again for a child it refused, R11; an update's answer is a
//    200), says its store lost it, and so the node, since brought back
//    alone: what that registry confirmed under the node before that POST
//    went becomes "maybe" there and where stores may be shared (once per
//    loss: a 201 to one confirmed before the last such 201 tells nothing
//    new). So does a 404 to a DELETE of a resource under the node that
//    registry was held to hold, not by its own confirmation but by the
//    word of the one left when it answered its probe 200 (R8): its store
//    lacks it, a record of the node from another life or brought back
//    alone (once: where it confirmed the resource itself, a store that
//    forgot the node tells the next heartbeat).
//    A POST of the node that reached a registry and was left unanswered
//    to the end of its transfer, while a heartbeat there sent within an
//    interval before it (or since) went unanswered in its wait, may have
//    brought the node back alone to a store that lost it unheard: one
//    resource that registry confirmed before that silence (a device
//    where there is one) goes again, and its 201 tells the rest to go.
// R11 A child refused (a registry refuses one whose parent it lacks) gets
//    its parent sent once more, but where the parent's 2xx came before the
//    child went and no POST of the node may have been carried out since.
// R12 The advert (IS-04: it "SHOULD NOT be advertised when a Registration
//    API is present on the network"). It is up while no registry is
//    listed, and goes up at once when every listed one has failed (to any
//    request, one of a registration the node moved on from included, or
//    to its latest heartbeat, not one older than a heartbeat past its
//    wait with its transfer still open, late, not failed: one that takes
//    resources but not heartbeats
//    lets its store drop the node all the same) or lacks the node (its
//    last word a 404 to a heartbeat sent after the node's last POST there,
//    and nothing taken there since: the registry the node registers at
//    lacks it until the node's POST goes, unless that POST waits only for
//    the node's resources; or may lack it: its late 404 to a heartbeat
//    older than what it answered as holding the node, stale for R6, heard
//    and no request sent since answered as holding the node, nor a POST of
//    the node gone there since or on its way then, nor a newer request
//    answered after that heartbeat's wait ended); a request left
//    unanswered fails for this only
//    once its transfer ended, for a late answer may yet come (a late answer
//    to one that went before it says nothing of it; nor does a late answer
//    but a 2xx to one that went before a request whose failure stands
//    there: it tells of the registry before that failure). It goes once
//    a registry holds the node or takes what lies under it (not one whose
//    latest heartbeat failed): the node's POST taken, or a heartbeat
//    answered 200 that went after it (in time, by any listed registry
//    while the node is held); or as the node's POST goes to a registry
//    whose last word was that it lacks the node, an answer (present on
//    the network: whoever learns of the node there must not find it peer
//    to peer too), for that POST's wait only: unanswered by then, its
//    registry counts as lacking the node again, and a late 201 takes the
//    advert down once more (one never taken must not keep the node neither
//    advertised nor held for the whole of its transfer). Moving from one
//    listed registry to another leaves it as it is.
// R13 Registered: the current registry holds the node, confirmed it, and
//    every resource has been sent there once since it last lost the node
//    (found lost, or another registry's store found to have lost or
//    created it, it is not registered until then). A resource whose latest
//    request there failed or was refused counts as sent, but not where
//    that request went before the loss, or was of a state the node no
//    longer wants.
// R14 Stop. Heartbeats on their way are left. Once the awaited resource
//    request (if any) ended, or at `stopBudget` if it has not, what the
//    current registry may hold is deleted there, children first, until one
//    fails; past `stopBudget` only the node's own DELETE goes (a registry
//    drops everything under a node). Each DELETE waits
//    `stopRequestTimeout`, so the stop ends within the budget and two of
//    those.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nmos::detail {

struct RegistryOp {
    enum class Kind { Post, Delete };
    Kind kind = Kind::Post;
    std::string type; // singular: node, device, source, flow, sender, receiver
    std::string id;
    nlohmann::json data; // for Post
};

struct RegistrationTiming {
    std::chrono::milliseconds heartbeat{5000};
    // Back-off of a request, per resource: the first wait, and the longest
    // after failures (5xx, no answer) and after refusals (4xx). The node's
    // own POST waits no longer than `heartbeat` after a failure.
    std::chrono::milliseconds backoffFirst{1000};
    std::chrono::milliseconds backoffMax{30000};
    std::chrono::milliseconds refusalBackoffMax{60000};
    // Of each request; the node's POST's is no longer than `heartbeat`, and
    // a heartbeat waits for its answer a whole `heartbeat`.
    std::chrono::milliseconds requestTimeout{3000};
    // How long a stop deletes resource by resource; past it only the
    // node's own DELETE goes (a registry drops everything under a node
    // deleted).
    std::chrono::milliseconds stopBudget{4000};
    // How long each DELETE of a stop waits for its answer. A stop ends
    // within stopBudget and two of these (the DELETE on its way at the
    // budget, then the node's).
    std::chrono::milliseconds stopRequestTimeout{3000};
    // A registry's usual expiry: a store not heard from the node this long
    // may have dropped it with everything under it.
    std::chrono::milliseconds expiry{12000};
};

class RegistrationMachine {
public:
    using Ms = std::chrono::milliseconds; // since any fixed moment

    struct Request {
        enum class Kind { Heartbeat, Post, Delete };
        std::uint64_t id = 0;
        Kind kind = Kind::Heartbeat;
        std::string registry; // base URL
        RegistryOp op;        // Post, Delete
        Ms timeout{0};        // the machine's own wait for the answer
        // How long the transfer may run: past `timeout` to learn what a
        // late registry made of it.
        Ms limit{0};
    };
    struct Answer {
        long status = 0;      // 0: none came
        bool reached = false; // without one: the request went out
        std::string reason;   // of a failure, for the log
    };
    struct Action {
        enum class Kind { Send, Tell, Snapshot, Log };
        Kind kind = Kind::Send;
        Request request;         // Send
        bool held = false;       // Tell: a registry holds the node (its advert goes)
        std::uint64_t stamp = 0; // Snapshot: pass back to snapshot()
        bool error = false;      // Log
        std::string text;        // Log
    };

    RegistrationMachine(std::string nodeID, RegistrationTiming timing);

    void start(Ms now);
    void stop(Ms now);
    // Stopped and nothing of the stop left to send.
    bool finished() const { return stopping_ && stopDone_; }
    void setRegistries(std::vector<std::string> ordered, Ms now);
    void change(RegistryOp op, Ms now);
    // The node's resources as asked by a Snapshot action.
    void snapshot(const std::vector<RegistryOp>& ops, std::uint64_t stamp, Ms now);
    void answered(std::uint64_t id, const Answer& answer, Ms now);
    // Time-outs and timers up to `now`.
    void advance(Ms now);
    // When advance() is next wanted; nullopt: only on an event.
    std::optional<Ms> wakeAt() const;
    std::vector<Action> take();

    bool registered() const { return registered_; }
    std::size_t pendingCount() const;
    // In a line, for a test's account of what happened.
    std::string describe() const;

private:
    enum class Held { No, Yes, Maybe };
    enum class RegistryState { NotTried, Probing, InUse, Failed };
    enum class NodeState { NotHeld, Registering, Held };
    enum class Outcome { Done, Refused, Failed };

    // What one registry confirmed of one resource.
    struct Known {
        Held held = Held::No;
        std::uint64_t version = 0; // the state it holds (Yes) or may hold (Maybe)
        std::uint64_t open = 0;    // the request of it open there (R2); 0: none
        unsigned failures = 0;     // R4: since its back-off last ended
        Ms retryAt{0};
        // R4: failures and refusals in a row, counted on past the end of a
        // wait, its last a refusal or not; and when it could last go again
        // (its wait over and its transfer ended).
        unsigned streak = 0;
        bool streakRefused = false;
        Ms freeAt{0};
        Ms failedAt{0};
        bool failedAtOnce = false;        // its latest failure at once, the registry answering since the one before (R4)
        std::uint64_t refusedVersion = 0; // the state it refused
        std::uint64_t refusedEpoch = 0;   // the registry's epoch when the refused request went (R13)
        std::uint64_t refusedID = 0;      // the refused request (R4)
        std::uint64_t failedEpoch = 0;    // the registry's epoch when the failed request went (R13)
        std::uint64_t failedVersion = 0;  // the state that request was of (R13)
        Ms takenAt{-1};                   // when its latest 2xx to a POST there came (R11)
        // When its latest 2xx there of this life came, a first wait or more
        // after its latest failure; whether that failure was the registry's
        // as a whole (unanswered in its wait, or not reached) (R4).
        Ms doneAt{-1};
        bool failedAsWhole = false;
    };
    struct Registry {
        RegistryState state = RegistryState::NotTried;
        Ms failedAt{0};
        bool unreachable = false; // its last failure: a 5xx, or not reached (R4)
        bool failedSilent = false; // its last failure: a request left unanswered in its wait (R5)
        unsigned silences = 0;    // requests in a row left without any answer
        unsigned beatSilences = 0; // heartbeats in a row left without any answer (R5)
        Ms quietUntil{0};
        // R7: failing at once again and again (a 5xx, refused or closed),
        // not asked by any heartbeat before this; `rests` such failures in
        // a row, none answered since.
        Ms restUntil{0};
        unsigned rests = 0;
        Ms restSentAt{-1};         // when the request of the latest went
        Ms restFailedAt{-1000000}; // when the latest came
        Ms beatSentAt{-1};          // when the latest heartbeat went to it (R7)
        bool ownKnowledge = false;  // confirmed something itself in this life (R8)
        std::uint64_t epoch = 0;    // bumped whenever its record of the node was found gone
        bool lacksNode = false;     // its last word on the node a 404, with no POST of it there since (R12)
        // A late 404 that R6 calls stale, heard then: it may lack the node
        // all the same, for the advert only, until a request sent since is
        // answered as holding it (R12).
        bool mayLack = false;
        Ms mayLackHeardAt{-1};
        Ms wordAt{-1};              // when its latest answer was heard
        Ms wordSentAt{-1};          // when the request it answered then went
        bool askAfterPost = false;  // a better one's 404 set aside for a POST of the node on its way (R6)
        Ms nodePostAt{-1};          // when the node's last POST there went
        Ms nodeUnsentAt{-1};        // when the latest POST of the node went that never reached it (R8)
        Ms childLossSeenAt{-1};     // when a 201 to a child it had confirmed last came (R10)
        Ms beatUnheardAt{-1};       // when the latest heartbeat went that it left unanswered in time (R10)
        Ms nodeSilentAt{-1};        // when the latest POST of the node went that it left unanswered (R8)
        Ms heldAt{-1};              // when it last answered a heartbeat 200
        Ms confirmedAt{-1};         // when the latest request went that it answered as holding the node (R10)
        Ms confirmedBefore{-1};     // the same, of the one before (R8)
        Ms keptAt{-1};              // when the latest heartbeat it answered 200, or node's POST 201, went (R10)
        Ms keepAliveAt{-1};         // when the latest heartbeat only keeping the node there went, answered 200 (R5)
        bool lastFailed = false;    // its latest outcome was a failure (R12)
        Ms failedSentAt{-1};        // when the latest request went whose outcome failed it (R12)
        bool beatFailed = false;    // its latest heartbeat failed (R12)
        Ms beatAnsweredAt{-1};      // when it last answered a heartbeat 200 or 404
        Ms beatRefusedAt{-1000000}; // when it last refused a heartbeat (4xx) (R7)
        Ms lackedAt{-1};            // when the latest heartbeat went that it answered 404 (R6)
        bool silentFailure = false; // unanswered in time, its transfer still open (R12)
        bool registrationFailing = false; // its last POST or DELETE answered 5xx, nothing failed since (R4)
        Ms answeredAt{-1};          // when it last answered as a registry that works
        Ms answeredSentAt{-1};      // when the latest request it so answered went (R12)
        Ms heardSentAt{-1};         // when the latest heartbeat or creating POST went that it answered in time (R7)
        Ms strayAt{-1};             // when a resource last failed there at once and the node stayed (R7)
        unsigned strays = 0;        // such failures in a row, none taken since (R7)
        Ms straySentAt{-1};         // when the request of the latest went (R7)
        std::uint64_t leftAfter = 0; // requests up to this ID went before it last left the list (R8)
        bool listed = false;
        std::unordered_map<std::string, Known> known;
    };
    // The node's wish for one resource.
    struct Resource {
        std::string type;
        std::string id;
        bool wanted = false;
        nlohmann::json data;
        std::vector<std::string> parents;
        std::uint64_t version = 0;
        std::uint64_t since = 0;
        bool recheck = false;  // sent again for a refused child (R11)
        std::string refusal;   // as last logged
        std::string refusedBy; // the registry that refused it, as last logged
    };
    struct Flight {
        std::uint64_t id = 0;
        Request::Kind kind = Request::Kind::Heartbeat; // send() sets it
        std::string registry;
        std::string key; // resources
        std::uint64_t version = 0;
        std::uint64_t generation = 0;
        std::uint64_t epoch = 0; // of the registry's knowledge when sent
        Ms sentAt{0};
        Ms deadline{0};
        Ms limit{0};
        bool probe = false;
        bool expired = false;  // its deadline passed: judged failed
        bool stale = false;    // the DELETE of an earlier life's record (R10)
        bool cleanup = false;  // that DELETE at a registry the node had left (R10)
        bool fresh = false;    // the POST of a fresh registration (R10)
        bool creates = false;  // a POST of the node while it registers (R6)
        bool stopDelete = false;
        bool keepAlive = false; // a heartbeat that only keeps the node in a left holder's store (R5)
        bool askAgain = false;  // a heartbeat asking a home left on a stumble whether it holds the node (R7)
    };

    // Events: what a request's answer, or its time-out, brings.
    void outcome(const Flight& f, const Answer& a, Ms now);
    void onHeartbeat(const Flight& f, const Answer& a, Ms now);
    void onProbe(const Flight& f, const Answer& a, Ms now);
    void onResource(const Flight& f, const Answer& a, bool late, Ms now);
    void onStopDelete(const Flight& f, const Answer& a);
    void expireDue(Ms now);

    // The rules.
    void learn(const Flight& f, const Answer& a, bool late, Ms now);          // R3
    void backOff(Known& k, bool refused, bool nodePost, Ms sentAt, Ms now);   // R4
    static bool failureWait(const Known& k);                                  // R4
    void endFailureBackoff(Known& k);                                         // R4
    void endWait(Known& k);                                                   // R4
    void confirmed(Registry& g, Ms sentAt);                                   // R8, R10
    void keptAlive(Registry& g, Ms sentAt);                                   // R10
    void beat(Ms now);                                                        // R5
    bool forgotten(const Flight& f, Ms now);                                  // R6
    void fail(const std::string& registry, const std::string& during, bool unreachable, bool silent,
              Ms sentAt, Ms now);                                            // R7
    void failover(const std::string& during, bool silent, Ms now);           // R7
    bool strayFailure(const Registry& g, const Flight& f, const Answer& a, Ms now) const; // R7
    void leftOnStumble(const Flight& f, const Answer& a, Ms now);                         // R7
    void chooseBest(Ms now);                                                  // R7
    // `answeredSentAt`: when the request went that the registry itself
    // answered as holding the node, where that is not `sentAt` (R9).
    void holds(const std::string& registry, Ms sentAt, Ms now,
               std::optional<Ms> answeredSentAt = std::nullopt);                             // R8, R9
    void heldElsewhere(const std::string& registry, Ms sentAt, Ms now, bool inTime = false); // R9
    void lost(const std::string& registry);                                   // R10
    void sharedStoreLost(const std::string& registry);                        // R10
    void createdAt(const Flight& f);                                          // R10
    void childCreatedAgain(const Flight& f, Ms now);                          // R10
    void askAfterSilentNodePost(const std::string& registry);                 // R10
    void createdSince(const std::string& registry, Ms sentAt);                // R10
    void lateForgotten(const Flight& f, Ms now);                              // R6, R9
    void reaskInUse(const Flight& f, Ms now);                                 // R6
    void tookAsNew(const Flight& f, const Known& before);                     // R10
    Flight earlierRecordDelete(const Flight& post, Ms now) const;             // R10
    void refusedChild(const Resource& r, const std::string& registry, Ms sentAt); // R11
    void advert(Ms now);                                                      // R12
    // `sentAt`: when the request whose outcome fails the registry went.
    void markFailed(Registry& g, bool unreachable, bool silent, Ms sentAt, Ms now);
    void transferEnded(const Flight& f, Ms now);
    void updateRegistered();                                                  // R13
    void pumpStop(Ms now);                                                    // R14

    // Helpers.
    void log(bool error, std::string text);
    std::uint64_t send(Request::Kind kind, const std::string& registry, RegistryOp op, Ms timeout, Ms limit,
                       Flight flight);
    void tell(bool held);
    void pump(Ms now);
    void pumpResources(Ms now);
    void sendResource(Resource& r, Ms now);
    Resource* pick(Ms now, Ms* wakeAt);
    void switchTo(const std::string& registry, Ms now);
    // A better registry's 404: the node registers there at once (R7).
    void registerAtBetter(const std::string& registry, Ms now);
    // The bookkeeping of a move to another registry, whatever brought it.
    void leaveFor(const std::string& to);
    void fresh(Ms now);
    // A heartbeat (`f` marks what for) that takes no turn of `registry`'s.
    void heartbeatAside(const std::string& registry, Flight f, Ms limit, Ms now); // R5, R7
    void sideProbe(const std::string& registry, Ms now);
    void applySnapshot(const std::vector<RegistryOp>& ops, std::uint64_t stamp);
    // A resource changed: its back-offs everywhere were of the state it replaces.
    void newState(const std::string& key);
    void tidy();
    Registry& reg(const std::string& url);
    const Registry* findReg(const std::string& url) const;
    Known& known(const std::string& registry, const std::string& key);
    const Known* findKnown(const std::string& registry, const std::string& key) const;
    bool inSyncAt(const Resource& r, const std::string& registry) const;
    bool isNode(const Resource& r) const;
    bool isNodeKey(const std::string& key) const;
    bool quiet(const std::string& registry, Ms now) const;
    bool resting(const std::string& registry, Ms now) const; // R7
    bool failed(const std::string& registry, Ms now) const;
    bool beatOpenTo(const std::string& registry) const;
    bool nodePostOpen(bool creating = false) const;
    // A POST of the node that may create it there is on its way (R6).
    bool nodePostCreatingAt(const std::string& registry) const;
    // A POST of the node that may have created it there was carried out
    // after `t`, or may yet be (R6).
    bool nodeMayBeCreatedSince(Ms t) const;
    // The node's POST, due at the registry in use, held back by a wait (R12).
    bool nodePostWaits(Ms now) const;
    Ms nodePostFreeAt(const std::string& registry) const; // R6
    bool listed(const std::string& registry) const;
    bool better(const std::string& a, const std::string& b) const;
    // A heartbeat sent to a registry that left the list since (R8).
    bool beatBeforeLeaving(const Flight& f) const;
    bool stopDeleteAwaited() const; // R14
    Ms backoffFor(unsigned failures, Ms most) const;
    std::string beatTarget(Ms now) const;
    bool homeLate(Ms now) const; // R5

    const std::string nodeID_;
    const RegistrationTiming timing_;

    bool started_ = false;
    bool stopping_ = false;
    bool stopDone_ = false;
    Ms stopAt_{0};
    std::string stopRegistry_;
    std::vector<RegistryOp> stopOps_; // the DELETEs of the stop still to send

    std::vector<std::string> registries_; // listed, best first
    std::map<std::string, Registry> regs_;
    std::string cur_;   // probing or in use
    NodeState node_ = NodeState::NotHeld;
    std::string home_;  // the registry that last held the node, while listed (R5)
    std::string lastHolder_; // the same, listed or not (R8)
    std::string leftHolder_; // one left holding the node for another that answered for it (R5)
    Ms leftHolderAt_{-1};    // when (R5)
    bool everTaken_ = false;        // some registry took (or may have taken) the node in this life
    bool nodePostUnanswered_ = false; // in this fresh registration (R10)
    bool staleDeleted_ = false;       // R10
    Ms nodeTakenAt_{-1};              // when the last POST of the node that was taken went (R6)
    Ms nodePostTakenAt_{-1};          // when the last answer taking a POST of the node came (R6)
    std::uint64_t nodePostTakenBefore_ = 0; // requests up to this ID went before that answer came (R6)
    Ms reaskedAt_{-1};                // when the registry in use was last asked again after a 404 older than that answer (R6)
    Ms nodeMayCreateUntil_{-1};       // when the latest POST of the node not found it there ended (R6)
    std::uint64_t nodeTakenVersion_ = 0; // the latest state of the node a registry took (R8)
    std::uint64_t nodeSentVersion_ = 0;  // the latest state of the node that went (R8)
    std::uint64_t arrivedAfter_ = 0;     // requests up to this ID went before the node last came to cur_ (R2)
    std::uint64_t probeID_ = 0;       // the probe on its way; 0: none
    bool askAfterPost_ = false;       // its 404 came while a POST of the node was open (R6)
    std::uint64_t asideProbe_ = 0;    // the probe of a better registry left asked aside (R9)
    Ms asideTakenAt_{-1};             // nodeTakenAt_ when that probe was left (R9)
    Ms probeAt_{0};                   // the next probe not before
    unsigned rounds_ = 0;             // R4
    Ms roundAt_{0};                   // what is sent afresh not before (R4)
    Ms roundBegan_{-1};               // when the latest round's wait began (R4)
    std::optional<Flight> lateLack_;  // a worse one's late 404 waiting for the node's POST to go (R6)
    std::uint64_t lateLackGeneration_ = 0;
    Ms nextBeat_{0};
    Ms lateHomeBeatAt_ = Ms::max(); // a late home's next heartbeat, where beat() would not send it (R5)
    std::string stumbledHome_;      // a home left on one failure at once while it worked (R7)
    Ms stumbledHomeBeatAt_ = Ms::max(); // when it is asked again aside (R7)
    std::string stumbleAskedOf_;        // the latest one so asked (R7)
    Ms stumbleAskedHeard_{-1};          // its heardSentAt then: asked once for it (R7)
    bool stumbleInRound_ = false;       // left with every one failed: the round asks it (R7)
    bool beatFailing_ = false;
    std::string beatTrouble_;
    std::optional<bool> told_;
    std::uint64_t withdrawnFor_ = 0; // the node's POST the advert went down for as it went (R12)
    bool registered_ = false;
    std::uint64_t generation_ = 0;
    bool snapshotAsked_ = false;
    bool haveSnapshot_ = false;
    std::uint64_t snapshotToken_ = 0;
    std::uint64_t snapshotVersions_ = 0;
    Ms resourceWake_ = Ms::max();
    std::uint64_t awaited_ = 0; // the resource request waited for (R1); 0: none
    std::uint64_t nextID_ = 0;
    std::uint64_t versions_ = 0;
    std::uint64_t order_ = 0;
    std::unordered_map<std::string, Resource> resources_;
    std::map<std::uint64_t, Flight> flights_;
    std::vector<Action> actions_;
};

} // namespace nmos::detail
