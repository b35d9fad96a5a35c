#include "daemons/nmos/node/dnssd.h"

#include "platform/log/log.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <climits>
#include <mutex>

namespace nmos::detail {

namespace {

void logLine(platform::log::Type type, const std::string& message)
{
    platform::log::defaultLog().write(type, "NMOSNode: " + message);
}

struct Found {
    std::string url;
    int priority = INT_MAX;
};

}  // namespace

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
    std::function<void(const std::string&)> onRegistry;

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::vector<AvahiServiceBrowser*> browsers;

    // Registries seen, keyed by service instance (touched on the poll thread).
    std::map<std::string, Found> registries;
    std::string chosen;

    void publish();
    void choose();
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

void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                     const char* name, const char*, const char*, const char*, const AvahiAddress* address,
                     uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* user)
{
    auto* s = static_cast<DnsSd::State*>(user);
    if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
        const RegistryTxt records = readRegistryTxt(txt);
        if (records.proto == "http" && records.versions.find("v1.3") != std::string::npos) {
            char text[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(text, sizeof text, address);
            s->registries[name] = {std::string("http://") + text + ":" + std::to_string(port) +
                                       "/x-nmos/registration/v1.3",
                                   records.priority};
            s->choose();
        }
    }
    avahi_service_resolver_free(resolver);
}

void browseCallback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                    const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* user)
{
    auto* s = static_cast<DnsSd::State*>(user);
    if (event == AVAHI_BROWSER_NEW) {
        if (!avahi_service_resolver_new(s->client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                        static_cast<AvahiLookupFlags>(0), resolveCallback, s)) {
            logLine(platform::log::Type::Error, std::string("cannot resolve registry ") + name);
        }
    } else if (event == AVAHI_BROWSER_REMOVE) {
        s->registries.erase(name);
        s->choose();
    }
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

void DnsSd::State::choose()
{
    std::string best;
    int bestPriority = INT_MAX;
    for (const auto& [instance, found] : registries) {
        if (found.priority < bestPriority) {
            best = found.url;
            bestPriority = found.priority;
        }
    }
    if (best != chosen) {
        chosen = best;
        logLine(platform::log::Type::Default,
                best.empty() ? std::string("advertised registry went away") : "using advertised registry " + best);
        onRegistry(best);
    }
}

DnsSd::DnsSd(std::string serviceName, int port, std::vector<std::string> txt,
             std::function<void(const std::string&)> onRegistry)
    : state_(std::make_unique<State>())
{
    state_->name = std::move(serviceName);
    state_->port = port;
    state_->txt = std::move(txt);
    state_->onRegistry = std::move(onRegistry);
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
    for (const char* type : {"_nmos-register._tcp", "_nmos-registration._tcp"}) {
        AvahiServiceBrowser* browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type,
                                                                 nullptr, static_cast<AvahiLookupFlags>(0),
                                                                 browseCallback, &s);
        if (browser) {
            s.browsers.push_back(browser);
        }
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

void DnsSd::stop()
{
    State& s = *state_;
    if (!s.poll) {
        return;
    }
    avahi_threaded_poll_stop(s.poll);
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
