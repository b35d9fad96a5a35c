/*
 * Talks to the HPS service over HTTP and turns its JSON replies into records, texts and return
 * codes. An operation of hpsClient sends its request through http_, HpsHttpHelper checks the
 * result and unwraps the payload, an hps_reply function reads it, and guarded turns an exception
 * on the way into the operation's failure value. Opening the client replaces http_, probes the
 * service with an interface request and can start two threads, one for the alive messages and one
 * that polls the PTP data. Both threads call back into the client and use http_, so they are
 * joined before http_ is replaced or destroyed.
 */
#include "sdk/rest/hpsClient.h"
#include "platform/base/file_stream.h"

#include <unistd.h>

#include <filesystem>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "platform/base/bounded_json.h"
#include "sdk/log/zirLog.h"

using ordered_json = nlohmann::ordered_json;

namespace {

// Paths relative to the base URL that several operations share. The two PTP paths serve the
// polling hooks as well as the get_ptp_master and get_ptp_management calls, so a change here
// reaches both.
constexpr const char* kNetworks = "/hps/info/networks";
constexpr const char* kIgmp = "/hps/control/igmp";
constexpr const char* kPtpMaster = "/hps/ptp/master";
constexpr const char* kPtpManagement = "/hps/ptp/management";

// Runs one operation of the client; a JSON or standard-library error of the
// reply (a value of another type, a missing key) fails it with `failure`
// rather than escaping to the caller or ending a thread.
template <class T, class F>
T guarded(const char* operation, T failure, F&& body)
{
    // T is deduced from `failure`, and the body's result is converted to it; callers pass -1,
    // false or a string. Only std::exception is caught, so something else thrown passes through,
    // which is why threadTop has a second handler.
    try {
        return body();
    } catch (const std::exception& e) {
        ZIRLOG_ERROR("Fail {}: {}", operation, e.what());
    }
    return failure;
}

// A number of a reply as T. Booleans read as 0/1 and fractions are cut
// toward zero, as the JSON library's own conversion does; a value T cannot
// hold is refused with a JSON error naming the key, where the library's
// conversion would wrap it or, for a fraction, be undefined.
template <class T>
T checkedNumber(const ordered_json& value, const char* key)
{
    static_assert(std::is_integral_v<T>);
    using Limits = std::numeric_limits<T>;
    bool fits = true;
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values. Read through int64_t, a value such as 18446744073709551615 would turn into -1 and be
    // judged by the wrong limit.
    if (value.is_number_unsigned()) {
        fits = value.get<uint64_t>() <= static_cast<uint64_t>(Limits::max());
    } else if (value.is_number_integer()) {
        const auto n = value.get<int64_t>();
        // Non-negative values are compared as uint64_t, since the maximum of a uint64_t target
        // does not fit into int64_t. A negative value passes only for a signed T: -1 is refused
        // for uint64_t, and -2147483649 is refused for int32_t.
        fits = n >= 0 ? static_cast<uint64_t>(n) <= static_cast<uint64_t>(Limits::max())
                      : Limits::is_signed && n >= static_cast<int64_t>(Limits::min());
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bounds lie one unit outside the range because the conversion cuts toward zero. For
        // uint8_t, 255.9 passes and becomes 255 and -0.5 passes and becomes 0, while 256.0 and
        // -1.0 are refused.
        fits = d > static_cast<double>(Limits::min()) - 1.0 && d < static_cast<double>(Limits::max()) + 1.0;
    }
    if (!fits) {
        // The library's out_of_range derives from std::exception, so the handlers in guarded and
        // ptp_summary_of_data catch it together with the errors for missing keys and wrong types.
        throw ordered_json::out_of_range::create(
            406, fmt::format("value of key '{}' ({}) is out of range", key, value.dump()), &value);
    }
    // Everything else (text, null, objects) makes the library throw its own
    // type error.
    return value.get<T>();
}

// Reads one required key. A missing key or an object of another type throws from at(), and `out`
// is assigned only after the conversion has succeeded. Integral targets take the range check;
// others, such as texts, use the library's conversion directly.
template <class T>
void readKey(const ordered_json& object, const char* key, T& out)
{
    if constexpr (std::is_integral_v<T>) {
        out = checkedNumber<T>(object.at(key), key);
    } else {
        out = object.at(key).get<T>();
    }
}

// Every key read here is required, in contrast to summarize, which tolerates absent ones. The
// fields are filled one after the other, so a throw halfway leaves the earlier ones changed; a
// caller that must keep its old record reads into a local first, as hpsClient::get_ptp_master
// does.
bool fromJson(const ordered_json& d, PtpMaster& m)
{
    readKey(d, "currentUtcOffset", m.currentUtcOffset);
    readKey(d, "currentUtcOffsetValid", m.currentUtcOffsetValid);
    readKey(d, "eth_num", m.eth_num);
    // The reference points into `d`, so nothing is copied. A missing group throws here, before its
    // members are read.
    const auto& q = d.at("grandmasterClockQuality");
    readKey(q, "clockAccuracy", m.grandmasterClockQuality.clockAccuracy);
    readKey(q, "clockClass", m.grandmasterClockQuality.clockClass);
    readKey(q, "offsetScaledLogVariance", m.grandmasterClockQuality.offsetScaledLogVariance);
    readKey(d, "grandmasterIdentity", m.grandmasterIdentity);
    readKey(d, "grandmasterPriority1", m.grandmasterPriority1);
    readKey(d, "grandmasterPriority2", m.grandmasterPriority2);
    readKey(d, "leap59", m.leap59);
    readKey(d, "leap61", m.leap61);
    readKey(d, "logMinDelayReqInterval", m.logMinDelayReqInterval);
    readKey(d, "logSyncInterval", m.logSyncInterval);
    readKey(d, "parentIpAddr", m.parentIpAddr);
    const auto& p = d.at("parentPortIdentity");
    readKey(p, "clockIdentity", m.parentPortIdentity.clockIdentity);
    readKey(p, "portNumber", m.parentPortIdentity.portNumber);
    readKey(d, "stepsRemoved", m.stepsRemoved);
    readKey(d, "timeSource", m.timeSource);
    readKey(d, "two_step_mode", m.two_step_mode);
    return true;
}

// Follows the same rules as the PtpMaster reader: all keys are required, the three nested groups
// included, and a throw leaves the record partly filled.
bool fromJson(const ordered_json& d, PtpManagement& m)
{
    readKey(d, "currentLocalOffset", m.currentLocalOffset);
    const auto& ds = d.at("daylightSaving");
    readKey(ds, "curr_dst", m.daylightSaving.curr_dst);
    readKey(ds, "dst_at_next_discontinuity", m.daylightSaving.dst_at_next_discontinuity);
    readKey(ds, "dst_at_prev_jam_event", m.daylightSaving.dst_at_prev_jam_event);
    const auto& fr = d.at("defaultSystemFrameRate");
    readKey(fr, "denominator", m.defaultSystemFrameRate.denominator);
    readKey(fr, "numerator", m.defaultSystemFrameRate.numerator);
    readKey(d, "jumpSeconds", m.jumpSeconds);
    readKey(d, "leapSecondJump", m.leapSecondJump);
    readKey(d, "masterLockingStatus", m.masterLockingStatus);
    readKey(d, "previousJamLocalOffset", m.previousJamLocalOffset);
    const auto& tf = d.at("timeAddressFlags");
    readKey(tf, "color_frame", m.timeAddressFlags.color_frame);
    readKey(tf, "drop_frame", m.timeAddressFlags.drop_frame);
    readKey(d, "timeOfNextJam", m.timeOfNextJam);
    readKey(d, "timeOfNextJump", m.timeOfNextJump);
    readKey(d, "timeOfPreviousJam", m.timeOfPreviousJam);
    return true;
}

// The summary record of one poll. Keys that are absent leave zero or false;
// a value of another type throws.
hps_ptp_sm summarize(const ordered_json& master, const ordered_json& management)
{
    // Value initialisation supplies the zeros and falses that stay in place for absent keys.
    hps_ptp_sm sm{};
    // Each lookup below is guarded by this test, because operator[] on a const object needs the
    // key to exist and does not insert it. The is_object test makes a reply of another type, such
    // as an array, count as having no keys.
    auto has = [](const ordered_json& object, const char* key) {
        return object.is_object() && object.contains(key);
    };
    // Reading through int32_t lets a flag arrive as a boolean or as a number: true, 1 and 2 all
    // give true, while false and 0 give false.
    auto flag = [](const ordered_json& value, const char* key) { return checkedNumber<int32_t>(value, key) != 0; };
    if (has(master, "currentUtcOffset")) {
        sm.currentUtcOffset = checkedNumber<int32_t>(master["currentUtcOffset"], "currentUtcOffset");
    }
    // A management reply that is not an object is no error: the record keeps the UTC offset read
    // from the master reply, and everything else stays zero or false.
    if (!management.is_object()) {
        return sm;
    }
    const auto& m = management;
    if (has(m, "currentLocalOffset")) {
        sm.currentLocalOffset = checkedNumber<int32_t>(m["currentLocalOffset"], "currentLocalOffset");
    }
    if (has(m, "jumpSeconds")) {
        sm.jumpSeconds = checkedNumber<int32_t>(m["jumpSeconds"], "jumpSeconds");
    }
    if (has(m, "timeOfNextJump")) {
        sm.timeOfNextJump = checkedNumber<uint64_t>(m["timeOfNextJump"], "timeOfNextJump");
    }
    if (has(m, "timeOfNextJam")) {
        sm.timeOfNextJam = checkedNumber<uint64_t>(m["timeOfNextJam"], "timeOfNextJam");
    }
    if (has(m, "timeOfPreviousJam")) {
        sm.timeOfPreviousJam = checkedNumber<uint64_t>(m["timeOfPreviousJam"], "timeOfPreviousJam");
    }
    if (has(m, "previousJamLocalOffset")) {
        sm.previousJamLocalOffset = checkedNumber<int32_t>(m["previousJamLocalOffset"], "previousJamLocalOffset");
    }
    // Both levels are tested, so a missing daylightSaving group and a group without this key both
    // leave the flag false. The drop_frame flag below works the same way.
    if (has(m, "daylightSaving") && has(m["daylightSaving"], "dst_at_next_discontinuity")) {
        sm.dst_at_next_discontinuity = flag(m["daylightSaving"]["dst_at_next_discontinuity"], "dst_at_next_discontinuity");
    }
    if (has(m, "leapSecondJump")) {
        sm.leapSecondJump = flag(m["leapSecondJump"], "leapSecondJump");
    }
    if (has(m, "timeAddressFlags") && has(m["timeAddressFlags"], "drop_frame")) {
        sm.drop_frame = flag(m["timeAddressFlags"]["drop_frame"], "drop_frame");
    }
    if (has(m, "masterLockingStatus")) {
        // SMPTE ST 2059-2 masterLockingStatus 4 is "locked".
        sm.masterLockingStatus = checkedNumber<int32_t>(m["masterLockingStatus"], "masterLockingStatus") == 4;
    }
    return sm;
}

}  // namespace

