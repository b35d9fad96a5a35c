// One stream program (qvn_stream_sender or qvn_stream_receiver) as a child
// of a test: standard output piped (its "started" line), standard error kept
// in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/streaming/stream_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace stream_harness {

class StreamChild {
public:
    // Bounds a hang of a run; says nothing about speed.
    static constexpr std::chrono::seconds kRunLimit{180};

    bool start(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& errFile)
    {
        err_ = errFile;
        std::vector<std::string> argv = {(test::programDir() / program).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        test::SpawnOptions options;
        options.out = test::Redirect::pipe();
        options.err = test::Redirect::truncate(errFile);
        std::string error;
        child_ = test::ChildProcess::spawn(argv, options, &error);
        if (!child_.started()) {
            spawnError_ = error;
        }
        return child_.started();
    }

    // The "started PID LOCAL0 LOCAL1" line, or nothing when the program
    // ended (or printed something else) first.
    std::optional<std::vector<std::string>> waitStarted(std::chrono::milliseconds timeout = std::chrono::seconds(90))
    {
        const auto line = child_.readLine(timeout);
        if (!line) {
            return std::nullopt;
        }
        return startedLine(*line);
    }

    // The exit code, or -1 when it did not end within `timeout`.
    int wait(std::chrono::milliseconds timeout = kRunLimit)
    {
        const auto status = child_.waitFor(timeout);
        return status ? test::exitCodeOf(*status) : -1;
    }

    std::string errors() const { return spawnError_ + test::readFile(err_); }
    pid_t pid() const { return child_.pid(); }
    test::ChildProcess& child() { return child_; }

private:
    test::ChildProcess child_;
    std::filesystem::path err_;
    std::string spawnError_;
};

}  // namespace stream_harness
