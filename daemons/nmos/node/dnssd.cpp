#include "daemons/nmos/node/dnssd.h"

#include "platform/base/unique_fd.h"
#include "platform/log/log.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <tuple>

namespace nmos::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void logLine(platform::log::Type type, const std::string& message)
{
    platform::log::defaultLog().write(type, "NMOSNode: " + message);
}

// Domains browsed beyond .local at most: the list comes from outside.
constexpr std::size_t kMostDomains = 8;

const char* const kRegistryTypes[] = {"_nmos-register._tcp", "_nmos-registration._tcp"};

// Waits after failures: a resolver, a browser, the daemon's client.
constexpr milliseconds kRetryFirst{1000};
constexpr milliseconds kRetryMost{30000};
// A client waiting for the daemon is made anew this often: should the
// daemon's arrival on the bus slip past it, it would wait for ever.
constexpr milliseconds kConnectingMost{10000};

milliseconds backoff(unsigned failures, milliseconds first, milliseconds most)
{
    milliseconds wait = first;
    for (unsigned i = 1; i < failures && wait < most; ++i) {
        wait *= 2;
    }
    return std::min(wait, most);
}

std::string errorText(AvahiClient* client)
{
    return client ? avahi_strerror(avahi_client_errno(client)) : "no client";
}

// One advert as Avahi reports it: the same service may show on several
// interfaces and in several domains, each coming and going by itself.
struct AdvertKey {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    std::string name, type, domain;
    bool operator<(const AdvertKey& o) const
    {
        return std::tie(interface, protocol, name, type, domain) <
               std::tie(o.interface, o.protocol, o.name, o.type, o.domain);
    }
};

}  // namespace

bool RegistryTxt::usable() const
{
    if (proto != "http" || auth) {
        return false;
    }
    // api_ver is a comma-separated list; "v1.30" is not "v1.3".
    std::size_t from = 0;
    while (from <= versions.size()) {
        const std::size_t comma = std::min(versions.find(',', from), versions.size());
        if (versions.compare(from, comma - from, "v1.3") == 0) {
            return true;
        }
        from = comma + 1;
    }
    return false;
}

RegistryTxt readRegistryTxt(AvahiStringList* txt)
{
    RegistryTxt records;
    for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0) {
            const std::string k = key ? key : "";
            const std::string v = value ? value : "";
            if (k == "api_proto") {
                records.proto = v;
            } else if (k == "api_ver") {
                records.versions = v;
            } else if (k == "api_auth") {
                records.auth = v == "true";
            } else if (k == "pri") {
                try {
                    records.priority = std::stoi(v);
                } catch (...) {
                    records.priority = 100;
                }
            }
            avahi_free(key);
            avahi_free(value);
        }
    }
    return records;
}

namespace {

struct Browse;

// A registry advert and what its resolver last said of it.
struct Advert {
    DnsSd::State* state = nullptr;
    AdvertKey key;
    const Browse* from = nullptr;  // the browse that reported it
    unsigned generation = 0;       // of that browse, when it last reported it
    AvahiServiceResolver* resolver = nullptr;
    std::string url;               // empty: not resolved (yet), or not usable
    int priority = 0;
    std::uint32_t draw = 0;        // orders registries of one priority
    bool drawn = false;
    unsigned failures = 0;         // of its resolvers in a row
    Clock::time_point retryAt{};   // a new resolver, when it has none
    bool answered = false;         // its resolver found it, or gave up, once
};

// An advert met while the followed ones fill every place, or one found
// unusable and set aside to make room: its name only, followed once there
// is room.
struct Waiting {
    const Browse* from = nullptr;
    unsigned generation = 0;
    bool checked = false;  // resolved before it was set aside
};

// One service type browsed in one domain ("" for .local).
struct Browse {
    DnsSd::State* state = nullptr;
    std::string domain;
    const char* type = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    // Each new browser of it; what an older one reported and the newest
    // does not report again goes once the newest has said all it knows.
    unsigned generation = 0;
    unsigned failures = 0;
    Clock::time_point retryAt{};   // a new browser, when it has none
    bool local() const { return domain.empty(); }
};

}  // namespace

struct DnsSd::State {
    std::string name;
    int port = 0;
    std::function<void(std::vector<std::string>)> onRegistries;