// ---------------------------------------------------------------- renderers

std::string to_string(const inteface_info& i)
{
    return fmt::format("if_name: {}\nip_addr: {}\nnetmask: {}\nhw_addr: {}\n", i.if_name, i.ip_addr,
                       i.netmask, i.hw_addr);
}

namespace {

// Text of the PTP renderers: one "key: value" line a field; a group's title
// stands on its own line and its members' keys carry their indent.
class KeyValueLines {
public:
    // T can be whatever fmt is able to print; booleans come out as true or false. add("
    // clockClass", 6) appends "    clockClass: 6" and a line break, the indent being part of the
    // key.
    template <class T>
    void add(std::string_view key, const T& value)
    {
        text_ += fmt::format("{}: {}\n", key, value);
    }
    void group(std::string_view title) { text_ += fmt::format("{}:\n", title); }
    // Moves the text out, so it is the last call made on the object.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

}  // namespace

// Prints the fields in the order in which fromJson reads them. A field added to PtpMaster needs a
// line in both places, and in a group its key must carry the four spaces that show it belongs
// under the title.
std::string to_string(const PtpMaster& m)
{
    KeyValueLines out;
    out.add("currentUtcOffset", m.currentUtcOffset);
    out.add("currentUtcOffsetValid", m.currentUtcOffsetValid);
    out.add("eth_num", m.eth_num);
    out.group("grandmasterClockQuality");
    out.add("    clockAccuracy", m.grandmasterClockQuality.clockAccuracy);
    out.add("    clockClass", m.grandmasterClockQuality.clockClass);
    out.add("    offsetScaledLogVariance", m.grandmasterClockQuality.offsetScaledLogVariance);
    out.add("grandmasterIdentity", m.grandmasterIdentity);
    out.add("grandmasterPriority1", m.grandmasterPriority1);
    out.add("grandmasterPriority2", m.grandmasterPriority2);
    out.add("leap59", m.leap59);
    out.add("leap61", m.leap61);
    out.add("logMinDelayReqInterval", m.logMinDelayReqInterval);
    out.add("logSyncInterval", m.logSyncInterval);
    out.add("parentIpAddr", m.parentIpAddr);
    out.group("parentPortIdentity");
    out.add("    clockIdentity", m.parentPortIdentity.clockIdentity);
    out.add("    portNumber", m.parentPortIdentity.portNumber);
    out.add("stepsRemoved", m.stepsRemoved);
    out.add("timeSource", m.timeSource);
    out.add("two_step_mode", m.two_step_mode);
    return out.take();
}

// The counterpart for the management record. masterLockingStatus is printed as the record holds
// it, whereas the hps_ptp_sm renderer below prints only whether it was 4.
std::string to_string(const PtpManagement& m)
{
    KeyValueLines out;
    out.add("currentLocalOffset", m.currentLocalOffset);
    out.group("daylightSaving");
    out.add("    curr_dst", m.daylightSaving.curr_dst);
    out.add("    dst_at_next_discontinuity", m.daylightSaving.dst_at_next_discontinuity);
    out.add("    dst_at_prev_jam_event", m.daylightSaving.dst_at_prev_jam_event);
    out.group("defaultSystemFrameRate");
    out.add("    denominator", m.defaultSystemFrameRate.denominator);
    out.add("    numerator", m.defaultSystemFrameRate.numerator);
    out.add("jumpSeconds", m.jumpSeconds);
    out.add("leapSecondJump", m.leapSecondJump);
    out.add("masterLockingStatus", m.masterLockingStatus);
    out.add("previousJamLocalOffset", m.previousJamLocalOffset);
    out.group("timeAddressFlags");
    out.add("    color_frame", m.timeAddressFlags.color_frame);
    out.add("    drop_frame", m.timeAddressFlags.drop_frame);
    out.add("timeOfNextJam", m.timeOfNextJam);
    out.add("timeOfNextJump", m.timeOfNextJump);
    out.add("timeOfPreviousJam", m.timeOfPreviousJam);
    return out.take();
}

// Flags are written as 1 or 0, where fmt would print a bool as true or false. A reply with
// masterLockingStatus 4 therefore shows as 1 here, and one with 3 shows as 0.
std::string to_string(const hps_ptp_sm& s)
{
    return fmt::format(
        "currentLocalOffset: {}\njumpSeconds: {}\ntimeOfNextJump: {}\ntimeOfNextJam: {}\n"
        "timeOfPreviousJam: {}\npreviousJamLocalOffset: {}\ndst_at_next_discontinuity: {}\n"
        "leapSecondJump: {}\ndrop_frame: {}\nmasterLockingStatus: {}\ncurrentUtcOffset: {}\n",
        s.currentLocalOffset, s.jumpSeconds, s.timeOfNextJump, s.timeOfNextJam, s.timeOfPreviousJam,
        s.previousJamLocalOffset, s.dst_at_next_discontinuity ? 1 : 0, s.leapSecondJump ? 1 : 0,
        s.drop_frame ? 1 : 0, s.masterLockingStatus ? 1 : 0, s.currentUtcOffset);
}

// ------------------------------------------------------------ HpsHttpHelper

bool HpsHttpHelper::handle(const HttpResult& result)
{
    // `ok` alone decides the result; the status only selects the log text.
    if (result.ok) {
        return true;
    }
    // Status 0 means that no HTTP answer exists, and notOpened builds its result with the same
    // value. The branches run from special to general, so the body is logged only for statuses
    // that none of the earlier ones has taken, such as 400.
    if (result.status == 0) {
        ZIRLOG_ERROR("HTTP Network error: {}", result.error);
    } else if (result.status >= 500) {
        ZIRLOG_ERROR("HTTP Server error status={}, msg={}", result.status, result.error);
    } else if (result.status == 401 || result.status == 403) {
        ZIRLOG_ERROR("HTTP Auth error status={}", result.status);
    } else if (result.status == 404) {
        ZIRLOG_ERROR("HTTP not found");
    } else if (!result.body.empty()) {
        ZIRLOG_ERROR("HTTP status={}, body={}", result.status, result.body);
    } else {
        ZIRLOG_ERROR("HTTP status={}, no body", result.status);
    }
    return false;
}

// Returns 1 with the payload in `data`, or 0 after logging. {"data":{"a":1}} yields {"a":1},
// {"data":"{\"a\":1}"} yields the same, {"data":"idle"} yields the text idle, and {"a":1} is
// passed on whole. `data` is assigned only once parsing has succeeded, so it keeps its old value
// on failure.
int HpsHttpHelper::handle_json(const HttpResult& result, ordered_json& data)
{
    if (!handle(result)) {
        return 0;
    }
    try {
        // Bounded: copying or printing a value recurses once per level, and a
        // reply nested 50,000 deep would overflow the thread's stack.
        ordered_json root = platform::base::parseBoundedJson<ordered_json>(result.body);
        // Only the outermost "data" member is unwrapped. If the payload has a member of that name
        // itself, it stays where it is.
        if (root.is_object() && root.contains("data")) {
            ordered_json& member = root["data"];
            if (!member.is_string()) {
                data = std::move(member);
            } else {
                // The HPS may send its payload as a JSON document in a text.
                const auto& text = member.get_ref<const std::string&>();
                // Testing first keeps a plain text from counting as a parse failure. A text that
                // happens to be valid JSON changes its type, though: "12" arrives as the number
                // 12, and a reader that asks for a string then throws.
                if (ordered_json::accept(text)) {
                    data = platform::base::parseBoundedJson<ordered_json>(text);
                } else {
                    data = std::move(member);
                }
            }
        } else {
            data = std::move(root);
        }
        return 1;
    } catch (const std::exception& e) {
        ZIRLOG_ERROR("JSON parse error: {}", e.what());
        ZIRLOG_ERROR("body=[{}]", result.body);
    }
    return 0;
}

int HpsHttpHelper::handle_download(const HttpResult& result, const std::string& file)
{
    // With an error_code, exists() reports a file system error as false instead of throwing. The
    // message below is also logged after a failed request, following the one from handle.
    std::error_code ec;
    if (handle(result) && std::filesystem::exists(file, ec)) {
        return 1;
    }
    ZIRLOG_ERROR("Download file not exist: {}", file);
    return 0;
}

// ---------------------------------------------------------------- threads

namespace {

// The top of both threads: an exception that escaped a hook is logged and
// ends the thread rather than the process.
template <class F>
void threadTop(F&& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        ZIRLOG_ERROR("Fail thread: {}", e.what());
    } catch (...) {
        // Reached by exceptions not derived from std::exception, which guarded does not catch
        // either.
        ZIRLOG_ERROR("Fail thread: unknown exception");
    }
}

}  // namespace

