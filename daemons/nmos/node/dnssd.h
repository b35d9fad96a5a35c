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
// Each advert keeps its resolver while it stands, so a later change of its
// "pri", address or port is followed; a resolver that fails or cannot be
// made is tried again, with back-off. A DNS server answers a query once and
// tells nobody of later records, so the unicast domains are browsed again:
// with a back-off from 1 s up to kRequeryMost while no registry is known
// (a node up before its network, or its registries entered later), every
// kRequeryKnown otherwise; an advert the DNS server no longer names goes
// when the new browse ends without it.
//
// The Node API is advertised as _nmos-node._tcp while the owner wants it
// (a node that no registry holds runs peer to peer).
//
// The Avahi daemon may come after the node, go and come back (a package
// upgrade restarts it): the node waits for it, and once it is back browses
// and advertises again as the owner wants. What it knew of registries
// meanwhile stays, so the registration in use goes on undisturbed.
//
// Threads: Avahi's threaded poll runs everything that talks to the daemon
// on its own thread; `onRegistries` is called there. updateTxt and
// setAdvertised only note what the owner wants and wake that thread, so
// they never wait for the daemon (a stuck daemon holds D-Bus calls for
// D-Bus's time-out): they may be called under the owner's locks.
// waitForAdvert waits, bounded, for the poll thread to have carried out
// what was wanted; never under the owner's locks. start and stop from the
// owner's thread.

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
    // How often the unicast domains are browsed again: at most this far
    // apart while no registry is known (IS-04's conformance tools wait 30 s
    // for a node's query), this far apart once one is.
    static constexpr std::chrono::milliseconds kRequeryMost{20000};
    static constexpr std::chrono::milliseconds kRequeryKnown{60000};
    // Registry adverts followed at most: they come from outside. Beyond
    // them, so many more are kept by name until there is room for them.
    static constexpr std::size_t kMostAdverts = 64;
    static constexpr std::size_t kMostWaiting = 1024;

    // `onRegistries` receives "http://<ipv4>:<port>/x-nmos/registration/v1.3"
    // of every usable registry, best first; empty when none is left.
    DnsSd(std::string serviceName, int port, std::vector<std::string> txt,
          std::function<void(std::vector<std::string>)> onRegistries);
    ~DnsSd();
    DnsSd(const DnsSd&) = delete;
    DnsSd& operator=(const DnsSd&) = delete;

    // False (with a reason) only when DNS-SD cannot run at all; without an
    // Avahi daemon it waits for one (and logs that it does).
    bool start(std::string* error);
    void stop();
    // Replaces the advertised TXT records (the ver_ counters of the node's
    // resource kinds, which peers watch for changes). Any thread; never
    // waits for the daemon.
    void updateTxt(std::vector<std::string> txt);
    // Advertises the node, or withdraws its advert. On by default. Any
    // thread; never waits for the daemon.
    void setAdvertised(bool advertised);
    // Waits up to `most` until the daemon has taken what setAdvertised last
    // asked (a withdrawal's goodbye is then on the wire); false if it has
    // not by then. No advert is out while the daemon is away, so a
    // withdrawal then holds at once.
    bool waitForAdvert(std::chrono::milliseconds most);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace nmos::detail
