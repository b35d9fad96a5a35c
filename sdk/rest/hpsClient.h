#pragma once
// Client of the REST API that one card's HPS serves over IP.
//
// `hpsClient` is bound to one HPS ("http://" + address + ":" + port +
// "/api/v1.0") through its own `HttpClient` and offers one operation per HPS
// resource. Opened with threads it also runs two workers beside its caller:
// the alive thread (POST "/alive/<pid>" once, then PATCH every 2 s) and the
// PTP polling thread (PTP master and management data at once, then every
// 60 s) whose summary `get_hps_ptp_sm_backgroud` hands out without a request.
//
// Results: 0 or -1 (or a text, or a flag); every failure is logged at error
// level through the SDK's logging front end. No JSON error of a reply
// escapes an operation: a reply of an unexpected shape fails the operation.
//
// Thread model: `hpsClient` holds no lock. Its REST operations may run from
// several threads at once (each request has its own transfer handle); the
// alive and polling threads do so beside the caller. The open operations and
// the destructor must not run while any other operation of the same client
// runs. The destructor stops and joins both threads; a thread waiting for
// its next turn returns at once, one inside a request finishes that request.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver-client/ThreadManager.h"
#include "sdk/rest/zirClient.h"

// One network interface of the HPS, as "/hps/info/networks" lists it.
struct inteface_info {
    std::string if_name;
    std::string ip_addr;  // dotted IPv4
    std::string netmask;  // dotted IPv4
    std::string hw_addr;  // "xx:xx:xx:xx:xx:xx"
};

// An IGMP join or leave of one stream: one leg per network path, the
// primary first. A leg that is not used keeps its three texts empty and is
// sent all the same.
struct hps_igmp_leg {
    std::string dst_ip_addr;      // group address, dotted
    std::string if_name;          // HPS interface, e.g. "maceth0"
    std::string ssm_source_addr;  // source of a source-specific join, dotted, or empty
};
struct hps_igmp {
    std::array<hps_igmp_leg, 2> legs;
};

// The HPS's PTP master data ("/hps/ptp/master"); members follow the keys.
struct PtpMaster {
    struct ClockQuality {
        int32_t clockAccuracy = 0;
        int32_t clockClass = 0;
        int32_t offsetScaledLogVariance = 0;
    };
    struct PortIdentity {
        std::string clockIdentity;
        int32_t portNumber = 0;
    };
    int32_t currentUtcOffset = 0;  // s
    int32_t currentUtcOffsetValid = 0;
    int32_t eth_num = 0;
    ClockQuality grandmasterClockQuality;
    std::string grandmasterIdentity;
    int32_t grandmasterPriority1 = 0;
    int32_t grandmasterPriority2 = 0;
    int32_t leap59 = 0;
    int32_t leap61 = 0;
    int32_t logMinDelayReqInterval = 0;  // log2 s
    int32_t logSyncInterval = 0;         // log2 s
    std::string parentIpAddr;
    PortIdentity parentPortIdentity;
    int32_t stepsRemoved = 0;
    int32_t timeSource = 0;
    int32_t two_step_mode = 0;
};

// The SMPTE ST 2059-2 synchronization metadata ("/hps/ptp/management").
struct PtpManagement {
    struct DaylightSaving {
        int32_t curr_dst = 0;
        int32_t dst_at_next_discontinuity = 0;
        int32_t dst_at_prev_jam_event = 0;
    };
    struct FrameRate {
        int32_t denominator = 0;
        int32_t numerator = 0;
    };
    struct TimeAddressFlags {
        int32_t color_frame = 0;
        int32_t drop_frame = 0;
    };
    int32_t currentLocalOffset = 0;  // s
    DaylightSaving daylightSaving;
    FrameRate defaultSystemFrameRate;
    int32_t jumpSeconds = 0;  // s
    int32_t leapSecondJump = 0;
    int32_t masterLockingStatus = 0;      // 4: locked
    int32_t previousJamLocalOffset = 0;  // s
    TimeAddressFlags timeAddressFlags;
    uint64_t timeOfNextJam = 0;      // s (PTP time)
    uint64_t timeOfNextJump = 0;     // s (PTP time)
    uint64_t timeOfPreviousJam = 0;  // s (PTP time)
};

// The HPS hardware monitor ("/hps/hwmon/info"): its sensor entries.
struct hps_hwmon_entry {
    std::string label;
    // Integer values only: a member that is missing or of another type (a
    // fraction included) has none.
    std::optional<int64_t> input;
    std::optional<int64_t> max;
    std::optional<int64_t> critical;
};
struct hps_hwmon {
    bool is_list = false;  // the reply data was a JSON array
    // The array's objects that carry a text "label", in reply order.
    std::vector<hps_hwmon_entry> entries;
};

