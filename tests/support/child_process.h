#pragma once
// A child process of a test: started with redirected standard streams,
// waited for with a time-out, stopped with a signal, killed and reaped when
// its owner goes away so that no test leaves a process behind. The child
// leads its own process group, killed as a whole; one started on the test's
// main thread also dies with the test process, however that ends.
//
// Thread model: one thread owns a ChildProcess; not thread-safe.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

// Where one standard stream of the child goes.
struct Redirect {
    enum class Kind { Inherit, DevNull, FileAppend, FileTruncate, Pipe };
    Kind kind = Kind::Inherit;
    std::filesystem::path file;  // FileAppend / FileTruncate

    static Redirect inherit() { return {}; }
    static Redirect devNull() { return {Kind::DevNull, {}}; }
    static Redirect append(std::filesystem::path file) { return {Kind::FileAppend, std::move(file)}; }
    static Redirect truncate(std::filesystem::path file) { return {Kind::FileTruncate, std::move(file)}; }
    static Redirect pipe() { return {Kind::Pipe, {}}; }
};

struct SpawnOptions {
    // Standard output and standard error naming the same file share one
    // open file, so that their lines interleave as written.
    Redirect in;
    Redirect out;
    Redirect err;
    // Added to (or replacing in) the test's own environment.
    std::vector<std::pair<std::string, std::string>> env;
    // The program to execute when it is not argv[0] (searched in PATH when
    // it has no slash, as argv[0] is).
    std::filesystem::path program;
    // Signals the child gets with their default disposition, whatever the
    // test set; when any are named the child's signal mask is also emptied.
    std::vector<int> defaultSignals;
    // Runs in the forked child before exec; async-signal-safe calls only.
    // False ends the child with status 126.
    std::function<bool()> beforeExec;
};

// Exit code of a wait status, or 128 + signal number.
int exitCodeOf(int waitStatus);

class ChildProcess {
public:
    ChildProcess() = default;
    // Starts argv[0] with argv. An empty (not started) object with `error`
    // set when it cannot start.
    static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                              std::string* error = nullptr);

    ~ChildProcess();  // SIGKILL and reap when still running
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Whether it has ended and been reaped; its wait status then.
    bool reaped() const { return status_.has_value(); }
    std::optional<int> status() const { return status_; }

    // Waits up to `timeout` for the end; the raw wait status (see
    // exitCodeOf), also on later calls, or nothing when the time passes.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    bool running() { return started() && !waitFor(std::chrono::milliseconds(0)); }
    void signal(int number);
    // Sends `signal` and waits up to `timeout`; the wait status or nothing.
    std::optional<int> stop(int signal, std::chrono::milliseconds timeout);
    // SIGTERM, SIGKILL after `grace`; the wait status.
    std::optional<int> terminate(std::chrono::milliseconds grace);
    // SIGKILL to its process group and reap.
    void kill();

    // Pipe ends (Redirect::pipe); -1 otherwise.
    int stdinFd() const { return in_; }
    int stdoutFd() const { return out_; }
    // Writes all of `text` to its standard input; false when that fails.
    bool write(const std::string& text);
    void closeStdin();
    // The next line of its piped standard output (without the newline), or
    // nothing when `timeout` passes or the output ends.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

private:
    void closePipes();
    void killGroup();

    pid_t pid_ = -1;
    std::optional<int> status_;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace test
