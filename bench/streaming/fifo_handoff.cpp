// qvn_fifo_handoff: units per second handed from a producer thread to a
// consumer thread through the slot FIFO (select, take, copy 64 bytes, stamp
// metadata, publish; select, take, copy out, release), beside the baseline
// measured in the same run: a bare one-slot mutex/condition-variable
// ping-pong doing the same copies. Printed as absolute rates and as the
// ratio FIFO / baseline (goal: at least 1) for a one-element FIFO (the same
// ping-pong shape) and for the usual four elements.
//
// Usage: qvn_fifo_handoff [--units N] [--runs R]; the median run counts.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/core/fifo/qvn_fifo.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kUnitBytes = 64;

double baseline(std::uint32_t units)
{
    std::mutex m;
    std::condition_variable cv;
    bool full = false;
    std::uint8_t slot[kUnitBytes];
    std::uint64_t stamp = 0;
    const auto begin = Clock::now();
    std::thread producer([&] {
        std::uint8_t unit[kUnitBytes] = {};
        for (std::uint32_t i = 0; i < units; ++i) {
            std::memcpy(unit, &i, sizeof i);
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return !full; });
            std::memcpy(slot, unit, kUnitBytes);
            stamp = i;
            full = true;
            cv.notify_all();
        }
    });
    std::uint8_t out[kUnitBytes];
    std::uint64_t check = 0;
    for (std::uint32_t i = 0; i < units; ++i) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return full; });
        std::memcpy(out, slot, kUnitBytes);
        check += stamp;
        full = false;
        cv.notify_all();
    }
    producer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (check != static_cast<std::uint64_t>(units) * (units - 1) / 2) {
        std::fprintf(stderr, "baseline lost units\n");
        std::exit(1);
    }
    return units / seconds;
}

double fifoRate(std::uint32_t units, std::uint32_t rows)
{
    qvn_fifo fifo(QVN_FIFO_RESET_BOTH);
    fifo.set_element_type(QVN_FIFO_HOST0);
    fifo.config_size(kUnitBytes);
    fifo.set_row_size(rows);
    fifo.enable_write_select(true);
    fifo.enable_read_select(true);
    fifo.start();
    const auto begin = Clock::now();
    std::thread producer([&] {
        std::uint8_t unit[kUnitBytes] = {};
        for (std::uint32_t i = 0; i < units; ++i) {
            std::memcpy(unit, &i, sizeof i);
            fifo.write_start_select(0, nullptr);
            fifo.write_start();
            fifo.write_max(unit, kUnitBytes);
            fifo.write_pts(i);
            fifo.write_end();
        }
    });
    std::uint8_t out[kUnitBytes];
    std::uint64_t check = 0;
    for (std::uint32_t i = 0; i < units; ++i) {
        fifo.read_start_select(0, nullptr);
        fifo.read_start();
        fifo.read_max(out, 0);
        check += fifo.read_pts();
        fifo.read_end();
    }
    producer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (check != static_cast<std::uint64_t>(units) * (units - 1) / 2) {
        std::fprintf(stderr, "fifo lost units\n");
        std::exit(1);
    }
    return units / seconds;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    std::uint32_t units = 200000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--units") {
            units = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (option == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    std::vector<double> base, one, four;
    for (int r = 0; r < runs; ++r) {
        base.push_back(baseline(units));
        one.push_back(fifoRate(units, 1));
        four.push_back(fifoRate(units, 4));
    }
    const double b = median(base), f1 = median(one), f4 = median(four);
    std::printf("units per run: %u, runs: %d (medians)\n", units, runs);
    std::printf("baseline mutex/cv ping-pong: %12.0f units/s\n", b);
    std::printf("qvn_fifo, 1 element:         %12.0f units/s  ratio %.2f\n", f1, f1 / b);
    std::printf("qvn_fifo, 4 elements:        %12.0f units/s  ratio %.2f\n", f4, f4 / b);
    return 0;
}