// Summary of the synchronization metadata that the polling thread keeps.
struct hps_ptp_sm {
    int32_t currentLocalOffset = 0;      // s
    int32_t jumpSeconds = 0;             // s
    uint64_t timeOfNextJump = 0;         // s
    uint64_t timeOfNextJam = 0;          // s
    uint64_t timeOfPreviousJam = 0;      // s
    int32_t previousJamLocalOffset = 0;  // s
    bool dst_at_next_discontinuity = false;
    bool leapSecondJump = false;
    bool drop_frame = false;
    bool masterLockingStatus = false;  // master locked (status 4)
    int32_t currentUtcOffset = 0;      // s, from the PTP master data
};

// Text renderings of the records, one "key: value" line per field (nested
// records indented), for programs and logs.
std::string to_string(const inteface_info& info);
std::string to_string(const PtpMaster& master);
std::string to_string(const PtpManagement& management);
std::string to_string(const hps_ptp_sm& sm);

// Judges HTTP results of the HPS. Stateless; every rejection is logged at
// error level.
class HpsHttpHelper {
public:
    // true when the result is a 2xx reply.
    static bool handle(const HttpResult& result);
    // 1 with `data` set to the reply's payload: the "data" member of a root
    // object that has one (a text member holding a JSON document is that
    // document), else the whole root; 0 when the reply failed or its body is
    // not JSON.
    static int handle_json(const HttpResult& result, nlohmann::ordered_json& data);
    // 1 when `handle` passes and `file` exists, else 0.
    static int handle_download(const HttpResult& result, const std::string& file);
};

// The reading of each operation's reply data (the payload that
// HpsHttpHelper::handle_json leaves), apart from its request so that it can
// run without a network. Each gives the operation's result for that data; a
// JSON error of the data (a value of another type, a missing key) is thrown,
// which the operations turn into a logged failure.
namespace hps_reply {
int interfaces(const nlohmann::ordered_json& data, std::vector<inteface_info>& list);  // appends
bool has_ip_address(const nlohmann::ordered_json& data, const std::string& address);
std::string igmp_list(const nlohmann::ordered_json& data);
std::string fw_status(const nlohmann::ordered_json& data);
void firmware_info(const nlohmann::ordered_json& data, std::string& user1, std::string& user2);
int hwmon_info(const nlohmann::ordered_json& data, std::string& text, bool as_json);
// Never throws: what the record cannot hold is left out.
void hwmon(const nlohmann::ordered_json& data, hps_hwmon& record);
void ptp_master(const nlohmann::ordered_json& data, PtpMaster& record);
void ptp_management(const nlohmann::ordered_json& data, PtpManagement& record);
// The polling thread's summary of one poll from the two texts the text forms
// of get_ptp_master and get_ptp_management give; false (logged, nothing
// thrown) when a text is not JSON or a value has another type.
bool ptp_summary(const std::string& master_text, const std::string& management_text, hps_ptp_sm& out);
// The same from the two replies' data, as the polling thread reads them.
bool ptp_summary_of_data(const nlohmann::ordered_json& master, const nlohmann::ordered_json& management,
                         hps_ptp_sm& out);
}  // namespace hps_reply

// Timing of the background threads. The defaults are the product's; tests
// shorten them.
struct hpsThreadTiming {
    std::chrono::milliseconds alive_interval{2000};   // between renewals
    std::chrono::milliseconds polling_period{60000};  // between PTP polls
    std::chrono::milliseconds first_poll_wait{2000};  // the open waits this long for the first poll
};

// Registers the process with the HPS once, then renews the registration.
class ThreadManagerClientAlive : public ThreadManager {
public:
    using Hook = std::function<int(int)>;
    ThreadManagerClientAlive(int pid, Hook first, Hook periodic,
                             std::chrono::milliseconds interval = std::chrono::seconds(2));
    ~ThreadManagerClientAlive() override;

protected:
    // Nothing escapes: a failure is logged and ends the thread.
    void run_thread() override;

private:
    void run();

    int pid_;
    Hook first_;     // POST "/alive/<pid>"
    Hook periodic_;  // PATCH "/alive/<pid>"
    std::chrono::milliseconds interval_;
};

// Polls the PTP master and management data and keeps their summary.
class ThreadManagerClientPolling : public ThreadManager {
public:
    // Fills the reply data of one request; 0 or -1.
    using Hook = std::function<int(nlohmann::ordered_json&)>;
    ThreadManagerClientPolling(Hook master, Hook management,
                               std::chrono::milliseconds period = std::chrono::seconds(60));
    ~ThreadManagerClientPolling() override;

