// The reconfiguration locks of an id: an NMOS controller thread takes the
// configuration lock while it reconfigures, the application takes the
// initialisation lock while it sets the stream up, and the application
// learns of a reconfiguration from the result of its next select, read or
// write (QVN_ERR_NMOS_PENDING).
//
// States: 0 free, 1 configuration lock held, 2 reconfigured and not yet
// acknowledged, 3 initialisation lock held.

#include "streaming/core/api/qvn_api_table.h"

namespace {

using namespace qvn::api;

constexpr std::uint32_t kFree = 0;
constexpr std::uint32_t kConfLocked = 1;
constexpr std::uint32_t kReconfigured = 2;
constexpr std::uint32_t kAppLocked = 3;

// Waits while the state is `busy`; false when the id went away meanwhile.
bool waitWhile(strm_table& e, Lock& lock, std::uint32_t busy)
{
    const std::uint64_t generation = e.generation;
    e.cv.wait(lock, [&]() { return !e.usable() || e.generation != generation || e.nmos_state != busy; });
    return e.usable() && e.generation == generation;
}

qvn_result_t appInitLock(strm_table& e, Lock& lock)
{
    if (!waitWhile(e, lock, kConfLocked)) {
        return QVN_ERR_BAD_ID;
    }
    if (e.nmos_state == kAppLocked) {
        return QVN_ERR_WRONG_STATE;
    }
    e.nmos_state = kAppLocked;
    e.cv.notify_all();
    return QVN_SUCCESS;
}

qvn_result_t release(strm_table& e, std::uint32_t held, std::uint32_t next)
{
    if (e.nmos_state != held) {
        return QVN_ERR_WRONG_STATE;
    }
    e.nmos_state = next;
    e.cv.notify_all();
    return QVN_SUCCESS;
}

}  // namespace

extern "C" {

qvn_result_t qvn_nmos_conf_lock(int id)
{
    return withId(id, [&](strm_table& e, Lock& lock) -> qvn_result_t {
        if (!waitWhile(e, lock, kAppLocked)) {
            return QVN_ERR_BAD_ID;
        }
        if (e.nmos_state == kConfLocked) {
            return QVN_ERR_WRONG_STATE;
        }
        e.nmos_state = kConfLocked;
        e.cv.notify_all();
        if (e.select_in_progress) {
            // The running select leaves the stream, sees the lock and
            // returns QVN_ERR_NMOS_PENDING; the handle selects again after.
            qvn_handle_t handle = e.handle;
            qvn_enable_select_v1(handle, false);
            e.cv.wait(lock, [&]() { return !e.select_in_progress; });
            if (e.usable() && e.handle == handle) {
                qvn_enable_select_v1(handle, true);
            }
        }
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_nmos_conf_unlock(int id)
{
    return withId(id, [&](strm_table& e, Lock&) { return release(e, kConfLocked, kReconfigured); });
}

qvn_result_t qvn_nmos_app_init_lock(int id)
{
    return withId(id, [&](strm_table& e, Lock& lock) { return appInitLock(e, lock); });
}

qvn_result_t qvn_nmos_app_init_unlock(int id)
{
    return withId(id, [&](strm_table& e, Lock&) { return release(e, kAppLocked, kFree); });
}

qvn_result_t qvn_clear_nmos_reconfig(int id, qvn_media_format_t* media, qvn_ip_conf_t* ip)
{
    qvn_result_t r = qvn_nmos_app_init_lock(id);
    if (r != QVN_SUCCESS) {
        return r;
    }
    qvn_result_t first = qvn_get_media_conf(id, nullptr, media, nullptr);
    if (first == QVN_SUCCESS && ip != nullptr) {
        first = qvn_get_ip_conf(id, ip);
    }
    r = qvn_nmos_app_init_unlock(id);
    return first != QVN_SUCCESS ? first : r;
}

}  // extern "C"
