// Opening and closing the library, its version and the process-wide state.

#include <unistd.h>

#include <cstdlib>

#include "streaming/core/api/qvn_api.h"
#include "streaming/core/api/qvn_api_layout.h"
#include "streaming/core/conv/qvn_conv.h"
#include "streaming/core/frame/qvn_env.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/system/system_macOS.h"
#include "streaming/core/time/qvn_time.h"

namespace {

bool g_open = false;
// Closing deinitialises this object but keeps it. It is destroyed only when the next qvn_open_v1
// replaces it.
std::unique_ptr<qvn_env_if> gp_env;
int g_internal_bind_core = -1;
std::uint32_t g_ptp_clock_ip = 0;
std::uint32_t g_gpu_device = 0;
bool g_dump_mbit_info = false;
std::function<std::unique_ptr<qvn_env_if>()> g_env_factory;

constexpr std::uint8_t kMajor = 3;
constexpr std::uint8_t kMinor = 30;
constexpr std::uint8_t kPatch = 8;

}  // namespace

void qvn_env_zir::init(int, unsigned int)
{
    if (open_system_macOS() != 0) {
        qvn_throw(QVN_ERR_NOT_OPEN, 1);
    }
    // Reached only when the cards opened, because qvn_throw does not return. qvn_system_init reads
    // the time afterwards, so the clock must be registered here first.
    util_register_handler_tai_ns(get_epoch_func_system_macOS());
}

void qvn_env_zir::deinit()
{
    close_system_macOS();
}

namespace qvn {

bool isOpen()
{
    return g_open;
}
int internalBindCore()
{
    return g_internal_bind_core;
}
std::uint32_t ptpClockAddress()
{
    return g_ptp_clock_ip;
}
std::uint32_t gpuDevice()
{
    return g_gpu_device;
}
bool dumpMbitInfo()
{
    return g_dump_mbit_info;
}

// Takes effect at the next qvn_open_v1, which calls the factory if it holds a function and
// otherwise builds a qvn_env_zir. The current environment is left as it is.
void setEnvironmentFactory(std::function<std::unique_ptr<qvn_env_if>()> factory)
{
    g_env_factory = std::move(factory);
}

}  // namespace qvn

extern "C" {

void qvn_get_version_v1(qvn_version_t* version)
{
    if (version == nullptr) {
        return;
    }
    version->major = kMajor;
    version->minor = kMinor;
    version->patch = kPatch;
}

// Unlike qvn_get_version_v1, which leaves reserved1 untouched, this also clears that field.
void qvn_get_version(qvn_version_t* version)
{
    if (version == nullptr) {
        return;
    }
    qvn_get_version_v1(version);
    version->reserved1 = 0;
}

// Counts only for a direct qvn_open_v1 call, since qvn_open overwrites the value from its own
// configuration.
void qvn_init_internal_bind_core_num(int core)
{
    g_internal_bind_core = core;
}

void qvn_init_ptp_clock_ip(uint32_t address)
{
    g_ptp_clock_ip = address;
}

void qvn_init_dump_mbit_info(bool on)
{
    g_dump_mbit_info = on;
}

qvn_result_t qvn_open(const qvn_open_conf_t* conf)
{
    return qvn::guard([&]() -> qvn_result_t {
        qvn_open_conf_t copy{};
        int core = -1;
        if (conf != nullptr) {
            copy = *conf;
            // Swaps 0 and -1 and passes other values through: 0 becomes -1, -1 becomes 0 and 3
            // stays 3. A zeroed configuration therefore gives the same -1 as a null one.
            core = copy.bind_core == 0 ? -1 : copy.bind_core == -1 ? 0 : copy.bind_core;
        }
        g_internal_bind_core = core;
        g_ptp_clock_ip = copy.ptp_clock_ip;
        return qvn_open_v1(&copy);
    });
}

qvn_result_t qvn_open_v1(const qvn_open_conf_t* conf)
{
    return qvn::guard([&]() -> qvn_result_t {
        if (g_open) {
            return QVN_ERR_ALREADY_OPEN;
        }
        qvn_open_conf_t copy{};
        if (conf != nullptr) {
            copy = *conf;
        }
        gp_env.reset();
        gp_env = g_env_factory ? g_env_factory() : std::make_unique<qvn_env_zir>();
        // A throw here ends in guard as a result code with g_open still false, so the library can
        // be opened again.
        gp_env->init(g_internal_bind_core, g_ptp_clock_ip);
        const qvn_result_t result = qvn_system_init(&copy, g_internal_bind_core);
        if (result != QVN_SUCCESS) {
            // The cards were opened by init; a failed open leaves the
            // library closed, so they are released again.
            gp_env->deinit();
            return result;
        }
        // Set last, so isOpen() reports true only after both the environment and the system set-up
        // succeeded.
        g_open = true;
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_close(void)
{
    return qvn_close_v1();
}

// A second close returns QVN_ERR_NOT_OPEN and does not deinitialise the environment again.
qvn_result_t qvn_close_v1(void)
{
    return qvn::guard([&]() -> qvn_result_t {
        if (!g_open) {
            return QVN_ERR_NOT_OPEN;
        }
        if (gp_env) {
            gp_env->deinit();
        }
        qvn_system_cleanup();
        g_open = false;
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_system_init(const qvn_open_conf_t* conf, int)
{
    return qvn::guard([&]() -> qvn_result_t {
        const std::uint64_t now = gp_tai_ns_handler(nullptr);
        // Mixing in the process id gives processes started at the same instant different seeds.
        // The unsigned sum may wrap harmlessly: with 32-bit unsigned, 1200 + 4294967295 gives
        // 1199.
        std::srand(static_cast<unsigned>(::getpid()) + static_cast<unsigned>(now & 0xFFFFFFFFu));
        init_developer_debugging_conf();
        g_gpu_device = conf != nullptr ? conf->gpu_device : 0;
        // A failure is returned as a code, on which qvn_open_v1 deinitialises the environment it
        // has just set up.
        if (video_convert_cuda_init(static_cast<int>(g_gpu_device)) != 0) {
            return QVN_ERR_GPU_SELECT;
        }
        return QVN_SUCCESS;
    });
}

void qvn_system_cleanup(void)
{
}

qvn_result_t qvn_get_ptp_sm(qvn_ptp_sm_t* out)
{
    return qvn::guard([&]() -> qvn_result_t {
        if (out == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        // Any nonzero return from the query becomes QVN_ERR_UNEXPECTED, so the caller does not see
        // the original value.
        return get_ptp_sm_fromHPS(out) == 0 ? QVN_SUCCESS : QVN_ERR_UNEXPECTED;
    });
}

}  // extern "C"
