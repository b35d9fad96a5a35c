#include "daemons/nmos/node/dnssd.h"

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

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace nmos::detail {

namespace {

void logLine(platform::log::Type type, const std::string& message)
{
    platform::log::defaultLog().write(type, "NMOSNode: " + message);
}

// Domains browsed beyond .local at most: the list comes from outside.
constexpr std::size_t kMostDomains = 8;

const char* const kRegistryTypes[] = {"_nmos-register._tcp", "_nmos-registration._tcp"};

struct Found {
    std::string url;
    int priority = 0;
    std::uint32_t draw = 0;  // orders registries of one priority
};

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

struct DnsSd::State {
    std::string name;
    int port = 0;
    std::vector<std::string> txt;
    std::function<void(std::vector<std::string>)> onRegistries;
    bool advertised = true;

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiDomainBrowser* domains = nullptr;
    std::vector<AvahiServiceBrowser*> browsers;
    std::set<std::string> browsedDomains;
    AvahiTimeout* settle = nullptr;

    // Everything below is touched on the poll thread (or under its lock).
    std::map<AdvertKey, Found> registries;
    std::vector<std::string> handedOn;
    std::mt19937 draws{std::random_device{}()};

    void publish();
    void browse(const char* domain);
    void changed();
    void handOn();
};

namespace {

void groupCallback(AvahiEntryGroup*, AvahiEntryGroupState state, void* user)
{
    auto* s = static_cast<DnsSd::State*>(user);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        char* alternative = avahi_alternative_service_name(s->name.c_str());
        s->name = alternative;
        avahi_free(alternative);
        s->publish();
    }
}

void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                     AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                     const char*, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                     AvahiLookupResultFlags, void* user)
{
    auto* s = static_cast<DnsSd::State*>(user);
    if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET && name && type && domain) {
        const RegistryTxt records = readRegistryTxt(txt);
        const AdvertKey key{interface, protocol, name, type, domain};
        if (records.usable()) {
            char text[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(text, sizeof text, address);
            Found& found = s->registries[key];
            if (found.url.empty()) {
                found.draw = static_cast<std::uint32_t>(s->draws());
            }
            found.url = std::string("http://") + text + ":" + std::to_string(port) + "/x-nmos/registration/v1.3";
            found.priority = records.priority;
        } else {
            s->registries.erase(key);
        }
        s->changed();
    }
    avahi_service_resolver_free(resolver);
}

void browseCallback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                    const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* user)
{
    auto* s = static_cast<DnsSd::State*>(user);
    if (!name || !type || !domain) {
        return;
    }
    if (event == AVAHI_BROWSER_NEW) {
        if (!avahi_service_resolver_new(s->client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                        static_cast<AvahiLookupFlags>(0), resolveCallback, s)) {
            logLine(platform::log::Type::Error, std::string("cannot resolve registry ") + name);
        }
    } else if (event == AVAHI_BROWSER_REMOVE) {
        if (s->registries.erase({interface, protocol, name, type, domain}) > 0) {
            s->changed();
        }
    }
}

void domainCallback(AvahiDomainBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* domain,
                    AvahiLookupResultFlags, void* user)
{
    auto* s = static_cast<DnsSd::State*>(user);
    if (event == AVAHI_BROWSER_NEW && domain) {
        s->browse(domain);
    }
}

void settleCallback(AvahiTimeout*, void* user)
{
    static_cast<DnsSd::State*>(user)->handOn();
}

void clientCallback(AvahiClient* client, AvahiClientState state, void* user)
{
    auto* s = static_cast<DnsSd::State*>(user);
    s->client = client;
    if (state == AVAHI_CLIENT_S_RUNNING) {
        s->publish();
    }
}

}  // namespace

void DnsSd::State::publish()
{
    if (!client) {
        return;
    }
    if (!advertised) {
        if (group) {
            avahi_entry_group_reset(group);
        }
        return;
    }
    if (!group) {
        group = avahi_entry_group_new(client, groupCallback, this);
        if (!group) {
            return;
        }
    }
    avahi_entry_group_reset(group);
    AvahiStringList* list = nullptr;
    for (const std::string& item : txt) {
        list = avahi_string_list_add(list, item.c_str());
    }
    const int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                        static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                        "_nmos-node._tcp", nullptr, nullptr,
                                                        static_cast<uint16_t>(port), list);
    avahi_string_list_free(list);
    if (rc < 0) {
        logLine(platform::log::Type::Error, std::string("cannot advertise the node: ") + avahi_strerror(rc));
        return;
    }
    avahi_entry_group_commit(group);
}

void DnsSd::State::browse(const char* domain)
{
    // nullptr: the default domain, .local.
    const std::string key = domain ? domain : "";
    if (domain && avahi_domain_equal(domain, "local")) {
        return;
    }
    if (browsedDomains.count(key) > 0 || browsedDomains.size() > kMostDomains) {
        return;
    }
    browsedDomains.insert(key);
    for (const char* type : kRegistryTypes) {
        AvahiServiceBrowser* browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type,
                                                                 domain, static_cast<AvahiLookupFlags>(0),
                                                                 browseCallback, this);
        if (browser) {
            browsers.push_back(browser);
        } else {
            logLine(platform::log::Type::Error, "cannot browse for registries in " +
                                                    (key.empty() ? std::string("local") : key) + ": " +
                                                    avahi_strerror(avahi_client_errno(client)));
        }
    }
    if (domain) {
        logLine(platform::log::Type::Default, std::string("browsing for registries in ") + domain);
    }
}