    // What the owner wants, from any thread; the poll thread is woken to
    // carry it out.
    std::mutex wantedMutex;
    std::vector<std::string> wantedTxt;
    bool wantedAdvert = true;
    // Each change of wantedAdvert, and the latest the poll thread carried out.
    std::uint64_t wantedSerial = 0;
    std::uint64_t appliedSerial = 0;
    std::condition_variable applied;
    platform::base::UniqueFd wake;

    // Everything below is touched on the poll thread only (or before it
    // runs and after it stopped).
    AvahiThreadedPoll* poll = nullptr;
    const AvahiPoll* api = nullptr;
    AvahiWatch* wakeWatch = nullptr;
    AvahiTimeout* tick = nullptr;
    AvahiTimeout* settle = nullptr;

    AvahiClient* client = nullptr;
    AvahiClientState clientState = AVAHI_CLIENT_CONNECTING;
    bool replaceClient = false;       // the client failed: make a new one
    unsigned clientFailures = 0;      // new clients that could not be made, in a row
    Clock::time_point clientAt{};     // a new client, once due
    Clock::time_point connectingSince{};
    bool saidWaiting = false;

    AvahiEntryGroup* group = nullptr;
    bool published = false;           // the group holds the node's advert
    std::vector<std::string> publishedTxt;
    Clock::time_point publishAt{};    // publish again after a failure

    AvahiDomainBrowser* domains = nullptr;
    std::map<std::pair<std::string, std::string>, Browse> browses;  // by (domain, type)
    unsigned unicastRounds = 0;       // rounds since a registry was last known
    Clock::time_point unicastAt{};    // the next round of unicast browses

    std::map<AdvertKey, Advert> adverts;
    std::map<AdvertKey, Waiting> waiting;
    bool saidTooMany = false;
    std::vector<std::string> handedOn;
    std::mt19937 draws{std::random_device{}()};

    // Client.
    void makeClient();
    void clientChanged(AvahiClient* c, AvahiClientState state);
    void clientRunning();
    void dropClientObjects();
    void releaseClient();
    // Browsing and resolving.
    void browseDomain(const std::string& domain);
    void startBrowser(Browse& b);
    void browserEvent(Browse& b, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                      const char* name, const char* type, const char* domain);
    void dropStale(const Browse& b);
    void makeRoom();
    void startResolver(Advert& a);
    void resolved(Advert& a, AvahiResolverEvent event, const AvahiAddress* address, uint16_t port,
                  AvahiStringList* txt);
    void unicastRound();
    bool registryKnown() const;
    // The node's advert.
    void applyWanted();
    void publish(const std::vector<std::string>& txt);
    // Timing.
    void onTick();
    void reschedule();
    void changed();
    void handOn();
};

namespace {

AvahiStringList* stringList(const std::vector<std::string>& items)
{
    AvahiStringList* list = nullptr;
    for (const std::string& item : items) {
        list = avahi_string_list_add(list, item.c_str());
    }
    return list;
}

void clientCallback(AvahiClient* client, AvahiClientState state, void* user)
{
    static_cast<DnsSd::State*>(user)->clientChanged(client, state);
}

void groupCallback(AvahiEntryGroup*, AvahiEntryGroupState state, void* user)
{
    auto* s = static_cast<DnsSd::State*>(user);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        char* alternative = avahi_alternative_service_name(s->name.c_str());
        logLine(platform::log::Type::Default,
                "node advert name \"" + s->name + "\" taken; advertising as \"" + alternative + "\"");
        s->name = alternative;
        avahi_free(alternative);
        s->published = false;
        s->applyWanted();
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        logLine(platform::log::Type::Error, "cannot advertise the node: " + errorText(s->client));
        s->published = false;
        s->publishAt = Clock::now() + kRetryFirst;
        s->reschedule();
    }
}

void resolveCallback(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                     const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
                     AvahiStringList* txt, AvahiLookupResultFlags, void* user)
{
    auto* advert = static_cast<Advert*>(user);
    advert->state->resolved(*advert, event, address, port, txt);
}

void browseCallback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                    const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* user)
{
    auto* browse = static_cast<Browse*>(user);
    browse->state->browserEvent(*browse, interface, protocol, event, name, type, domain);
}