// Only stores the hooks and the interval; the thread begins with start_thread. `first` is called
// once to register, `periodic` then repeatedly, both with `pid`.
ThreadManagerClientAlive::ThreadManagerClientAlive(int pid, Hook first, Hook periodic,
                                                   std::chrono::milliseconds interval)
    : pid_(pid), first_(std::move(first)), periodic_(std::move(periodic)), interval_(interval)
{
}

ThreadManagerClientAlive::~ThreadManagerClientAlive()
{
    // The thread calls hooks held by this object, so it has to end before the members are
    // destroyed.
    join_thread();
}

void ThreadManagerClientAlive::run_thread()
{
    threadTop([this] { run(); });
}

void ThreadManagerClientAlive::run()
{
    // An empty std::function would throw bad_function_call when called. Testing up front ends the
    // thread with a clear message instead.
    if (!first_ || !periodic_) {
        ZIRLOG_ERROR("function null");
        return;
    }
    // Results are not looked at: the client logs a failure, and the
    // registration goes on regardless.
    first_(pid_);
    std::unique_lock lock(mutex_);
    while (running_) {
        // mutex_ protects running_ but is released while the hook runs, because the hook makes an
        // HTTP request and would otherwise block everyone who needs the lock meanwhile. The first
        // periodic call follows the registration directly; the interval is spent only after it.
        lock.unlock();
        periodic_(pid_);
        lock.lock();
        wait_period(lock, interval_);
    }
}