    // Copies the record when the polling runs: 0; otherwise -1, `out` unchanged.
    int get_hps_ptp_sm(hps_ptp_sm& out);
    // Waits until the first poll filled the record or `timeout` passed;
    // returns whether it did.
    bool wait_first_poll(std::chrono::milliseconds timeout);

protected:
    // Nothing escapes: a failure is logged and ends the polling.
    void run_thread() override;

private:
    void run();
    // One poll: both requests, then the record. false ends the polling.
    bool poll_once();

    Hook master_;      // the PTP master data
    Hook management_;  // the PTP management data
    std::chrono::milliseconds period_;
    bool first_poll_ = false;  // guarded by mutex_
    std::condition_variable first_poll_cv_;
    hps_ptp_sm record_{};  // guarded by mutex_
};

class hpsClient {
public:
    hpsClient();
    ~hpsClient();
    hpsClient(const hpsClient&) = delete;
    hpsClient& operator=(const hpsClient&) = delete;

    // Opens the client on an HPS address and a decimal port text. -1 for an
    // empty address or a port text without a number (nothing changes then),
    // or when the HPS does not answer its interface list.
    int open_config(const std::string& address, const std::string& port, bool with_threads);
    // Opens on the HPS of the device of the boot configuration file at
    // `path` whose "hps_access" "ifnames" hold `ifname`. -1 without a log
    // when the file cannot be opened; -1 with a log when it is not JSON, no
    // device matches or the matching device's "hps_access" is malformed.
    int open_config_ifname(const std::string& path, bool with_threads, const std::string& ifname);
    // Opens on the HPS of the device whose "maceth0" (or else "maceth1")
    // "ip_addr" equals `address`; failures as for open_config_ifname.
    int open_config_ipaddr(const std::string& path, bool with_threads, const std::string& address);

    std::string get_url();
    std::string get_address();
    void get_version(uint16_t& major, uint16_t& minor, uint16_t& patch);
    // Dotted text of a host-order IPv4 address, most significant byte first.
    static std::string convert2string(uint32_t address);

    // Timing of the threads of the next open with threads.
    void set_thread_timing(const hpsThreadTiming& timing);

    // REST operations (0 / -1 unless said otherwise).
    int get_interface_info(std::vector<inteface_info>& list);  // appends
    int get_interface_info();                                   // appends to interface_list
    bool exist_ip_address(std::string address);
    int igmp_join(hps_igmp& request);
    int igmp_leave(hps_igmp& request);
    // One line "[pid]: group" per join; "Fail get IGMP List" on failure.
    std::string get_igmp_list();
    int fw_upload(std::string file);
    int fw_start(bool start, std::string md5);
    // The HPS's firmware status text ("idle" when no write runs); empty on failure.
    std::string get_fw_status();
    int get_firmware_info(std::string& user1, std::string& user2);
    int fw_switch(uint8_t image);
    int registry_alive(int pid);
    int keep_alive(int pid);
    int get_hwmon_info(std::string& text, bool as_json);  // the text forms, for programs
    int get_hwmon_info(hps_hwmon& record);
    int start_tcpdump(const std::string& if_name, uint16_t seconds);
    int get_log_tmp(std::string file);
    int get_ptp_master(std::string& text);          // data indented by 4
    int get_ptp_management(std::string& text);      // data indented by 4
    int get_ptp_master(PtpMaster& record);          // replaced only when complete
    int get_ptp_management(PtpManagement& record);  // replaced only when complete
    int reconfig_network(const std::string& command);
    // The polling thread's record, without a request; -1 when no polling runs.
    int get_hps_ptp_sm_backgroud(hps_ptp_sm& out);

    // Low-level requests, the HTTP result unjudged. The JSON body texts must
    // be JSON (a parse error reaches the caller as the JSON library's
    // exception); the one-argument forms send "null".
    HttpResult http_get(std::string path);
    HttpResult http_get(std::string path, const std::string& file);
    HttpResult http_post(std::string path);
    HttpResult http_patch(std::string path);
    HttpResult http_delete(std::string path);
    HttpResult http_post(std::string path, std::string json_text);
    HttpResult http_patch(std::string path, std::string json_text);
    HttpResult http_delete(std::string path, std::string json_text);
    HttpResult http_post_file(std::string path, std::string file);

    // Interfaces read by every open (appended to, never cleared).
    std::vector<inteface_info> interface_list;

private:
    int _open_config(bool with_threads);
    void setting_thread();
    void stop_threads();
    // The request's data by the envelope rule; false (logged) when the
    // request or the envelope failed.
    bool get_data(const std::string& path, nlohmann::ordered_json& data);
    // false (logged) before the first open.
    bool opened();

    int pid_;
    std::string address_;
    uint16_t port_ = 0;
    std::string base_url_;
    std::unique_ptr<HttpClient> http_;
    std::unique_ptr<ThreadManagerClientAlive> alive_;
    std::unique_ptr<ThreadManagerClientPolling> polling_;
    hpsThreadTiming timing_;
};
