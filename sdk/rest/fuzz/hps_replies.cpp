// Every reply handler of the HPS client on one reply body: the envelope
// (HpsHttpHelper::handle_json), then each operation's reading of the
// payload, and the polling thread's summary. The operations turn a
// std::exception of the reading into a failure, so only other escapes, a
// crash or a sanitizer report count.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "sdk/log/zirLog.h"
#include "sdk/rest/hpsClient.h"

namespace {

void discard(zir_log_level_t, const char*, void*) {}

template <class F>
void guarded(F&& body)
{
    try {
        body();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool logOpen = [] {
        zir_log_config_t config{ZIR_LOG_ERROR};
        return zirLog_open(&config, ZIR_LOG_SINK_CALLBACK, discard, nullptr) == 0;
    }();
    (void)logOpen;

    HttpResult reply;
    reply.ok = true;
    reply.status = 200;
    reply.body.assign(reinterpret_cast<const char*>(data), size);

    nlohmann::ordered_json payload;
    if (HpsHttpHelper::handle_json(reply, payload) == 1) {
        guarded([&] {
            std::vector<inteface_info> list;
            hps_reply::interfaces(payload, list);
        });
        guarded([&] { hps_reply::has_ip_address(payload, "10.0.0.2"); });
        guarded([&] { hps_reply::igmp_list(payload); });
        guarded([&] { hps_reply::fw_status(payload); });
        guarded([&] {
            std::string user1;
            std::string user2;
            hps_reply::firmware_info(payload, user1, user2);
        });
        guarded([&] {
            std::string text;
            hps_reply::hwmon_info(payload, text, false);
            hps_reply::hwmon_info(payload, text, true);
        });
        {
            hps_hwmon record;
            hps_reply::hwmon(payload, record);  // documented not to throw
        }
        guarded([&] {
            PtpMaster master;
            hps_reply::ptp_master(payload, master);
            to_string(master);
        });
        guarded([&] {
            PtpManagement management;
            hps_reply::ptp_management(payload, management);
            to_string(management);
        });
        // The polling thread reads both replies' data.
        {
            hps_ptp_sm sm;
            hps_reply::ptp_summary_of_data(payload, payload, sm);  // documented not to throw
            hps_reply::ptp_summary_of_data(payload, nlohmann::ordered_json::object(), sm);
        }
        guarded([&] {
            const std::string text = payload.dump(4);
            hps_ptp_sm sm;
            hps_reply::ptp_summary(text, text, sm);
            hps_reply::ptp_summary(text, "{}", sm);
        });
    }
    // The polling thread on raw text as well.
    hps_ptp_sm sm;
    hps_reply::ptp_summary(reply.body, reply.body, sm);
    return 0;
}