ThreadManagerClientPolling::ThreadManagerClientPolling(Hook master, Hook management,
                                                       std::chrono::milliseconds period)
    : master_(std::move(master)), management_(std::move(management)), period_(period)
{
}

ThreadManagerClientPolling::~ThreadManagerClientPolling()
{
    join_thread();
}

// Copies the record of the last successful poll, without sending a request. It returns -1 and
// leaves `out` alone once the polling has ended, even though an older record still exists, so a
// caller never takes stale data for current.
int ThreadManagerClientPolling::get_hps_ptp_sm(hps_ptp_sm& out)
{
    std::lock_guard lock(mutex_);
    if (!running_) {
        return -1;
    }
    out = record_;
    return 0;
}

bool ThreadManagerClientPolling::wait_first_poll(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a poll that finished before the wait began. The
    // steady clock keeps the deadline independent of changes to the system time. Returns false
    // when no poll has succeeded in time.
    return first_poll_cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                                     [this] { return first_poll_; });
}

// Fetches both replies and builds the summary without holding mutex_, then takes it only to store
// the result. Readers thus see the old record or the new one, never a mixture, and do not wait for
// the network. False makes run() stop polling.
bool ThreadManagerClientPolling::poll_once()
{
    ordered_json master;
    ordered_json management;
    if (master_(master) != 0) {
        ZIRLOG_ERROR("Fail get_ptp_master");
        return false;
    }
    if (management_(management) != 0) {
        ZIRLOG_ERROR("Fail get_ptp_management");
        return false;
    }
    hps_ptp_sm sm;
    if (!hps_reply::ptp_summary_of_data(master, management, sm)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    record_ = sm;
    // Only the first success notifies. A failed first poll leaves first_poll_ false, so
    // wait_first_poll then runs to its timeout.
    if (!first_poll_) {
        first_poll_ = true;
        first_poll_cv_.notify_one();
    }
    return true;
}

// Takes the two replies as texts, where poll_once already has them parsed. Each text has its own
// handler so that the log tells which one was unreadable; `out` changes only on success.
bool hps_reply::ptp_summary(const std::string& masterText, const std::string& managementText, hps_ptp_sm& out)
{
    ordered_json master;
    ordered_json management;
    try {
        master = platform::base::parseBoundedJson<ordered_json>(masterText);
    } catch (const std::exception& e) {
        ZIRLOG_ERROR("Fail json::parse ptp_master={}", e.what());
        return false;
    }
    try {
        management = platform::base::parseBoundedJson<ordered_json>(managementText);
    } catch (const std::exception& e) {
        ZIRLOG_ERROR("Fail json::parse ptp_management={}", e.what());
        return false;
    }
    return ptp_summary_of_data(master, management, out);
}

bool hps_reply::ptp_summary_of_data(const ordered_json& master, const ordered_json& management, hps_ptp_sm& out)
{
    // Summarised into a local so that `out` keeps its value when a key has the wrong type. Absent
    // keys are no failure: two empty objects give true and a record of zeros.
    hps_ptp_sm sm;
    try {
        sm = summarize(master, management);
    } catch (const std::exception& e) {
        // A value of another type than the record reads: this poll has no
        // record to offer, which ends the polling like any failed poll.
        ZIRLOG_ERROR("Fail ptp data type={}", e.what());
        return false;
    }
    out = sm;
    return true;
}

void ThreadManagerClientPolling::run_thread()
{
    threadTop([this] { run(); });
    // The polling is over for the life of the client; from now on the record
    // is not handed out.
    std::lock_guard lock(mutex_);
    // Set after run() has returned for whatever reason: a stop, a failed poll, a missing hook or
    // an exception caught by threadTop. From here on get_hps_ptp_sm answers -1.
    running_ = false;
}

void ThreadManagerClientPolling::run()
{
    if (!master_ || !management_) {
        ZIRLOG_ERROR("function null");
        return;
    }
    std::unique_lock lock(mutex_);
    while (running_) {
        // The lock has to be released here, because poll_once locks mutex_ itself and locking a
        // std::mutex twice from one thread is undefined behaviour, typically a deadlock.
        lock.unlock();
        bool ok = poll_once();
        lock.lock();
        // One failed poll ends the loop for good, without a retry. Polling resumes only when a
        // later open with threads builds a new manager.
        if (!ok) {
            break;
        }
        wait_period(lock, period_);
    }
}

// -------------------------------------------------------------- hpsClient

hpsClient::hpsClient() : pid_(static_cast<int>(::getpid())) {}

hpsClient::~hpsClient()
{
    // The hooks capture this client and use http_, so the threads must be finished before the HTTP
    // client goes.
    stop_threads();
    http_.reset();
}

// Joins both threads before either manager is destroyed, and does nothing for managers that were
// never created, so it can be called repeatedly. A hook in the middle of a request is waited for.
void hpsClient::stop_threads()
{
    if (alive_) {
        alive_->join_thread();
    }
    if (polling_) {
        polling_->join_thread();
    }
    polling_.reset();
    alive_.reset();
}

// Opens with an address and port given directly. Returns 0, or -1 for an empty address, a port
// text that std::stoi cannot read, or a failed first request. The first two are detected before
// any member changes, so an existing connection and its threads carry on.
int hpsClient::open_config(const std::string& address, const std::string& port, bool with_threads)
{
    if (address.empty()) {
        return -1;
    }
    int number = 0;
    try {
        number = std::stoi(port);
    } catch (const std::exception&) {
        // A port text typed by a user must not end the program.
        ZIRLOG_ERROR("Invalid port={}", port);
        return -1;
    }
    address_ = address;
    port_ = static_cast<uint16_t>(number);
    return _open_config(with_threads);
}

int hpsClient::open_config_ifname(const std::string& path, bool with_threads, const std::string& ifname)
{
    if (path.empty()) {
        return -1;
    }
    platform::base::InputFile in(path);
    if (!in) {
        return -1;
    }
    return guarded("open_config_ifname", -1, [&] {
        ordered_json doc;
        try {
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            doc = platform::base::parseBoundedJson<ordered_json>(text);
        } catch (const ordered_json::parse_error& e) {
            ZIRLOG_ERROR("Invalid JSON format={}", path);
            ZIRLOG_ERROR("JSON parse error: {}", e.what());
            return -1;
        }
        const ordered_json* selected = nullptr;
        if (doc.is_object() && doc.contains("devices") && doc["devices"].is_array()) {
            for (const auto& device : doc["devices"]) {
                // Each condition makes the next lookup valid, so their order matters. A device of
                // another shape is skipped rather than failing the whole file.
                if (!device.is_object() || !device.contains("hps_access") ||
                    !device["hps_access"].is_object() || !device["hps_access"].contains("ifnames") ||
                    !device["hps_access"]["ifnames"].is_array()) {
                    continue;
                }
                for (const auto& name : device["hps_access"]["ifnames"]) {
                    if (name.is_string() && name.get_ref<const std::string&>() == ifname) {
                        // Points into `doc`, which must therefore stay alive and unchanged until
                        // address and port have been read.
                        selected = &device;
                        break;
                    }
                }
                if (selected != nullptr) {
                    break;
                }
            }
        }
        if (selected == nullptr) {
            ZIRLOG_ERROR("Invalid ifname={}", ifname);
            ZIRLOG_ERROR("Invalid JSON format={}", path);
            return -1;
        }
        const auto& access = selected->at("hps_access");
        address_ = access.at("ip_addr").get<std::string>();
        // Reading the port as uint64_t refuses a negative number; the exception ends in guarded
        // and gives -1.
        port_ = static_cast<uint16_t>(checkedNumber<uint64_t>(access.at("port"), "port") & 0xffff);
        return _open_config(with_threads);
    });
}

// Like open_config_ifname, but finds the device by the address of one of its two ports. The match
// is only the search key: the connection goes to hps_access.ip_addr of the same device, which may
// be a different address.
int hpsClient::open_config_ipaddr(const std::string& path, bool with_threads, const std::string& address)
{
    if (path.empty()) {
        return -1;
    }
    platform::base::InputFile in(path);
    if (!in) {
        return -1;
    }
    return guarded("open_config_ipaddr", -1, [&] {
        ordered_json doc;
        try {
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            doc = platform::base::parseBoundedJson<ordered_json>(text);
        } catch (const ordered_json::parse_error& e) {
            ZIRLOG_ERROR("Invalid JSON format={}", path);
            ZIRLOG_ERROR("JSON parse error: {}", e.what());
            return -1;
        }
        // Returns the port's "ip_addr" value, or null when the port or the key is missing. The
        // type of the value is left to the caller, which compares only strings.
        auto portAddress = [](const ordered_json& device, const char* port) -> const ordered_json* {
            if (!device.contains(port) || !device[port].is_object() || !device[port].contains("ip_addr")) {
                return nullptr;
            }
            return &device[port]["ip_addr"];
        };
        const ordered_json* selected = nullptr;
        if (doc.is_object() && doc.contains("devices") && doc["devices"].is_array()) {
            for (const auto& device : doc["devices"]) {
                if (!device.is_object()) {
                    continue;
                }
                for (const char* port : {"maceth0", "maceth1"}) {
                    const ordered_json* ip = portAddress(device, port);
                    if (ip != nullptr && ip->is_string() && ip->get_ref<const std::string&>() == address) {
                        selected = &device;
                        break;
                    }
                }
                if (selected != nullptr) {
                    break;
                }
            }
        }
        if (selected == nullptr) {
            ZIRLOG_ERROR("Invalid ipaddr={}", address);
            ZIRLOG_ERROR("Invalid JSON format={}", path);
            return -1;
        }
        // The search did not look at hps_access, so a device without it is noticed here: at()
        // throws and guarded returns -1.
        const auto& access = selected->at("hps_access");
        address_ = access.at("ip_addr").get<std::string>();
        port_ = static_cast<uint16_t>(checkedNumber<uint64_t>(access.at("port"), "port") & 0xffff);
        return _open_config(with_threads);
    });
}

int hpsClient::_open_config(bool with_threads)
{
    // The threads use the HTTP client that is about to be replaced.
    stop_threads();
    base_url_ = "http://" + address_ + ":" + std::to_string(port_) + "/api/v1.0";
    http_ = std::make_unique<HttpClient>(base_url_);
    // Doubles as the connection test, made before any thread starts. On failure http_ stays set,
    // so opened() still answers true although the open returned -1.
    if (get_interface_info() != 0) {
        ZIRLOG_ERROR("Fail HTTP request url={}", base_url_);
        return -1;
    }
    zir_log_config_t config{ZIR_LOG_INFO};
    // Changes the logging of the whole process, not just of this client: the level becomes info,
    // messages go to the internal logger, and a callback registered before is replaced by null.
    zirLog_open(&config, ZIR_LOG_SINK_INTERNAL, nullptr, nullptr);
    if (with_threads) {
        setting_thread();
    }
    return 0;
}

// Builds both managers, starts them and waits a limited time for the first PTP record, so that
// get_hps_ptp_sm_backgroud normally has data once the open returns. Problems are only logged, and
// the open still succeeds.
void hpsClient::setting_thread()
{
    alive_ = std::make_unique<ThreadManagerClientAlive>(
        pid_, [this](int pid) { return registry_alive(pid); },
        [this](int pid) { return keep_alive(pid); }, timing_.alive_interval);
    polling_ = std::make_unique<ThreadManagerClientPolling>(
        [this](ordered_json& data) {
            // The hook reports failures as -1 through guarded, so a JSON or library error stops
            // the polling in the ordinary way instead of reaching threadTop. The alive hooks need
            // no wrapper, as registry_alive and keep_alive have their own.
            return guarded("get_ptp_master", -1, [&] { return get_data(kPtpMaster, data) ? 0 : -1; });
        },
        [this](ordered_json& data) {
            return guarded("get_ptp_management", -1, [&] { return get_data(kPtpManagement, data) ? 0 : -1; });
        },
        timing_.polling_period);
    if (alive_->start_thread() != 0) {
        ZIRLOG_ERROR("Fail start alive thread");
    }
    if (polling_->start_thread() != 0) {
        ZIRLOG_ERROR("Fail start polling thread");
    }
    if (!polling_->wait_first_poll(timing_.first_poll_wait)) {
        ZIRLOG_ERROR("Fail setting_thread not done first request");
    }
}

void hpsClient::set_thread_timing(const hpsThreadTiming& timing)
{
    // Read when setting_thread builds the managers, so new values take effect at the next open
    // with threads and leave running threads as they are.
    timing_ = timing;
}

std::string hpsClient::get_url()
{
    return base_url_;
}

std::string hpsClient::get_address()
{
    return address_;
}

// Reports the constant 3.0.0 without asking the service, so it works before an open.
void hpsClient::get_version(uint16_t& major, uint16_t& minor, uint16_t& patch)
{
    major = 3;
    minor = 0;
    patch = 0;
}

std::string hpsClient::convert2string(uint32_t address)
{
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff,
                       (address >> 8) & 0xff, address & 0xff);
}