void domainCallback(AvahiDomainBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* domain,
                    AvahiLookupResultFlags, void* user)
{
    auto* s = static_cast<DnsSd::State*>(user);
    if (event == AVAHI_BROWSER_NEW && domain && !avahi_domain_equal(domain, "local")) {
        s->browseDomain(domain);
    }
}

void tickCallback(AvahiTimeout*, void* user)
{
    static_cast<DnsSd::State*>(user)->onTick();
}

void settleCallback(AvahiTimeout*, void* user)
{
    static_cast<DnsSd::State*>(user)->handOn();
}

void wakeCallback(AvahiWatch*, int fd, AvahiWatchEvent, void* user)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
    static_cast<DnsSd::State*>(user)->applyWanted();
}

timeval after(Clock::duration wait)
{
    timeval at{};
    const auto ms = std::max<long long>(0, std::chrono::duration_cast<milliseconds>(wait).count());
    avahi_elapse_time(&at, static_cast<unsigned>(std::min<long long>(ms, 24LL * 3600 * 1000)), 0);
    return at;
}

}  // namespace

// ------------------------------------------------------------------ client

void DnsSd::State::makeClient()
{
    replaceClient = false;
    clientAt = {};
    releaseClient();
    clientState = AVAHI_CLIENT_CONNECTING;
    connectingSince = Clock::now();
    int error = 0;
    // Without a daemon on the bus it waits for one instead of failing.
    AvahiClient* made = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, clientCallback, this, &error);
    if (!made) {
        // Its callback may have seen it meanwhile: it is gone now.
        client = nullptr;
        replaceClient = false;
        dropClientObjects();
        ++clientFailures;
        const milliseconds wait = backoff(clientFailures, kRetryFirst, kConnectingMost);
        clientAt = Clock::now() + wait;
        if (clientFailures == 1) {
            logLine(platform::log::Type::Error, std::string("no Avahi client (") + avahi_strerror(error) +
                                                    "); no DNS-SD until one can be made, tried again every few seconds");
        }
        return;
    }
    client = made;
    clientFailures = 0;
}

void DnsSd::State::clientChanged(AvahiClient* c, AvahiClientState state)
{
    // Called from within avahi_client_new too, before it returned the client.
    client = c;
    const AvahiClientState was = clientState;
    clientState = state;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        if (saidWaiting || was == AVAHI_CLIENT_FAILURE) {
            logLine(platform::log::Type::Default, "Avahi daemon there; browsing for registries and advertising again");
        }
        saidWaiting = false;
        clientRunning();
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        // The daemon's host name is being set anew: the node's records go
        // until it runs again.
        if (group) {
            avahi_entry_group_reset(group);
        }
        published = false;
        break;
    case AVAHI_CLIENT_CONNECTING:
        connectingSince = Clock::now();
        if (!saidWaiting) {
            logLine(platform::log::Type::Default, "waiting for the Avahi daemon");
            saidWaiting = true;
        }
        break;
    case AVAHI_CLIENT_FAILURE:
        // The daemon went (or the bus): everything made through this client
        // is dead. A new one, made from the poll loop rather than from
        // within this client's own callback, waits for the daemon's return.
        logLine(platform::log::Type::Error, "Avahi daemon lost (" + errorText(c) + "); waiting for it");
        saidWaiting = true;
        replaceClient = true;
        break;
    }
    reschedule();
}

void DnsSd::State::clientRunning()
{
    // .local, by multicast DNS, and every domain known so far.
    browseDomain("");
    std::vector<std::string> known;
    for (const auto& [key, b] : browses) {
        if (!b.local() && (known.empty() || known.back() != b.domain)) {
            known.push_back(b.domain);
        }
    }
    for (const std::string& domain : known) {
        browseDomain(domain);
    }
    if (!domains) {
        domains = avahi_domain_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, nullptr,
                                           AVAHI_DOMAIN_BROWSER_BROWSE, static_cast<AvahiLookupFlags>(0),
                                           domainCallback, this);
        if (!domains) {
            logLine(platform::log::Type::Error, "cannot browse for domains: " + errorText(client));
        }
    }
    unicastRounds = 0;
    unicastAt = Clock::now() + kRetryFirst;
    published = false;
    applyWanted();
}

