/*
 * Starts a program with fork and exec, connects its standard streams to files, pipes or /dev/null,
 * and then signals, reads from and reaps it. The spawn prepares arguments, environment and
 * descriptors before the fork, so that the child has little left to do. Afterwards the object owns
 * the pid and the parent's pipe ends. The stored wait status is the shared guard: once it is set
 * the pid may belong to another process, so no method signals or waits for it again. Destruction
 * kills and reaps a child that has not been reaped yet.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors of the parent side made for one spawn; closed when done.
struct Fds {
    // Holds only the ends meant for the child. The parent's pipe ends stay out of it, because they
    // must outlive the spawn.
    std::vector<int> owned;
    ~Fds()
    {
        for (int fd : owned) {
            ::close(fd);
        }
    }
    int keep(int fd)
    {
        owned.push_back(fd);
        return fd;
    }
};

// The descriptor the child gets for one stream (-1: inherit). `parentEnd`
// gets the parent's end of a pipe.
bool childFd(const Redirect& redirect, bool input, Fds& fds, int* fd, int* parentEnd, std::string* error)
{
    *fd = -1;
    switch (redirect.kind) {
    case Redirect::Kind::Inherit:
        return true;
    case Redirect::Kind::DevNull:
        *fd = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        break;
    case Redirect::Kind::FileAppend:
    case Redirect::Kind::FileTruncate: {
        // Used for output only: an input file is opened read-only and never created, since the
        // whole "O_WRONLY | O_CREAT | mode" belongs to the other branch of the condition.
        const int mode = redirect.kind == Redirect::Kind::FileAppend ? O_APPEND : O_TRUNC;
        *fd = ::open(redirect.file.c_str(), (input ? O_RDONLY : O_WRONLY | O_CREAT | mode) | O_CLOEXEC, 0644);
        break;
    }
    case Redirect::Kind::Pipe: {
        int ends[2];
        // Close-on-exec on both ends keeps them out of other programs the test starts; a stray
        // copy of a write end would hold back the end-of-file. The dup2() in the child makes a
        // copy without that flag.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            *error = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        *fd = fds.keep(input ? ends[0] : ends[1]);
        *parentEnd = input ? ends[1] : ends[0];
        // Returns here because the descriptor is already kept; the common path below would
        // register it twice and close it twice.
        return true;
    }
    }
    if (*fd < 0) {
        *error = "open " + (redirect.file.empty() ? std::string("/dev/null") : redirect.file.string()) + ": " +
                 std::strerror(errno);
        return false;
    }
    fds.keep(*fd);
    return true;
}

bool isFile(const Redirect& r)
{
    return r.kind == Redirect::Kind::FileAppend || r.kind == Redirect::Kind::FileTruncate;
}

std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& additions)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const auto& [name, value] : additions) {
            // The "=" is part of the comparison, so an addition named PATH replaces "PATH=..." but
            // leaves "PATHS=..." alone.
            replaced = replaced || text.rfind(name + "=", 0) == 0;
        }
        if (!replaced) {
            env.push_back(text);
        }
    }
    for (const auto& [name, value] : additions) {
        env.push_back(name + "=" + value);
    }
    return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the exec. The null
// at the end is the terminator that exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

int exitCodeOf(int waitStatus)
{
    // An exit with 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// On failure returns an object without a child and puts the reason into `error`, if given. Only
// failures before or at the fork show up this way. Later ones appear as the child's exit status:
// 126 when its preparation fails, 127 when the program cannot be executed.
ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                                 std::string* error)
{
    std::string ignored;
    std::string& why = error != nullptr ? *error : ignored;
    ChildProcess child;
    if (argv.empty()) {
        why = "nothing to run";
        return child;
    }
    Fds fds;
    int in = -1;
    int out = -1;
    int err = -1;
    int parentIn = -1;
    int parentOut = -1;
    int unused = -1;
    if (!childFd(options.in, true, fds, &in, &parentIn, &why) ||
        !childFd(options.out, false, fds, &out, &parentOut, &why)) {
        // The object does not own the parent's ends yet, so they are closed by hand; from the
        // assignments below on, closePipes() does it.
        for (int fd : {parentIn, parentOut}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return child;
    }
    child.in_ = parentIn;
    child.out_ = parentOut;
    // Opening the same file twice would give two independent offsets, and with truncation the
    // streams would overwrite each other. One shared descriptor keeps their output in sequence.
    if (isFile(options.err) && isFile(options.out) && options.err.file == options.out.file) {
        err = out;
    } else if (!childFd(options.err, false, fds, &err, &unused, &why)) {
        child.closePipes();
        return child;
    }

    // Copies, because exec takes pointers to non-const characters. All this memory is allocated
    // before the fork: in the child another thread's lock on the allocator could remain held
    // forever.
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointers(args);
    std::vector<std::string> env = environment(options.env);
    std::vector<char*> envp = pointers(env);
    const std::string program = options.program.empty() ? argv[0] : options.program.string();

    // The child leads a process group of its own, so that whatever it starts
    // ends with it (kill). Started on the main thread, it also gets SIGKILL
    // when the test process dies without running its destructors (an abort,
    // a sanitizer's exit, a time-out's SIGKILL). The kernel sends that
    // signal when the forking *thread* ends, so a child started on another
    // thread (one that entered a namespace, say) goes on the destructor only.
    const pid_t parent = ::getpid();
    const bool dieWithParent = ::gettid() == parent;
    const pid_t pid = ::fork();
    // The getppid() comparison covers a parent that died between the fork and the prctl() call:
    // the death signal would then never come, so the child leaves at once.
    if (pid == 0) {
        // Child: only system calls from here to exec.
        if (dieWithParent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) {
            ::_exit(126);
        }
        ::setpgid(0, 0);
        // Runs while the child still has the parent's streams and descriptors, as the redirection
        // comes later. Returning false ends the child with 126 before the program starts.
        if (options.beforeExec && !options.beforeExec()) {
            ::_exit(126);
        }
        // Ignored signals and the signal mask both survive an exec, so a blocked SIGINT would not
        // reach the program even with its default action restored. The mask is therefore emptied
        // as well.
        if (!options.defaultSignals.empty()) {
            for (const int number : options.defaultSignals) {
                ::signal(number, SIG_DFL);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
        }
        // A stream with -1 is skipped and stays inherited. This has to precede the close_range()
        // below, which closes the originals from descriptor 3 up.
        if ((in >= 0 && ::dup2(in, STDIN_FILENO) < 0) || (out >= 0 && ::dup2(out, STDOUT_FILENO) < 0) ||
            (err >= 0 && ::dup2(err, STDERR_FILENO) < 0)) {
            ::_exit(126);
        }
        // Nothing the test program holds, or inherited from whatever ran
        // it, goes on to the program under test.
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        ::execvpe(program.c_str(), argp.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        child.closePipes();
        return child;
    }
    // Also here, so that a kill right after the spawn finds the group
    // (fails harmlessly once the child has done it or exec'd).
    ::setpgid(pid, pid);
    child.pid_ = pid;
    return child;
}

// Blocks until the killed child is reaped, so no zombie is left behind.
ChildProcess::~ChildProcess()
{
    kill();
    closePipes();
}

// Leaves the source with pid -1 and no pipes, so its destructor neither kills the child nor closes
// descriptors that now belong here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffer_(std::move(other.buffer_))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child held so far is ended before its pid is overwritten; afterwards nothing could
        // reap it. The check for self-assignment keeps this from killing the very child being
        // assigned.
        kill();
        closePipes();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

void ChildProcess::closePipes()
{
    closeStdin();
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
}

// Polls every 2 ms, since waitpid() has no time-out of its own. An ended child is tried before the
// deadline is looked at, so a timeout of 0 still collects it. The result is empty both on time-out
// and when waitpid() fails, and a status once obtained is returned again on later calls.
std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout)
{
    if (status_ || pid_ <= 0) {
        return status_;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            return status_;
        }
        if (done < 0 || Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Reaches the child alone, not its group, and does nothing once the child is reaped.
void ChildProcess::signal(int number)
{
    if (pid_ > 0 && !status_) {
        ::kill(pid_, number);
    }
}

void ChildProcess::killGroup()
{
    // Until the child is reaped its pid names its group, so no other group
    // can be hit; the direct kill covers a child that left its group.
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds timeout)
{
    this->signal(signal);
    return waitFor(timeout);
}

std::optional<int> ChildProcess::terminate(std::chrono::milliseconds grace)
{
    // An empty result means that the child outlived the grace period; only then does SIGKILL
    // follow, with up to ten seconds to collect the status.
    if (auto status = stop(SIGTERM, grace)) {
        return status;
    }
    return stop(SIGKILL, std::chrono::seconds(10));
}

void ChildProcess::kill()
{
    if (pid_ > 0 && !status_) {
        killGroup();
        int status = 0;
        // Waits without a limit, which is fine after SIGKILL because the child cannot catch or
        // ignore it. Storing the status turns later calls into no-ops.
        if (::waitpid(pid_, &status, 0) == pid_) {
            status_ = status;
        }
    }
}

bool ChildProcess::write(const std::string& text)
{
    std::size_t done = 0;
    // A pipe may take only part of the text, so the loop goes on from `done`. The result is false
    // when standard input is closed or was never a pipe, even for empty text.
    while (in_ >= 0 && done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return in_ >= 0;
}

// Gives the child its end-of-file. The reset to -1 allows repeated calls, also from the
// destructor.
void ChildProcess::closeStdin()
{
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the deadline and the pipe are checked, so lines already
        // received are returned even after a time-out or the child's end. With "ab\ncd" in the
        // buffer the result is "ab", and "cd" waits for the rest of its line.
        const auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (out_ < 0 || left <= 0) {
            return std::nullopt;
        }
        pollfd ready{out_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0) {
            // A time-out or an interrupted poll goes back to the top, where the time left decides
            // whether to try again.
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(out_);
            // Marks the end of output, or a read error, and loops once more, which then returns
            // nothing. Text without a final line end stays in the buffer and is not returned as a
            // line.
            out_ = -1;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace test