// http_ is null until the first open gets as far as creating it. Operations test this before using
// http_, relying on the short circuit of && or ?: to skip the call.
bool hpsClient::opened()
{
    if (!http_) {
        ZIRLOG_ERROR("hpsClient not opened");
        return false;
    }
    return true;
}

// The common path of the GET operations: request, check, unwrap. On false the reason has been
// logged and `data` is unchanged.
bool hpsClient::get_data(const std::string& path, ordered_json& data)
{
    if (!opened()) {
        return false;
    }
    return HpsHttpHelper::handle_json(http_->get(path), data) == 1;
}

// Appends to `list` rather than replacing it, so a caller wanting only the current interfaces
// passes an empty one. An entry lacking one of the four keys throws.
int hps_reply::interfaces(const ordered_json& data, std::vector<inteface_info>& list)
{
    if (!data.is_object() || !data.contains("interfaces") || !data["interfaces"].is_array()) {
        ZIRLOG_ERROR("Invalid interface data={}", data.dump());
        return -1;
    }
    // Build the records first so that a bad entry leaves the list as it was.
    std::vector<inteface_info> entries;
    for (const auto& entry : data["interfaces"]) {
        inteface_info info;
        readKey(entry, "if_name", info.if_name);
        readKey(entry, "ip_addr", info.ip_addr);
        readKey(entry, "netmask", info.netmask);
        readKey(entry, "hw_addr", info.hw_addr);
        entries.push_back(std::move(info));
    }
    list.insert(list.end(), entries.begin(), entries.end());
    return 0;
}