void DnsSd::State::releaseClient()
{
    if (!client) {
        dropClientObjects();
        return;
    }
    // Freed first, the client closes its bus connection, and then frees
    // its browsers, resolvers and group without a call to the daemon each:
    // a stuck daemon would hold every such call for D-Bus's time-out.
    avahi_client_free(client);
    client = nullptr;
    for (auto& [key, a] : adverts) {
        a.resolver = nullptr;
    }
    for (auto& [key, b] : browses) {
        b.browser = nullptr;
    }
    domains = nullptr;
    group = nullptr;
    dropClientObjects();
}

void DnsSd::State::dropClientObjects()
{
    for (auto& [key, a] : adverts) {
        if (a.resolver) {
            avahi_service_resolver_free(a.resolver);
            a.resolver = nullptr;
        }
        a.retryAt = {};
        a.failures = 0;
    }
    for (auto& [key, b] : browses) {
        if (b.browser) {
            avahi_service_browser_free(b.browser);
            b.browser = nullptr;
        }
        b.retryAt = {};
        b.failures = 0;
    }
    if (domains) {
        avahi_domain_browser_free(domains);
        domains = nullptr;
    }
    if (group) {
        avahi_entry_group_free(group);
        group = nullptr;
    }
    published = false;
    publishAt = {};
}

// ------------------------------------------------------------------ browsing

void DnsSd::State::browseDomain(const std::string& domain)
{
    std::size_t domainsBrowsed = 0;
    for (const auto& [key, b] : browses) {
        domainsBrowsed += key.second == kRegistryTypes[0] && !b.local() ? 1 : 0;
    }
    const bool known = browses.count({domain, kRegistryTypes[0]}) > 0;
    if (!known && !domain.empty() && domainsBrowsed >= kMostDomains) {
        return;
    }
    if (!known && !domain.empty()) {
        logLine(platform::log::Type::Default, "browsing for registries in " + domain);
    }
    for (const char* type : kRegistryTypes) {
        Browse& b = browses[{domain, type}];
        b.state = this;
        b.domain = domain;
        b.type = type;
        if (!b.browser) {
            startBrowser(b);
        }
    }
}

void DnsSd::State::startBrowser(Browse& b)
{
    if (b.browser) {
        avahi_service_browser_free(b.browser);
        b.browser = nullptr;
    }
    if (!client || clientState != AVAHI_CLIENT_S_RUNNING) {
        return;
    }
    ++b.generation;
    b.retryAt = {};
    b.browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, b.type,
                                          b.local() ? nullptr : b.domain.c_str(), static_cast<AvahiLookupFlags>(0),
                                          browseCallback, &b);
    if (!b.browser) {
        ++b.failures;
        b.retryAt = Clock::now() + backoff(b.failures, kRetryFirst, kRetryMost);
        if (b.failures == 1) {
            logLine(platform::log::Type::Error, "cannot browse for registries in " +
                                                    (b.local() ? std::string("local") : b.domain) + ": " +
                                                    errorText(client) + "; trying again");
        }
    }
}

