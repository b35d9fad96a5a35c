#pragma once
// What the sender and receiver programs share around their own loops: the
// error text of a library exception, the process's CPU time, the stream's
// closing (counters, timed stop, library closed, digest written) and the
// program's entry.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/strm/qvn_strm.h"
#include "tests/e2e/streaming/stream_harness.h"

namespace stream_harness {

// "0x<code> (site <n>)".
std::string codeText(const qvn_exception& e);

// User and system CPU seconds this process has used so far.
double cpuSeconds();

// The digest lines of the steady part of a run: its CPU and wall seconds
// and their ratio; nothing when the run had no steady part.
std::string cpuStats(double cpuUsed, double wallUsed);

// Opens the library and a stream of direction `io` configured and started
// as the options say, then prints "started <pid> <address> <address>" on
// standard output. Null when that fails, with the reason on standard error
// and the library closed; `exitStatus` is then 3 (the library did not open)
// or 4 (no local addresses, or the configuration or start was refused).
std::unique_ptr<qvn_strm> openStream(const char* program, const Options& options, qvn_io_type_t io,
                                     int& exitStatus);

// Hold mode: returns when the done file appears or at `deadline`.
void holdUntilDone(const Options& options, std::chrono::steady_clock::time_point deadline);

// A status counter of the stream to put in the digest: digest name, status
// word.
using StatusCounter = std::pair<const char*, std::size_t>;

// Ends a program's stream: the counters into `digest`, the stop (its
// duration as "stop_ns"), the stream and the library closed, and the
// digest written when the options name a file. Returns the exit status:
// `status`, or 5 after a failed stop, or 6 when the digest was not written.
int finishStream(const char* program, const Options& options, std::unique_ptr<qvn_strm>& stream,
                 std::initializer_list<StatusCounter> counters, std::string& digest, int status);

// The program's entry: options parsed and checked for `role`, then `run`;
// exit status 2 on a bad command line, 5 on an exception.
int programMain(const char* program, Role role, int argc, char** argv, int (*run)(const Options&));

}  // namespace stream_harness