int hpsClient::get_interface_info(std::vector<inteface_info>& list)
{
    return guarded("get_interface_info", -1, [&] {
        ordered_json data;
        if (!get_data(kNetworks, data)) {
            return -1;
        }
        return hps_reply::interfaces(data, list);
    });
}

int hpsClient::get_interface_info()
{
    // Fills the client's own interface_list, and with the appending overload each further call
    // adds to what is already there.
    return get_interface_info(interface_list);
}

bool hps_reply::has_ip_address(const ordered_json& data, const std::string& address)
{
    if (!data.is_object() || !data.contains("interfaces") ||
        !data["interfaces"].is_array()) {
        return false;
    }
    // Comparing JSON values lets an ip_addr of another type, such as null or a number, simply be
    // unequal, where converting it to a string would throw.
    const ordered_json wanted = address;
    for (const auto& entry : data["interfaces"]) {
        if (entry.is_object() && entry.contains("ip_addr") && entry["ip_addr"] == wanted) {
            return true;
        }
    }
    return false;
}

// False stands for an absent address and equally for a failed request; only the log tells them
// apart.
bool hpsClient::exist_ip_address(std::string address)
{
    return guarded("exist_ip_address", false, [&] {
        ordered_json data;
        return get_data(kNetworks, data) && hps_reply::has_ip_address(data, address);
    });
}

namespace {

ordered_json igmpBody(int pid, const hps_igmp& request)
{
    // Created as an array explicitly, so a request without legs sends {"settings":[]}; a default
    // value would be sent as null. Each leg becomes an object of its own that repeats the pid.
    ordered_json settings = ordered_json::array();
    for (const auto& leg : request.legs) {
        settings.push_back(ordered_json{{"pid", pid},
                                        {"dst_ip_addr", leg.dst_ip_addr},
                                        {"if_name", leg.if_name},
                                        {"ssm_source_addr", leg.ssm_source_addr}});
    }
    return ordered_json{{"settings", std::move(settings)}};
}

}  // namespace

int hpsClient::igmp_join(hps_igmp& request)
{
    return guarded("igmp_join", -1, [&] {
        // Only the HTTP result counts here; the content of the reply is not read. The other
        // operations that change something on the service follow the same pattern.
        return opened() && HpsHttpHelper::handle(http_->post(kIgmp, igmpBody(pid_, request))) ? 0 : -1;
    });
}