void DnsSd::State::browserEvent(Browse& b, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                                const char* name, const char* type, const char* domain)
{
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        if (!name || !type || !domain) {
            return;
        }
        const AdvertKey key{interface, protocol, name, type, domain};
        auto it = adverts.find(key);
        if (it == adverts.end()) {
            if (adverts.size() >= kMostAdverts || waiting.count(key) > 0) {
                // Multicast DNS reports an advert once: one turned away now
                // would never be heard of again, so its name waits.
                if (waiting.size() < kMostWaiting || waiting.count(key) > 0) {
                    waiting[key] = Waiting{&b, b.generation, false};
                    makeRoom();
                } else if (!saidTooMany) {
                    logLine(platform::log::Type::Error,
                            "more than " + std::to_string(kMostAdverts + kMostWaiting) +
                                " registry adverts; further ones are left alone");
                    saidTooMany = true;
                }
                return;
            }
            it = adverts.emplace(key, Advert{}).first;
            it->second.state = this;
            it->second.key = key;
        }
        Advert& a = it->second;
        a.from = &b;
        a.generation = b.generation;
        // A resolver of multicast DNS follows the advert's changes; one of
        // unicast DNS asked its server once, so a browse anew asks again.
        if (!a.resolver || !b.local()) {
            a.failures = 0;
            startResolver(a);
        }
        break;
    }
    case AVAHI_BROWSER_REMOVE: {
        if (!name || !type || !domain) {
            return;
        }
        const AdvertKey key{interface, protocol, name, type, domain};
        waiting.erase(key);
        const auto it = adverts.find(key);
        if (it != adverts.end()) {
            if (it->second.resolver) {
                avahi_service_resolver_free(it->second.resolver);
            }
            const bool wasRegistry = !it->second.url.empty();
            adverts.erase(it);
            if (wasRegistry) {
                changed();
            }
            makeRoom();
        }
        break;
    }
    case AVAHI_BROWSER_ALL_FOR_NOW:
        b.failures = 0;
        dropStale(b);
        break;
    case AVAHI_BROWSER_FAILURE: {
        const int error = client ? avahi_client_errno(client) : AVAHI_ERR_FAILURE;
        // A DNS server that says there is nothing there: what it named
        // before is gone. One that does not answer says nothing of them.
        if (!b.local() && (error == AVAHI_ERR_NOT_FOUND || error == AVAHI_ERR_DNS_NXDOMAIN)) {
            dropStale(b);
            break;
        }
        if (b.local()) {
            // The multicast browser is for good; a failed one is made anew.
            avahi_service_browser_free(b.browser);
            b.browser = nullptr;
            ++b.failures;
            b.retryAt = Clock::now() + backoff(b.failures, kRetryFirst, kRetryMost);
            logLine(platform::log::Type::Error,
                    std::string("browsing for registries in local failed: ") + avahi_strerror(error));
            reschedule();
        }
        break;
    }
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
}

