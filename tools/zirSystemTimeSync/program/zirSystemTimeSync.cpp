// zirSystemTimeSync: keeps the system clock on the PTP time of the
// PTP-selected card, through the PTP system timer library and the card SDK.
//
// Threads: the main thread parses, opens and starts; the start turns it into
// the main dispatch loop, on which every sample and callback runs. The SDK
// runs its own workers.

#include "platform/clock/clock.h"
#include "platform/base/descriptor_limit.h"
#include "sdk/api/zir_api.h"
#include "tools/zirSystemTimeSync/libptp_systimer.h"
#include "tools/zirSystemTimeSync/program/simulated_realtime_clock.h"
#include "tools/zirSystemTimeSync/program/systimer_options.h"
#include "tools/zirSystemTimeSync/program/zir_card_source.h"
#include "tools/zirSystemTimeSync/systimer_env.h"

#include <fmt/format.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using systimer_program::RealtimeSimulatedClock;

// Set before the timer starts; read by the callback on the loop thread.
RealtimeSimulatedClock* gSimulated = nullptr;
std::chrono::steady_clock::time_point gStarted;

std::int64_t elapsedMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gStarted)
        .count();
}

// With the simulated clock each callback is traced on standard output, so
// that a test can follow the servo and the clock it steers.
void trace(std::uint64_t type, const _ptp_systimer_cb_arg_t* arg)
{
    if (gSimulated == nullptr) {
        return;
    }
    platform::clock::SimulatedClock& clock = gSimulated->clock();
    if (type == LIBPTP_SYSTIMER_CB_SAMPLE) {
        std::int64_t frequency = 0;
        clock.frequency(&frequency);
        std::printf("sample t_ms=%" PRId64 " offset_ns=%" PRId32 " coef=%" PRIu64 " clock_minus_realtime_ns=%" PRId64
                    " frequency_scaled_ppm=%" PRId64 " steps=%d\n",
                    elapsedMs(), arg->value, arg->coef, clock.offsetNs(), frequency, clock.stepCount());
    } else if (type == LIBPTP_SYSTIMER_CB_STAGE) {
        std::printf("stage t_ms=%" PRId64 " stage=%" PRId32 "\n", elapsedMs(), arg->value);
    }
    std::fflush(stdout);
}

int systimer_callback(std::uint64_t type, const _ptp_systimer_cb_arg_t* arg)
{
    // One line for every 64 samples: the 1st, 65th, 129th, ... (the counter
    // is 8 bits wide and wraps on a multiple of 64).
    static std::uint8_t samples = 0;
    if (type == LIBPTP_SYSTIMER_CB_SAMPLE) {
        if (samples % 64 == 0) {
            const std::string text = fmt::format("Time lag(PTP Epoch - System time)={}ns\n", arg->value);
            systimer_program::logPrint(ZIR_LOG_INFO, text.c_str());
        }
        ++samples;
    }
    trace(type, arg);
    return 0;
}

// The process's exit status for a 32-bit result: every code of the SDK and
// the library has a low byte of 0, so passing it on as it is would report
// each failure as success.
int exitStatus(std::uint32_t rc)
{
    return rc == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Descriptors for every peer, buffer and file the program may hold.
    platform::base::raiseDescriptorLimit();
    systimer_program::ProgramOptions options;
    std::string error;
    switch (systimer_program::parseOptions(argc, argv, &options, &error)) {
    case systimer_program::ParseOutcome::Help:
        systimer_program::printUsage(stdout);
        return 0;
    case systimer_program::ParseOutcome::Refused:
        if (!error.empty()) {
            std::fprintf(stderr, "zirSystemTimeSync: %s\n", error.c_str());
            systimer_program::printUsage(stderr);
        }
        return 2;
    case systimer_program::ParseOutcome::Run:
        break;
    }
    systimer_program::setLogEcho(options.verbose);
    gStarted = std::chrono::steady_clock::now();

    const zir_log_config_t logConfig{ZIR_LOG_INFO};
    std::uint32_t rc = zir_open(&logConfig);
    if (rc != ZIR_OK) {
        std::printf("zir_open() error: ret=%#010x\n", rc);
        return exitStatus(rc);
    }
    zir_scan_t scan{};
    rc = zir_scan(&scan);
    if (rc != ZIR_OK) {
        std::printf("zir_scan() error: ret=%#010x\n", rc);
        zir_close();
        return exitStatus(rc);
    }

    // The machine's clock unless told otherwise; the library never picks a
    // clock by itself.
    platform::clock::SystemClock systemClock;
    std::unique_ptr<RealtimeSimulatedClock> simulated;
    std::unique_ptr<systimer_program::ZirCardTimeSource> card;
    platform::clock::ClockControl* clock = &systemClock;
    if (options.simulatedClock) {
        simulated = std::make_unique<RealtimeSimulatedClock>(options.simulatedClock->initialOffsetNs,
                                                             options.simulatedClock->frequencyErrorScaledPpm);
        RealtimeSimulatedClock* sim = simulated.get();
        card = std::make_unique<systimer_program::ZirCardTimeSource>([sim](std::uint64_t realtime) {
            return static_cast<std::uint64_t>(sim->readingAtRealtime(static_cast<std::int64_t>(realtime)));
        });
        clock = &simulated->clock();
        gSimulated = sim;
        std::printf("simulated-clock offset_ns=%" PRId64 " frequency_error_scaled_ppm=%" PRId64
                    " cap_sys_time=%d\n",
                    options.simulatedClock->initialOffsetNs, options.simulatedClock->frequencyErrorScaledPpm,
                    platform::clock::SystemClock::hasTimeCapability() ? 1 : 0);
        std::fflush(stdout);
    } else {
        card = std::make_unique<systimer_program::ZirCardTimeSource>();
    }
    ptp_systimer::setEnvironment({card.get(), clock, nullptr});

    rc = libptp_systimer_open();
    if (rc != LIBPTP_SYSTIMER_OK) {
        std::printf("libptp_systimer_open() error: ret=%#010x\n", rc);
        zir_close();
        return exitStatus(rc);
    }

    rc = libptp_systimer_set_callback_fnc(systimer_callback);
    if (rc != LIBPTP_SYSTIMER_OK) {
        std::printf("libptp_systimer_set_callback_fnc() error: ret=%#010x\n", rc);
    } else if ((rc = libptp_systimer_set_logInterval(options.logInterval)) != LIBPTP_SYSTIMER_OK) {
        std::printf("libptp_systimer_set_logInterval() error: ret=%#010x\n", rc);
    } else if ((rc = libptp_systimer_set_servo_param(options.profile)) != LIBPTP_SYSTIMER_OK) {
        std::printf("libptp_systimer_set_servo_param() error: ret=%#010x\n", rc);
    } else {
        std::fflush(stdout);
        // Returns only when the start failed; its code is the program's
        // result, so that a start that never ran does not pass for success.
        rc = libptp_systimer_start();
        if (rc != LIBPTP_SYSTIMER_OK) {
            std::printf("libptp_systimer_start() error: ret=%#010x\n", rc);
        }
    }
    std::fflush(stdout);

    // Standard input stays open: closing the library closes no descriptor
    // of the process.
    libptp_systimer_close();
    zir_close();
    return exitStatus(rc);
}
