/*
 * Connects the library to the card plug-in and turns a stream's two address legs into one media
 * device. The rx and tx entry points differ only in the direction they hand to
 * create_media_device, which builds a record for each leg in use and passes both, with their
 * ownership, to the plug-in. Opening, closing and the clock function are forwarded to plug-in
 * calls. Tracing hangs on g_log_trace_on, which the trace helper reads and both log_trace_on
 * overloads write; the overload with a module name also reaches the flags of the lock and file
 * helpers and of the plug-in.
 */
#include "streaming/core/system/system_macOS.h"

#include <array>

#include "streaming/core/frame/qvn_log.h"
#include "streaming/core/util/qvn_util_flock.h"
#include "streaming/zir/plugin/qvn_media_device.h"


bool g_log_trace_on = false;

namespace {

constexpr const char* kCategory = "system";

// Callers pass __LINE__ themselves, because inside this helper it would give the helper's own
// line.
void trace(int line, const char* function)
{
    if (g_log_trace_on) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] qvn_zir_system_macOS::%s()", line, function);
    }
}

}  // namespace

std::int32_t open_system_macOS()
{
    return plugin_open_device(std::string());
}

std::int32_t close_system_macOS()
{
    // The plug-in's result is not passed on; callers get 0 whatever it was.
    plugin_close_device();
    return 0;
}

qvn_epoch_func_t get_epoch_func_system_macOS()
{
    return plugin_get_epoch_func_ptr();
}

std::unique_ptr<qvn_media_device_if> system_macOS::create_media_device_rx(std::uint32_t primary,
                                                                          std::uint32_t secondary,
                                                                          bool allow_secondary,
                                                                          qvn_media_config* config)
{
    trace(__LINE__, "create_media_device_rx");
    return create_media_device(primary, secondary, allow_secondary, true, config);
}

std::unique_ptr<qvn_media_device_if> system_macOS::create_media_device_tx(std::uint32_t primary,
                                                                          std::uint32_t secondary,
                                                                          bool allow_secondary,
                                                                          qvn_media_config* config)
{
    trace(__LINE__, "create_media_device_tx");
    return create_media_device(primary, secondary, allow_secondary, false, config);
}

std::unique_ptr<qvn_media_device_if> system_macOS::create_media_device(std::uint32_t primary,
                                                                       std::uint32_t secondary,
                                                                       bool allow_secondary, bool receive,
                                                                       qvn_media_config* config)
{
    trace(__LINE__, "create_media_device");
    // A second leg that the caller did not allow refuses the whole request, before anything is
    // allocated, instead of falling back to the first leg alone.
    if (secondary != 0 && !allow_secondary) {
        return nullptr;
    }
    // A leg with address 0 stays null, which the plug-in accepts. The unique_ptr frees the first
    // record if building the second one throws.
    std::unique_ptr<qvn_net_device> first;
    std::unique_ptr<qvn_net_device> second;
    if (primary != 0) {
        first.reset(qvn_net_device_factory(primary));
    }
    if (secondary != 0) {
        second.reset(qvn_net_device_factory(secondary));
        second->secondary = 1;
    }
    // release() gives both records up to the plug-in, which takes ownership of them; a second
    // owner here would delete them twice. A null result becomes an empty pointer for the caller.
    return std::unique_ptr<qvn_media_device_if>(plugin_new_media_device_zir(
        first.release(), second.release(), receive ? QVN_IO_RECEIVE : QVN_IO_SEND, config));
}

qvn_net_device* system_macOS::qvn_net_device_factory(std::uint32_t address)
{
    trace(__LINE__, "qvn_net_device_factory");
    auto* device = new qvn_net_device();
    device->address = address;
    return device;
}

void system_macOS::log_trace_on(bool on)
{
    g_log_trace_on = on;
}

void system_macOS::log_trace_on(std::string module, bool on)
{
    // rfind from position 0 can match only at the beginning: "all,zir" switches everything, while
    // "flock,all" falls through to the word search and changes just the flock flags.
    if (module.rfind("all", 0) == 0) {
        g_log_trace_on = on;
        flock_member::c_log_trace_on = on;
        flock_local::c_log_trace_on = on;
        fd_member::c_log_trace_on = on;
        plugin_log_trace_on_zir(on);
        if (g_log_trace_on) {
            qvn::log(kCategory, qvn::LogType::Debug, "[%d] qvn_zir_system_macOS::%s(): set: %d", __LINE__,
                     "log_trace_on", 4);
        }
        return;
    }
    // Counts matched module words, not flags: "flock,fopen" gives 2 although three flags change.
    int found = 0;
    if (module.find("system_macOS") != std::string::npos) {
        g_log_trace_on = on;
        ++found;
    }
    if (module.find("flock") != std::string::npos) {
        flock_member::c_log_trace_on = on;
        flock_local::c_log_trace_on = on;
        ++found;
    }
    if (module.find("fopen") != std::string::npos) {
        fd_member::c_log_trace_on = on;
        ++found;
    }
    if (module.find("zir") != std::string::npos) {
        plugin_log_trace_on_zir(on);
        ++found;
    }
    if (found == 0) {
        qvn::log(kCategory, qvn::LogType::Default, "[%d] qvn_zir_system_macOS::%s(): failed to set[%s]", __LINE__,
                 "log_trace_on", module.c_str());
        return;
    }
    // Tested after the update, so the confirmation appears only while this layer's own flag is on;
    // switching that flag off is silent.
    if (g_log_trace_on) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] qvn_zir_system_macOS::%s(): set: %d", __LINE__,
                 "log_trace_on", found);
    }
}

std::string system_macOS::lock_root()
{
    trace(__LINE__, "lock_root");
    return lock_root_;
}