void DnsSd::State::changed()
{
    if (settle) {
        return;  // the list goes out once the first change settled
    }
    timeval at{};
    avahi_elapse_time(&at, static_cast<unsigned>(kSettle.count()), 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    settle = api->timeout_new(api, &at, settleCallback, this);
    if (!settle) {
        handOn();
    }
}

void DnsSd::State::handOn()
{
    if (settle) {
        avahi_threaded_poll_get(poll)->timeout_free(settle);
        settle = nullptr;
    }
    std::vector<const Found*> order;
    for (const auto& [key, found] : registries) {
        order.push_back(&found);
    }
    std::sort(order.begin(), order.end(), [](const Found* a, const Found* b) {
        return std::tie(a->priority, a->draw, a->url) < std::tie(b->priority, b->draw, b->url);
    });
    std::vector<std::string> urls;
    for (const Found* found : order) {
        if (std::find(urls.begin(), urls.end(), found->url) == urls.end()) {
            urls.push_back(found->url);
        }
    }
    if (urls == handedOn) {
        return;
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

DnsSd::DnsSd(std::string serviceName, int port, std::vector<std::string> txt,
             std::function<void(std::vector<std::string>)> onRegistries)
    : state_(std::make_unique<State>())
{
    state_->name = std::move(serviceName);
    state_->port = port;
    state_->txt = std::move(txt);
    state_->onRegistries = std::move(onRegistries);
}

DnsSd::~DnsSd()
{
    stop();
}

bool DnsSd::start(std::string* error)
{
    State& s = *state_;
    s.poll = avahi_threaded_poll_new();
    if (!s.poll) {
        *error = "cannot create the Avahi poll";
        return false;
    }
    int rc = 0;
    // Without a daemon the client fails at once instead of waiting for one.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(s.poll), static_cast<AvahiClientFlags>(0),
                                           clientCallback, &s, &rc);
    if (!client) {
        *error = std::string("no Avahi daemon: ") + avahi_strerror(rc);
        avahi_threaded_poll_free(s.poll);
        s.poll = nullptr;
        return false;
    }
    s.client = client;
    s.browse(nullptr);
    // Further browse domains, unicast DNS-SD's among them.
    s.domains = avahi_domain_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, nullptr,
                                         AVAHI_DOMAIN_BROWSER_BROWSE, static_cast<AvahiLookupFlags>(0),
                                         domainCallback, &s);
    if (!s.domains) {
        logLine(platform::log::Type::Error,
                std::string("cannot browse for domains: ") + avahi_strerror(avahi_client_errno(client)));
    }
    avahi_threaded_poll_start(s.poll);
    return true;
}

void DnsSd::updateTxt(std::vector<std::string> txt)
{
    State& s = *state_;
    if (!s.poll) {
        s.txt = std::move(txt);
        return;
    }
    avahi_threaded_poll_lock(s.poll);
    s.txt = std::move(txt);
    if (s.group && !avahi_entry_group_is_empty(s.group)) {
        AvahiStringList* list = nullptr;
        for (const std::string& item : s.txt) {
            list = avahi_string_list_add(list, item.c_str());
        }
        avahi_entry_group_update_service_txt_strlst(s.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                    static_cast<AvahiPublishFlags>(0), s.name.c_str(),
                                                    "_nmos-node._tcp", nullptr, list);
        avahi_string_list_free(list);
    }
    avahi_threaded_poll_unlock(s.poll);
}

void DnsSd::setAdvertised(bool advertised)
{
    State& s = *state_;
    if (!s.poll) {
        s.advertised = advertised;
        return;
    }
    avahi_threaded_poll_lock(s.poll);
    if (s.advertised != advertised) {
        s.advertised = advertised;
        logLine(platform::log::Type::Default, advertised ? "advertising the node (no registry holds it)"
                                                         : "node advert withdrawn (a registry holds the node)");
        s.publish();
    }
    avahi_threaded_poll_unlock(s.poll);
}

void DnsSd::stop()
{
    State& s = *state_;
    if (!s.poll) {
        return;
    }
    avahi_threaded_poll_stop(s.poll);
    if (s.settle) {
        avahi_threaded_poll_get(s.poll)->timeout_free(s.settle);
        s.settle = nullptr;
    }
    if (s.domains) {
        avahi_domain_browser_free(s.domains);
        s.domains = nullptr;
    }
    s.browsedDomains.clear();
    for (AvahiServiceBrowser* browser : s.browsers) {
        avahi_service_browser_free(browser);
    }
    s.browsers.clear();
    if (s.group) {
        avahi_entry_group_free(s.group);
        s.group = nullptr;
    }
    if (s.client) {
        avahi_client_free(s.client);
        s.client = nullptr;
    }
    avahi_threaded_poll_free(s.poll);
    s.poll = nullptr;
}

}  // namespace nmos::detail