void DnsSd::State::dropStale(const Browse& b)
{
    bool any = false;
    for (auto it = adverts.begin(); it != adverts.end();) {
        Advert& a = it->second;
        if (a.from == &b && a.generation < b.generation) {
            if (a.resolver) {
                avahi_service_resolver_free(a.resolver);
            }
            any = any || !a.url.empty();
            it = adverts.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = waiting.begin(); it != waiting.end();) {
        it = it->second.from == &b && it->second.generation < b.generation ? waiting.erase(it) : std::next(it);
    }
    if (any) {
        changed();
    }
    makeRoom();
}

void DnsSd::State::makeRoom()
{
    // Places go to adverts not yet resolved before those set aside; an
    // advert resolved unusable (another version, protocol or
    // authorisation, or not resolvable) gives its place up to one not yet
    // resolved, so that unusable adverts never shut out a registry.
    while (!waiting.empty()) {
        auto next = std::find_if(waiting.begin(), waiting.end(), [](const auto& w) { return !w.second.checked; });
        if (adverts.size() >= kMostAdverts) {
            if (next == waiting.end()) {
                return;
            }
            const auto unusable = std::find_if(adverts.begin(), adverts.end(), [](const auto& entry) {
                return entry.second.answered && entry.second.url.empty();
            });
            if (unusable == adverts.end()) {
                return;
            }
            if (unusable->second.resolver) {
                avahi_service_resolver_free(unusable->second.resolver);
            }
            waiting[unusable->first] = Waiting{unusable->second.from, unusable->second.generation, true};
            adverts.erase(unusable);
        } else if (next == waiting.end()) {
            next = waiting.begin();
        }
        const AdvertKey key = next->first;
        const Waiting w = next->second;
        waiting.erase(next);
        Advert& a = adverts.emplace(key, Advert{}).first->second;
        a.state = this;
        a.key = key;
        a.from = w.from;
        a.generation = w.generation;
        startResolver(a);
    }
}

void DnsSd::State::startResolver(Advert& a)
{
    if (a.resolver) {
        avahi_service_resolver_free(a.resolver);
        a.resolver = nullptr;
    }
    a.retryAt = {};
    if (!client || clientState != AVAHI_CLIENT_S_RUNNING) {
        return;
    }
    a.resolver = avahi_service_resolver_new(client, a.key.interface, a.key.protocol, a.key.name.c_str(),
                                            a.key.type.c_str(), a.key.domain.c_str(), AVAHI_PROTO_INET,
                                            static_cast<AvahiLookupFlags>(0), resolveCallback, &a);
    if (!a.resolver) {
        ++a.failures;
        a.retryAt = Clock::now() + backoff(a.failures, kRetryFirst, kRetryMost);
        if (a.failures == 1) {
            logLine(platform::log::Type::Error,
                    "cannot resolve registry " + a.key.name + ": " + errorText(client) + "; trying again");
        }
        reschedule();
    }
}

void DnsSd::State::resolved(Advert& a, AvahiResolverEvent event, const AvahiAddress* address, uint16_t port,
                            AvahiStringList* txt)
{
    if (event != AVAHI_RESOLVER_FOUND) {
        // What it said before still holds until the advert goes; it is
        // asked again, ever less often.
        avahi_service_resolver_free(a.resolver);
        a.resolver = nullptr;
        ++a.failures;
        a.retryAt = Clock::now() + backoff(a.failures, kRetryFirst, kRetryMost);
        if (a.failures == 1) {
            logLine(platform::log::Type::Error,
                    "cannot resolve registry " + a.key.name + ": " + errorText(client) + "; trying again");
        }
        a.answered = true;
        reschedule();
        if (a.url.empty()) {
            makeRoom();  // `a` may be gone
        }
        return;
    }
    a.failures = 0;
    const RegistryTxt records = readRegistryTxt(txt);
    std::string url;
    if (records.usable() && address && address->proto == AVAHI_PROTO_INET) {
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        url = std::string("http://") + text + ":" + std::to_string(port) + "/x-nmos/registration/v1.3";
    }
    if (!url.empty() && !a.drawn) {
        a.draw = static_cast<std::uint32_t>(draws());
        a.drawn = true;
    }
    a.answered = true;
    if (url != a.url || (!url.empty() && records.priority != a.priority)) {
        a.url = url;
        a.priority = records.priority;
        changed();
    }
    if (url.empty()) {
        makeRoom();  // `a` may be gone
    }
}

void DnsSd::State::unicastRound()
{
    unicastAt = {};
    if (!client || clientState != AVAHI_CLIENT_S_RUNNING) {
        return;
    }
    // New domains (a search domain set once the network came up) are
    // found by a new domain browser, the registries in each by new browsers.
    if (domains) {
        avahi_domain_browser_free(domains);
    }
    domains = avahi_domain_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, nullptr,
                                       AVAHI_DOMAIN_BROWSER_BROWSE, static_cast<AvahiLookupFlags>(0), domainCallback,
                                       this);
    for (auto& [key, b] : browses) {
        if (!b.local()) {
            startBrowser(b);
        }
    }
    ++unicastRounds;
    unicastAt = Clock::now() + (registryKnown() ? kRequeryKnown : backoff(unicastRounds + 1, kRetryFirst, kRequeryMost));
}

bool DnsSd::State::registryKnown() const
{
    return std::any_of(adverts.begin(), adverts.end(), [](const auto& entry) { return !entry.second.url.empty(); });
}

// ------------------------------------------------------------------ the node's advert

void DnsSd::State::applyWanted()
{
    std::vector<std::string> txt;
    bool advert = false;
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(wantedMutex);
        txt = wantedTxt;
        advert = wantedAdvert;
        serial = wantedSerial;
    }
    const auto done = [&] {
        {
            std::lock_guard lock(wantedMutex);
            appliedSerial = std::max(appliedSerial, serial);
        }
        applied.notify_all();
    };
    if (!client || clientState != AVAHI_CLIENT_S_RUNNING) {
        if (!advert) {
            done();  // nothing is out without a running client
        }
        return;  // an advert is done once the daemon runs
    }
    if (!advert) {
        if (group && published) {
            avahi_entry_group_reset(group);
        }
        published = false;
        done();
        return;
    }
    if (published) {
        if (txt != publishedTxt) {
            AvahiStringList* list = stringList(txt);
            const int rc = avahi_entry_group_update_service_txt_strlst(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0), name.c_str(),
                "_nmos-node._tcp", nullptr, list);
            avahi_string_list_free(list);
            if (rc < 0) {
                logLine(platform::log::Type::Error, std::string("cannot update the node's advert: ") +
                                                        avahi_strerror(rc));
            }
            publishedTxt = txt;
        }
        return;
    }
    publish(txt);
}