int hpsClient::igmp_leave(hps_igmp& request)
{
    return guarded("igmp_leave", -1, [&] {
        // Sends the same body as igmp_join, only with DELETE, so a leave has to name the legs as
        // the join did.
        return opened() && HpsHttpHelper::handle(http_->del(kIgmp, igmpBody(pid_, request))) ? 0 : -1;
    });
}

std::string hps_reply::igmp_list(const ordered_json& data)
{
    std::string text;
    if (data.is_object() && data.contains("list") && data["list"].is_array()) {
        for (const auto& entry : data["list"]) {
            text += fmt::format("[{}]: {}\n", checkedNumber<int64_t>(entry.at("pid"), "pid"),
                                entry.at("dst_ip_addr").get<std::string>());
        }
    }
    return text;
}

std::string hpsClient::get_igmp_list()
{
    // The failure is reported as a text in place of the list, so callers must compare with it; an
    // empty result means that the service returned no entries.
    const std::string failure = "Fail get IGMP List";
    return guarded("get_igmp_list", failure, [&] {
        ordered_json data;
        if (!get_data(kIgmp, data)) {
            return failure;
        }
        return hps_reply::igmp_list(data);
    });
}

int hpsClient::fw_upload(std::string file)
{
    return guarded("fw_upload", -1, [&] {
        return opened() && HpsHttpHelper::handle(http_->upload("/hps/firmware/upload", file)) ? 0 : -1;
    });
}

int hpsClient::fw_start(bool start, std::string md5)
{
    return guarded("fw_start", -1, [&] {
        ordered_json body{{"start", start}, {"md5hush", md5}};
        return opened() && HpsHttpHelper::handle(http_->patch("/hps/firmware/control", body)) ? 0 : -1;
    });
}

std::string hps_reply::fw_status(const ordered_json& data)
{
    // Throws unless the payload is a string; get_fw_status turns that into an empty text, the same
    // answer it gives for a failed request.
    return data.get<std::string>();
}

std::string hpsClient::get_fw_status()
{
    return guarded("get_fw_status", std::string(), [&] {
        ordered_json data;
        if (!get_data("/hps/firmware/status", data)) {
            return std::string();
        }
        return hps_reply::fw_status(data);
    });
}

// An absent key keeps the caller's text, and a payload that is no object changes neither. Neither
// case is an error, so get_firmware_info returns 0 for them too.
void hps_reply::firmware_info(const ordered_json& data, std::string& user1, std::string& user2)
{
    if (data.is_object()) {
        // Both texts are read before either output changes.
        std::string first = user1;
        std::string second = user2;
        if (data.contains("User1")) {
            first = data["User1"].get<std::string>();
        }
        if (data.contains("User2")) {
            second = data["User2"].get<std::string>();
        }
        user1 = std::move(first);
        user2 = std::move(second);
    }
}

int hpsClient::get_firmware_info(std::string& user1, std::string& user2)
{
    return guarded("get_firmware_info", -1, [&] {
        ordered_json data;
        if (!get_data("/hps/firmware/info", data)) {
            return -1;
        }
        hps_reply::firmware_info(data, user1, user2);
        return 0;
    });
}

int hpsClient::fw_switch(uint8_t image)
{
    return guarded("fw_switch", -1, [&] {
        ordered_json body{{"image", image}};
        return opened() && HpsHttpHelper::handle(http_->patch("/hps/firmware/switch", body)) ? 0 : -1;
    });
}

// Registers the pid with a POST, while keep_alive renews it with a PATCH on the same path, for
// example /alive/1234. Both send a JSON null as the body. The alive thread calls this one once,
// before its loop.
int hpsClient::registry_alive(int pid)
{
    return guarded("registry_alive", -1, [&] {
        return opened() && HpsHttpHelper::handle(http_->post("/alive/" + std::to_string(pid), ordered_json()))
                   ? 0
                   : -1;
    });
}

int hpsClient::keep_alive(int pid)
{
    return guarded("keep_alive", -1, [&] {
        return opened() && HpsHttpHelper::handle(http_->patch("/alive/" + std::to_string(pid), ordered_json()))
                   ? 0
                   : -1;
    });
}

// Renders the sensor list as indented JSON or as a table. In table form a payload that is no array
// returns 0 and leaves `text` as it was; the JSON form accepts a payload of whatever type.
int hps_reply::hwmon_info(const ordered_json& data, std::string& text, bool as_json)
{
    if (as_json) {
        text = data.dump(4);
        return 0;
    }
    if (!data.is_array()) {
        return 0;
    }
    // A label that is no string is shown as its JSON text instead of throwing.
    auto labelOf = [](const ordered_json& entry) {
        const auto& label = entry["label"];
        return label.is_string() ? label.get<std::string>() : label.dump();
    };
    std::string out = "Temperature\n";
    for (const auto& entry : data) {
        // "Board Power" is held back for the power section below. An entry without a label is
        // skipped, but a labelled one without input or max throws, and `text` then stays unchanged
        // because the table is built in `out`.
        if (!entry.is_object() || !entry.contains("label") || entry["label"] == "Board Power") {
            continue;
        }
        // The label is padded to 35 characters so that the values line up: FPGA with input 45 and
        // max 90 gives FPGA, 31 spaces and ": 45(90)".
        out += fmt::format("{:<35}: {}({})\n", labelOf(entry), entry.at("input").dump(),
                           entry.at("max").dump());
    }
    out += "\nPower\n";
    for (const auto& entry : data) {
        if (entry.is_object() && entry.contains("label") && entry["label"] == "Board Power") {
            out += fmt::format("Board: {}\n", entry.at("input").dump());
            // Only the first "Board Power" entry is shown.
            break;
        }
    }
    text = std::move(out);
    return 0;
}

int hpsClient::get_hwmon_info(std::string& text, bool as_json)
{
    return guarded("get_hwmon_info", -1, [&] {
        ordered_json data;
        if (!get_data("/hps/hwmon/info", data)) {
            return -1;
        }
        return hps_reply::hwmon_info(data, text, as_json);
    });
}

