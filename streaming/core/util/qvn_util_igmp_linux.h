#pragma once
// A host multicast join: a UDP socket bound to one interface that is a
// member of a group (source-specific when a source is given) until the
// object is destroyed. Unicast groups are skipped and count as joined.
//
// Thread model: one object per join; the process-wide set of joined
// descriptors is guarded by c_proc_lock.

#include <cstdint>
#include <mutex>
#include <set>

#include "platform/base/unique_fd.h"

struct qvn_net_device;

class qvn_igmp_join {
public:
    // Addresses in host byte order; the interface's address and name come
    // from `interface`.
    qvn_igmp_join(const qvn_net_device* interface, std::uint32_t group, std::uint32_t source);
    ~qvn_igmp_join();
    qvn_igmp_join(const qvn_igmp_join&) = delete;
    qvn_igmp_join& operator=(const qvn_igmp_join&) = delete;

    int fd() const { return fd_.get(); }
    bool joined() const { return joined_ != 0; }
    bool multicast() const { return multicast_ != 0; }

    static std::unique_lock<std::mutex> lock();
    // Closes every joined descriptor (e.g. in a child after fork).
    static void clear();

    static std::mutex c_proc_lock;
    static std::set<int> c_proc_list;  // guarded by c_proc_lock
    static bool c_log_trace_on;

private:
    platform::base::UniqueFd fd_;
    std::uint8_t joined_ = 0;
    std::uint8_t multicast_ = 1;
    std::uint32_t group_ = 0;  // network byte order, set when joined
};