void DnsSd::State::publish(const std::vector<std::string>& txt)
{
    publishAt = {};
    if (!group) {
        group = avahi_entry_group_new(client, groupCallback, this);
        if (!group) {
            logLine(platform::log::Type::Error, "cannot advertise the node: " + errorText(client));
            publishAt = Clock::now() + kRetryFirst;
            reschedule();
            return;
        }
    }
    avahi_entry_group_reset(group);
    AvahiStringList* list = stringList(txt);
    int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                  static_cast<AvahiPublishFlags>(0), name.c_str(), "_nmos-node._tcp",
                                                  nullptr, nullptr, static_cast<uint16_t>(port), list);
    avahi_string_list_free(list);
    if (rc >= 0) {
        rc = avahi_entry_group_commit(group);
    }
    if (rc < 0) {
        logLine(platform::log::Type::Error, std::string("cannot advertise the node: ") + avahi_strerror(rc));
        publishAt = Clock::now() + kRetryFirst;
        reschedule();
        return;
    }
    published = true;
    publishedTxt = txt;
}

// ------------------------------------------------------------------ timing

void DnsSd::State::onTick()
{
    const auto now = Clock::now();
    const bool waitedTooLong =
        client && clientState == AVAHI_CLIENT_CONNECTING && now - connectingSince >= kConnectingMost;
    if (replaceClient || waitedTooLong || (!client && clientAt != Clock::time_point{} && clientAt <= now)) {
        makeClient();
    }
    if (client && clientState == AVAHI_CLIENT_S_RUNNING) {
        for (auto& [key, b] : browses) {
            if (!b.browser && b.retryAt != Clock::time_point{} && b.retryAt <= now) {
                startBrowser(b);
            }
        }
        for (auto& [key, a] : adverts) {
            if (!a.resolver && a.retryAt != Clock::time_point{} && a.retryAt <= now) {
                startResolver(a);
            }
        }
        if (unicastAt != Clock::time_point{} && unicastAt <= now) {
            unicastRound();
        }
        if (publishAt != Clock::time_point{} && publishAt <= now) {
            publishAt = {};
            published = false;
            applyWanted();
        }
    }
    reschedule();
}

void DnsSd::State::reschedule()
{
    if (!api) {
        return;
    }
    auto next = Clock::time_point::max();
    const auto consider = [&](Clock::time_point at) {
        if (at != Clock::time_point{}) {
            next = std::min(next, at);
        }
    };
    if (replaceClient) {
        next = Clock::now();
    }
    if (!client) {
        consider(clientAt);
    } else if (clientState == AVAHI_CLIENT_CONNECTING) {
        consider(connectingSince + kConnectingMost);
    } else if (clientState == AVAHI_CLIENT_S_RUNNING) {
        for (const auto& [key, b] : browses) {
            if (!b.browser) {
                consider(b.retryAt);
            }
        }
        for (const auto& [key, a] : adverts) {
            if (!a.resolver) {
                consider(a.retryAt);
            }
        }
        consider(unicastAt);
        consider(publishAt);
    }
    if (next == Clock::time_point::max()) {
        if (tick) {
            api->timeout_update(tick, nullptr);
        }
        return;
    }
    const timeval at = after(next - Clock::now());
    if (tick) {
        api->timeout_update(tick, &at);
    } else {
        tick = api->timeout_new(api, &at, tickCallback, this);
    }
}

void DnsSd::State::changed()
{
    if (settle) {
        return;  // the list goes out once the first change settled
    }
    const timeval at = after(kSettle);
    settle = api->timeout_new(api, &at, settleCallback, this);
    if (!settle) {
        handOn();
    }
}

