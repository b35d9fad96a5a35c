/*
 * Carries a streaming program from its command line to its exit status, around a send or receive
 * loop that the caller supplies. programMain parses the options and calls that loop's function,
 * which gets a started stream from openStream, moves units or waits in holdUntilDone, and hands
 * the stream to finishStream. The library is opened before the stream exists and closed after the
 * stream is destroyed. Results gather as text in the caller's digest string, which finishStream
 * completes and writes.
 */
#include "tests/e2e/streaming/stream_program.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/log/log.h"

namespace stream_harness {

std::string codeText(const qvn_exception& e)
{
    char text[64];
    std::snprintf(text, sizeof text, "0x%08x (site %d)", static_cast<unsigned>(e.num()), e.check());
    return text;
}

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string cpuStats(double cpuUsed, double wallUsed)
{
    // Callers leave both figures at zero when the steady part was never reached, such as a
    // receiver that read 60 units or fewer. Returning no lines then also avoids dividing by zero.
    if (wallUsed <= 0) {
        return {};
    }
    return formatStat("cpu_s", cpuUsed) + formatStat("wall_s", wallUsed) +
           formatStat("cpu_fraction", cpuUsed / wallUsed);
}

std::unique_ptr<qvn_strm> openStream(const char* program, const Options& options, qvn_io_type_t io, int& exitStatus)
{
    if (qvn_open(nullptr) != QVN_SUCCESS) {
        std::fprintf(stderr, "%s: qvn_open failed\n", program);
        exitStatus = 3;
        return nullptr;
    }
    std::string error;
    const auto addresses = localAddresses(options, &error);
    if (!addresses) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        qvn_close();
        exitStatus = 4;
        return nullptr;
    }
    const std::array<std::uint32_t, 2> local = *addresses;
    auto stream = std::make_unique<qvn_strm>(qvn_manager_factory_instance(), io,
                                             options.media == Media::Audio ? QVN_MEDIA_AUDIO : QVN_MEDIA_VIDEO,
                                             QVN_MEMORY_HOST, false, deviceConf(options));
    try {
        const qvn_allocation_t counts = allocation(options);
        stream->set_sys_conf(nullptr, &counts);
        stream->set_media_conf(mediaConf(options));
        stream->set_ip_conf(ipConf(options, local));
        stream->start();
        stream->enable_select(true);
    } catch (const qvn_exception& e) {
        std::fprintf(stderr, "%s: configure/start failed: %s\n", program, codeText(e).c_str());
        // The stream has to be gone before the library is closed, the same order finishStream
        // keeps.
        stream.reset();
        qvn_close();
        exitStatus = 4;
        return nullptr;
    }
    std::printf("started %d %s %s\n", static_cast<int>(::getpid()), ipv4Text(local[0]).c_str(),
                ipv4Text(local[1]).c_str());
    // Standard output into a pipe is fully buffered, so without the flush a parent process waiting
    // for this line might not see it until exit.
    std::fflush(stdout);
    return stream;
}

void holdUntilDone(const Options& options, std::chrono::steady_clock::time_point deadline)
{
    // Blocked on the done file's folder rather than polling it: the
    // benchmark measures what a held stream costs, and a poll loop here
    // would be counted as the library's.
    namespace fs = std::filesystem;
    platform::base::UniqueFd watch;
    if (!options.done.empty()) {
        fs::path folder = fs::path(options.done).parent_path();
        // A bare name such as "done.txt" has no parent path, and the watch needs a real folder.
        if (folder.empty()) {
            folder = ".";
        }
        // Non-blocking, so that the read loop below ends once the queue is empty instead of
        // hanging there past the deadline. The watch is set before the first look for the file, so
        // a file that appears between the look and the poll still wakes the poll.
        watch = platform::base::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (watch && ::inotify_add_watch(watch.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            watch.reset();
        }
    }
    for (;;) {
        if (!options.done.empty() && fs::exists(options.done)) {
            return;
        }
        // The remainder is rounded up to whole milliseconds below: 0.3 ms left becomes 1, where
        // truncation would give poll a zero timeout and spin until the deadline.
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return;
        }
        // Without a watch (none possible, or no done file named) the
        // folder is looked at twice a second.
        auto step = std::chrono::ceil<std::chrono::milliseconds>(left);
        if (!watch) {
            step = std::min(step, std::chrono::milliseconds(500));
        }
        // poll ignores a negative descriptor, so without a watch this is a plain sleep for the
        // length of the step.
        pollfd ready{watch ? watch.get() : -1, POLLIN, 0};
        // The cap of 1000000 ms keeps the cast within int. A longer wait just goes round the loop
        // again, as does an interrupted poll.
        if (::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(step.count(), 1000000))) > 0) {
            char events[4096];
            // The events' contents don't matter, since the loop looks for the file itself; they
            // are drained so that the next poll blocks again.
            while (::read(watch.get(), events, sizeof events) > 0) {
            }
        }
    }
}

int finishStream(const char* program, const Options& options, std::unique_ptr<qvn_strm>& stream,
                 std::initializer_list<StatusCounter> counters, std::string& digest, int status)
{
    // Zeroed first, so a failed status read doesn't stop the closing.
    qvn_status_t st{};
    try {
        stream->get_status(st, false);
    } catch (const qvn_exception&) {
    }
    // Each word indexes the status values directly, without a range check: {"lost", 19} reports
    // values[19].
    for (const auto& [name, word] : counters) {
        digest += formatStat(name, st.values[word]);
    }
    const auto stop0 = std::chrono::steady_clock::now();
    try {
        stream->stop();
    } catch (const qvn_exception& e) {
        std::fprintf(stderr, "%s: stop: %s\n", program, codeText(e).c_str());
        // The earliest failure wins: a status already set by the caller's loop stays, and only 0
        // becomes 5.
        status = status != 0 ? status : 5;
    }
    digest += formatStat("stop_ns",
                         std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - stop0).count());
    stream.reset();
    qvn_close();
    // Written last so that the file includes the stop time; an empty name means no digest is
    // wanted.
    if (!options.digest.empty() && !writeFileAtomically(options.digest, digest)) {
        std::fprintf(stderr, "%s: cannot write %s\n", program, options.digest.c_str());
        return status != 0 ? status : 6;
    }
    return status;
}

int programMain(const char* program, Role role, int argc, char** argv, int (*run)(const Options&))
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto options = parseOptions(args, &error);
    if (!options || options->role != role) {
        std::fprintf(stderr, "%s: %s\n%s", program,
                     options ? (role == Role::Send ? "--role must be send" : "--role must be receive")
                             : error.c_str(),
                     usage(argv[0]).c_str());
        return 2;
    }
    if (options->logToStderr) {
        platform::log::setMirrorToStderr(true);
    }
    try {
        return run(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 5;
    }
}

}  // namespace stream_harness
