// zirLogger: records card health in the card SDK's log. Once a minute each
// card's temperatures and board power, and at once every link change,
// over-temperature warning and PTP-state change the SDK reports. Runs until
// it is stopped.
//
// Threads: the main thread (start-up, then idle), one logger thread per
// card, and the SDK's worker threads, which run `on_event`. They share
// nothing but the SDK's log.

#include "sdk/api/zir_api.h"
#include "platform/base/descriptor_limit.h"
#include "tools/zirLogger/logger_lines.h"
#include "platform/log/caller_copies_to_stderr.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kProgram = "zirLogger";

// Set once at start, before any other thread runs.
bool gEcho = false;

// Every line goes to the SDK's log; with --verbose a copy goes to standard
// error as "zirLogger[<level>]: <text>", one line per message. That copy is
// the only one there: the system log's own fallback to standard error (no
// system log running) leaves these lines to it.
void logLine(const zir_logger::LogLine& line)
{
    if (!gEcho) {
        zir_log_print(line.level, line.text.c_str());
        return;
    }
    {
        const platform::log::CallerCopiesToStderr echoedHere;
        zir_log_print(line.level, line.text.c_str());
    }
    const bool ends = !line.text.empty() && line.text.back() == '\n';
    std::fprintf(stderr, "%s[%u]: %s%s", kProgram, line.level, line.text.c_str(), ends ? "" : "\n");
    std::fflush(stderr);
}

void on_event(std::uint8_t card, zir_event_type_t kind, const void* data, void* /*user*/)
{
    // Runs on an SDK worker thread, holding up the card's next events: log and return.
    try {
        for (const zir_logger::LogLine& line : zir_logger::eventLines(card, kind, data)) {
            logLine(line);
        }
    } catch (...) {
        // Nothing may leave a callback of the C API; a lost log line is all
        // that is at stake.
    }
}

// The logger thread of one card: its start line, then the card's health
// once a minute. A failed status request logs nothing; the next minute
// tries again.
class ThreadManager {
public:
    explicit ThreadManager(std::uint8_t card) : card_(card) {}
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    void start()
    {
        thread_ = std::thread([this] { run_thread(); });
        // The thread runs for the life of the process.
        thread_.detach();
    }

    void run_thread()
    {
        logLine(zir_logger::startLine(card_));
        for (;;) {
            std::this_thread::sleep_for(60s);
            zir_card_status_t status{};
            if (zir_get_card_status(card_, &status) != ZIR_OK) {
                continue;
            }
            logLine(zir_logger::statusLine(card_, status));
        }
    }

private:
    std::uint8_t card_;
    // Kept for the shape of the worker base; nothing waits on them.
    std::mutex mutex_;
    std::condition_variable condition_;
    std::thread thread_;
};

void printUsage(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: %s [--verbose]\n"
                 "Logs the health of every card through the card SDK's log: each card's\n"
                 "temperatures and board power once a minute, and every link change,\n"
                 "over-temperature warning and PTP-state change as it happens. Runs until\n"
                 "it is stopped.\n"
                 "  --verbose, -v  also copy each log line to standard error\n"
                 "  --help, -h     this text\n"
                 "Exit status: 1 the SDK did not open, 2 the card scan failed, 3 events could\n"
                 "not be enabled, 0 no card was found.\n",
                 kProgram);
}

} // namespace

int main(int argc, char** argv)
{
    // Descriptors for every peer, buffer and file the program may hold.
    platform::base::raiseDescriptorLimit();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--verbose" || arg == "-v") {
            gEcho = true;
        } else if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "%s: unknown argument '%s'\n", kProgram, arg.c_str());
            printUsage(stderr);
            return 64;
        }
    }

    const zir_log_config_t config{ZIR_LOG_INFO};
    zir_status_t rc = zir_open(&config);
    if (rc != ZIR_OK) {
        logLine(zir_logger::failLine("zir_open", rc));
        return 1;
    }
    zir_scan_t scan{};
    rc = zir_scan(&scan);
    if (rc != ZIR_OK) {
        logLine(zir_logger::failLine("zir_scan", rc));
        return 2;
    }
    // The scan array lives until the next scan or close; keep the ids.
    std::vector<std::uint8_t> cards;
    for (unsigned i = 0; i < scan.device_count; ++i) {
        cards.push_back(scan.p_card[i].device_id);
    }

    for (const std::uint8_t card : cards) {
        rc = zir_register_callback_func(card, on_event, nullptr);
        if (rc != ZIR_OK) {
            logLine(zir_logger::failLine("zir_register_callback_func", rc));
            return 3;
        }
        for (const zir_event_type_t kind : {ZIR_EVENT_LINK, ZIR_EVENT_TEMPERATURE, ZIR_EVENT_PTP_STATE}) {
            rc = zir_enable_event(card, kind);
            if (rc != ZIR_OK) {
                logLine(zir_logger::failLine("zir_enable_event", rc));
                return 3;
            }
        }
    }

    std::this_thread::sleep_for(1s);
    std::vector<std::unique_ptr<ThreadManager>> loggers;
    for (const std::uint8_t card : cards) {
        loggers.push_back(std::make_unique<ThreadManager>(card));
        loggers.back()->start();
    }
    while (!loggers.empty()) {
        std::this_thread::sleep_for(10s);
    }
    return 0;
}
