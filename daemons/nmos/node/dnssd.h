#pragma once
// DNS-SD of a node without a configured registry, through the Avahi daemon:
// registries advertised as _nmos-register._tcp (or the older
// _nmos-registration._tcp) are browsed by multicast DNS in .local and by
// unicast DNS in every browse domain the daemon knows (with wide-area
// browsing on, the search domains of its resolv.conf); those that speak
// HTTP and v1.3 without authorisation are handed on as one list, best
// "pri" first, ties in a random order drawn once per registry. The list
// goes out a moment after the adverts last changed, so that registries
// advertised together arrive together and the node starts with the best.
//
// The Node API is advertised as _nmos-node._tcp while the owner wants it
// (a node that no registry holds runs peer to peer).
//
// Without a reachable Avahi daemon nothing is advertised and start says so;
// the node then runs without registry (peer-to-peer by its Node API only).
//
// Threads: Avahi's threaded poll runs the callbacks on its own thread;
// `onRegistries` is called there. start/stop from the owner's thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct AvahiStringList;

namespace nmos::detail {

// What a registry's TXT records (outside input) say; a record that is
// missing or unreadable leaves its default.
struct RegistryTxt {
    std::string proto = "http";  // api_proto
    std::string versions;        // api_ver, e.g. "v1.2,v1.3"
    bool auth = false;           // api_auth
    int priority = 100;          // pri
    // A registry this node can use: HTTP, v1.3, no authorisation.
    bool usable() const;
};
RegistryTxt readRegistryTxt(AvahiStringList* txt);

class DnsSd {
public:
    // How long the adverts must stand still before the list goes out.
    static constexpr std::chrono::milliseconds kSettle{1000};

    // `onRegistries` receives "http://<ipv4>:<port>/x-nmos/registration/v1.3"
    // of every usable registry, best first; empty when none is left.
    DnsSd(std::string serviceName, int port, std::vector<std::string> txt,
          std::function<void(std::vector<std::string>)> onRegistries);
    ~DnsSd();
    DnsSd(const DnsSd&) = delete;
    DnsSd& operator=(const DnsSd&) = delete;

    // False (with a reason) when no Avahi daemon answers.
    bool start(std::string* error);
    void stop();
    // Replaces the advertised TXT records (the ver_ counters of the node's
    // resource kinds, which peers watch for changes). Any thread.
    void updateTxt(std::vector<std::string> txt);
    // Advertises the node, or withdraws its advert. On by default. Any
    // thread.
    void setAdvertised(bool advertised);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace nmos::detail
