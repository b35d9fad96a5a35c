/*
 * Keeps one process-wide pair of backend factories and makes a backend from them on request,
 * throwing when none is registered.
 */
#include "streaming/core/rtp/qvn_rtp_if.h"

#include <mutex>

#include "streaming/core/frame/qvn_exception.h"

namespace {

struct Defaults {
    std::mutex mutex;
    qvn_rcv_factory rcv;  // guarded by mutex
    qvn_snd_factory snd;  // guarded by mutex
};

Defaults& defaults()
{
    // Built on first use, so registration may run during static initialisation.
    static Defaults d;
    return d;
}

}  // namespace

void qvn_set_default_rtp_backends(qvn_rcv_factory rcv, qvn_snd_factory snd)
{
    Defaults& d = defaults();
    std::lock_guard lock(d.mutex);
    d.rcv = std::move(rcv);
    d.snd = std::move(snd);
}

std::unique_ptr<qvn_rcv_if> qvn_create_default_rcv()
{
    qvn_rcv_factory f;
    {
        Defaults& d = defaults();
        std::lock_guard lock(d.mutex);
        // Copied under the lock and called outside it, so the factory may itself use these
        // functions without deadlock.
        f = d.rcv;
    }
    if (!f) {
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 269);
    }
    return f();
}

std::unique_ptr<qvn_snd_if> qvn_create_default_snd()
{
    qvn_snd_factory f;
    {
        Defaults& d = defaults();
        std::lock_guard lock(d.mutex);
        f = d.snd;
    }
    if (!f) {
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 245);
    }
    return f();
}
