#pragma once
// DNS-SD of a node without a configured registry, through the Avahi daemon:
// the Node API is advertised as _nmos-node._tcp, and registries advertised
// as _nmos-register._tcp (or the older _nmos-registration._tcp) are browsed;
// the one with the lowest "pri" that speaks HTTP and v1.3 is handed on.
//
// Without a reachable Avahi daemon nothing is advertised and start says so;
// the node then runs without registry (peer-to-peer by its Node API only).
//
// Threads: Avahi's threaded poll runs the callbacks on its own thread;
// `onRegistry` is called there. start/stop from the owner's thread.

#include <functional>
#include <map>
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
    int priority = 100;          // pri
};
RegistryTxt readRegistryTxt(AvahiStringList* txt);

class DnsSd {
public:
    // `onRegistry` receives "http://<ipv4>:<port>/x-nmos/registration/v1.3",
    // or an empty text when the chosen registry went away.
    DnsSd(std::string serviceName, int port, std::vector<std::string> txt,
          std::function<void(const std::string&)> onRegistry);
    ~DnsSd();
    DnsSd(const DnsSd&) = delete;
    DnsSd& operator=(const DnsSd&) = delete;

    // False (with a reason) when no Avahi daemon answers.
    bool start(std::string* error);
    void stop();
    // Replaces the advertised TXT records (the ver_ counters of the node's
    // resource kinds, which peers watch for changes). Any thread.
    void updateTxt(std::vector<std::string> txt);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace nmos::detail