// The tolerant reader of the same payload: entries without a text label are skipped and unusable
// numbers become empty, where hwmon_info would throw.
void hps_reply::hwmon(const ordered_json& data, hps_hwmon& record)
{
    // Clears the results of an earlier call. is_list then tells an empty list apart from a payload
    // that was no list at all, since entries is empty in both cases.
    record = hps_hwmon{};
    record.is_list = data.is_array();
    if (!record.is_list) {
        return;
    }
    // Missing keys, fractions, booleans and texts give nullopt, so a caller can tell "no value"
    // from 0. An unsigned 18446744073709551615 comes out as -1.
    auto integer = [](const ordered_json& entry, const char* key) -> std::optional<int64_t> {
        const auto it = entry.find(key);
        if (it == entry.end() || !it->is_number_integer()) {
            return std::nullopt;
        }
        // An unsigned value beyond the signed range keeps its bits, as a
        // narrower reader's cast would.
        return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
    };
    for (const auto& entry : data) {
        if (!entry.is_object()) {
            continue;
        }
        const auto label = entry.find("label");
        if (label == entry.end() || !label->is_string()) {
            continue;
        }
        record.entries.push_back(hps_hwmon_entry{label->get<std::string>(), integer(entry, "input"),
                                                 integer(entry, "max"), integer(entry, "critical")});
    }
}

// The record is reset only after a reply has arrived, so a failed request leaves the caller's old
// values in place.
int hpsClient::get_hwmon_info(hps_hwmon& record)
{
    return guarded("get_hwmon_info", -1, [&] {
        ordered_json data;
        if (!get_data("/hps/hwmon/info", data)) {
            return -1;
        }
        hps_reply::hwmon(data, record);
        return 0;
    });
}

int hpsClient::start_tcpdump(const std::string& if_name, uint16_t seconds)
{
    return guarded("start_tcpdump", -1, [&] {
        ordered_json body{{"if_name", if_name}, {"second", seconds}};
        return opened() && HpsHttpHelper::handle(http_->post("/hps/control/tcpdump", body)) ? 0 : -1;
    });
}

int hpsClient::get_log_tmp(std::string file)
{
    return guarded("get_log_tmp", -1, [&] {
        return opened() && HpsHttpHelper::handle(http_->download("/hps/download/log", file)) ? 0 : -1;
    });
}

// Hands over the payload as indented text without checking its fields. It therefore succeeds on
// replies that the PtpMaster overload refuses for a missing key.
int hpsClient::get_ptp_master(std::string& text)
{
    return guarded("get_ptp_master", -1, [&] {
        ordered_json data;
        if (!get_data(kPtpMaster, data)) {
            return -1;
        }
        text = data.dump(4);
        return 0;
    });
}

int hpsClient::get_ptp_management(std::string& text)
{
    return guarded("get_ptp_management", -1, [&] {
        ordered_json data;
        if (!get_data(kPtpManagement, data)) {
            return -1;
        }
        text = data.dump(4);
        return 0;
    });
}

void hps_reply::ptp_master(const ordered_json& data, PtpMaster& record)
{
    // Writes straight into the caller's record, so an exception can leave it partly filled.
    fromJson(data, record);
}

void hps_reply::ptp_management(const ordered_json& data, PtpManagement& record)
{
    fromJson(data, record);
}

int hpsClient::get_ptp_master(PtpMaster& record)
{
    return guarded("get_ptp_master", -1, [&] {
        ordered_json data;
        if (!get_data(kPtpMaster, data)) {
            return -1;
        }
        // Read into a local first, because the reader throws in mid-record on a bad key; the
        // caller's record changes only when all fields were read. get_ptp_management does the
        // same.
        PtpMaster read;
        hps_reply::ptp_master(data, read);
        record = std::move(read);
        return 0;
    });
}

int hpsClient::get_ptp_management(PtpManagement& record)
{
    return guarded("get_ptp_management", -1, [&] {
        ordered_json data;
        if (!get_data(kPtpManagement, data)) {
            return -1;
        }
        PtpManagement read;
        hps_reply::ptp_management(data, read);
        record = read;
        return 0;
    });
}

int hpsClient::reconfig_network(const std::string& command)
{
    return guarded("reconfig_network", -1, [&] {
        ordered_json body{{"reconfig_cmd", command}};
        return opened() && HpsHttpHelper::handle(http_->post("/hps/control/network/reconfig", body)) ? 0
                                                                                                      : -1;
    });
}

// Returns -1 when the client was opened without threads or when the polling has ended, and
// otherwise the last polled record.
int hpsClient::get_hps_ptp_sm_backgroud(hps_ptp_sm& out)
{
    if (!polling_) {
        return -1;
    }
    return polling_->get_hps_ptp_sm(out);
}

// ------------------------------------------------------- low-level requests

namespace {

// Stands in for a reply when there is no HTTP client. With status 0, HpsHttpHelper::handle logs it
// like a network error, so callers need no separate case.
HttpResult notOpened()
{
    HttpResult result;
    result.ok = false;
    result.status = 0;
    result.error = "not opened";
    return result;
}

}  // namespace

// This and the following requests return the raw result: no status check, no unwrapping of "data"
// and no guarded. The caller judges the outcome, for example with HpsHttpHelper.
HttpResult hpsClient::http_get(std::string path)
{
    return opened() ? http_->get(path) : notOpened();
}

HttpResult hpsClient::http_get(std::string path, const std::string& file)
{
    return opened() ? http_->download(path, file) : notOpened();
}

// Without a text the body is a JSON null, as in the alive requests.
HttpResult hpsClient::http_post(std::string path)
{
    return opened() ? http_->post(path, ordered_json()) : notOpened();
}

HttpResult hpsClient::http_patch(std::string path)
{
    return opened() ? http_->patch(path, ordered_json()) : notOpened();
}

HttpResult hpsClient::http_delete(std::string path)
{
    return opened() ? http_->del(path, ordered_json()) : notOpened();
}

HttpResult hpsClient::http_post(std::string path, std::string json_text)
{
    // Parsed before the opened() test and outside guarded, so invalid JSON text reaches the caller
    // as an exception, even on a client that is not open. The PATCH and DELETE versions below
    // behave alike.
    ordered_json body = platform::base::parseBoundedJson<ordered_json>(json_text);
    return opened() ? http_->post(path, body) : notOpened();
}

HttpResult hpsClient::http_patch(std::string path, std::string json_text)
{
    ordered_json body = platform::base::parseBoundedJson<ordered_json>(json_text);
    return opened() ? http_->patch(path, body) : notOpened();
}

HttpResult hpsClient::http_delete(std::string path, std::string json_text)
{
    ordered_json body = platform::base::parseBoundedJson<ordered_json>(json_text);
    return opened() ? http_->del(path, body) : notOpened();
}

HttpResult hpsClient::http_post_file(std::string path, std::string file)
{
    return opened() ? http_->upload(path, file) : notOpened();
}