void DnsSd::State::handOn()
{
    if (settle) {
        api->timeout_free(settle);
        settle = nullptr;
    }
    std::vector<const Advert*> order;
    for (const auto& [key, a] : adverts) {
        if (!a.url.empty()) {
            order.push_back(&a);
        }
    }
    std::sort(order.begin(), order.end(), [](const Advert* a, const Advert* b) {
        return std::tie(a->priority, a->draw, a->url) < std::tie(b->priority, b->draw, b->url);
    });
    std::vector<std::string> urls;
    for (const Advert* a : order) {
        if (std::find(urls.begin(), urls.end(), a->url) == urls.end()) {
            urls.push_back(a->url);
        }
    }
    if (urls == handedOn) {
        return;
    }
    if (urls.empty()) {
        // None left: IS-04 lets a node look again, and it does, soon.
        unicastRounds = 0;
        const auto soon = Clock::now() + kRetryFirst;
        if (unicastAt == Clock::time_point{} || unicastAt > soon) {
            unicastAt = soon;
        }
        reschedule();
    }
    handedOn = urls;
    std::string said;
    for (const std::string& url : urls) {
        said += (said.empty() ? "" : ", ") + url;
    }
    logLine(platform::log::Type::Default,
            urls.empty() ? std::string("no registry advertised") : "registries advertised, best first: " + said);
    onRegistries(std::move(urls));
}

// ------------------------------------------------------------------ DnsSd

DnsSd::DnsSd(std::string serviceName, int port, std::vector<std::string> txt,
             std::function<void(std::vector<std::string>)> onRegistries)
    : state_(std::make_unique<State>())
{
    state_->name = std::move(serviceName);
    state_->port = port;
    state_->wantedTxt = std::move(txt);
    state_->onRegistries = std::move(onRegistries);
}

DnsSd::~DnsSd()
{
    stop();
}

bool DnsSd::start(std::string* error)
{
    State& s = *state_;
    if (s.poll) {
        return true;
    }
    platform::base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        *error = "cannot make the DNS-SD wake-up descriptor";
        return false;
    }
    s.poll = avahi_threaded_poll_new();
    if (!s.poll) {
        *error = "cannot create the Avahi poll";
        return false;
    }
    s.api = avahi_threaded_poll_get(s.poll);
    s.wake = std::move(wake);
    s.wakeWatch = s.api->watch_new(s.api, s.wake.get(), AVAHI_WATCH_IN, wakeCallback, &s);
    if (!s.wakeWatch) {
        *error = "cannot watch the DNS-SD wake-up descriptor";
        stop();
        return false;
    }
    // The poll thread is not running yet: nothing else touches the state.
    s.makeClient();
    s.reschedule();
    if (avahi_threaded_poll_start(s.poll) < 0) {
        *error = "cannot start the Avahi poll thread";
        stop();
        return false;
    }
    return true;
}

void DnsSd::updateTxt(std::vector<std::string> txt)
{
    State& s = *state_;
    {
        std::lock_guard lock(s.wantedMutex);
        if (s.wantedTxt == txt) {
            return;
        }
        s.wantedTxt = std::move(txt);
    }
    if (s.wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(s.wake.get(), &one, sizeof one);
    }
}

void DnsSd::setAdvertised(bool advertised)
{
    State& s = *state_;
    {
        std::lock_guard lock(s.wantedMutex);
        if (s.wantedAdvert == advertised) {
            return;
        }
        s.wantedAdvert = advertised;
        ++s.wantedSerial;
    }
    logLine(platform::log::Type::Default, advertised ? "advertising the node (no registry holds it)"
                                                     : "node advert withdrawn (a registry holds the node)");
    if (s.wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(s.wake.get(), &one, sizeof one);
    }
}

bool DnsSd::waitForAdvert(std::chrono::milliseconds most)
{
    State& s = *state_;
    std::unique_lock lock(s.wantedMutex);
    const std::uint64_t serial = s.wantedSerial;
    return s.applied.wait_for(lock, most, [&] { return s.appliedSerial >= serial; });
}

void DnsSd::stop()
{
    State& s = *state_;
    if (!s.poll) {
        return;
    }
    avahi_threaded_poll_stop(s.poll);
    // The poll thread is gone: everything is this thread's now.
    if (s.settle) {
        s.api->timeout_free(s.settle);
        s.settle = nullptr;
    }
    if (s.tick) {
        s.api->timeout_free(s.tick);
        s.tick = nullptr;
    }
    if (s.wakeWatch) {
        s.api->watch_free(s.wakeWatch);
        s.wakeWatch = nullptr;
    }
    s.releaseClient();
    s.adverts.clear();
    s.waiting.clear();
    s.browses.clear();
    avahi_threaded_poll_free(s.poll);
    s.poll = nullptr;
    s.api = nullptr;
    s.wake.reset();
}

}  // namespace nmos::detail
