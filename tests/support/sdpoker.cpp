/*
 * Checks one SDP text with an external node script. The text goes to a file in the caller's
 * scratch folder, a child process checks it, and its exit code picks the result: 0 gives an empty
 * string, 2, 127 or no status in time gives nullopt, and other codes give the report followed by
 * the SDP.
 */
#include "tests/support/sdpoker.h"

#include <atomic>
#include <chrono>

#include "platform/base/file_stream.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace test {

std::filesystem::path sdpokerDir() { return ZIR_SDPOKER_DIR; }

std::filesystem::path sdpokerRunner() { return ZIR_SDPOKER_RUNNER; }

std::optional<std::string> sdpokerProblems(const std::string& sdp, const std::vector<std::string>& flags,
                                           const std::filesystem::path& scratch)
{
    const std::filesystem::path poker = sdpokerDir();
    if (poker.empty() || !std::filesystem::exists(poker / "checkST2110.js")) {
        return std::nullopt;
    }
    // Atomic, so calls on several threads sharing a scratch folder get different files: the first
    // uses poke-1.sdp and poke-1.txt.
    static std::atomic<int> runs{0};
    const int run = ++runs;
    const auto file = scratch / ("poke-" + std::to_string(run) + ".sdp");
    const auto report = scratch / ("poke-" + std::to_string(run) + ".txt");
    {
        // The block closes the stream, flushing the text before the child reads it.
        platform::base::OutputFile out(file, std::ios::binary);
        out << sdp;
    }
    std::vector<std::string> argv{"node", sdpokerRunner().string(), poker.string(), file.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto child = ChildProcess::spawn(argv, {.out = Redirect::truncate(report), .err = Redirect::append(report)});
    if (!child.started()) {
        return std::nullopt;
    }
    const auto status = child.waitFor(std::chrono::seconds(120));
    // 2: sdpoker could not run; 127: no node.
    if (!status || exitCodeOf(*status) == 2 || exitCodeOf(*status) == 127) {
        return std::nullopt;
    }
    return exitCodeOf(*status) == 0 ? std::string() : readFile(report) + "\n" + sdp;
}

}  // namespace test
