#pragma once
// A hostile local peer of an AF_UNIX stream service: a forked process (so a
// process id other than the test's) that keeps `count` connections to the
// socket open, opening a new one as soon as the server closes one. Idle,
// it never sends a byte; trickling, every connection sends the first bytes
// of a frame one byte at a time and never completes it; speaking, every
// connection sends one whole message (Options::message) and is idle from
// then on, and a connection the server closed is opened again at most every
// 100 ms. With Options::uid the process becomes that user first, with
// Options::gid its only group (the test must be root).
//
// The child runs only system calls on memory set up before the fork, so it
// is safe to fork from a test process that has threads. It dies with the
// test process and with the object.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace test {

class SocketFlood {
public:
    enum class Mode { Idle, Trickle, Speak };
    struct Options {
        std::vector<unsigned char> message;  // Speak: one whole frame
        std::optional<uid_t> uid;            // the user to become, if any
        gid_t gid = 0;                       // and its group
        // Speak: copies of /dev/null sent beside the message's first byte
        // (the message refers to none of them); at most 16.
        int descriptors = 0;
    };

    SocketFlood() = default;
    SocketFlood(const SocketFlood&) = delete;
    SocketFlood& operator=(const SocketFlood&) = delete;
    ~SocketFlood() { stop(); }

    bool start(const std::filesystem::path& socket, int count, Mode mode)
    {
        return start(socket, count, mode, Options());
    }
    // `message`: the frame each connection sends in Mode::Speak.
    bool start(const std::filesystem::path& socket, int count, Mode mode, std::vector<unsigned char> message)
    {
        Options options;
        options.message = std::move(message);
        return start(socket, count, mode, std::move(options));
    }
    bool start(const std::filesystem::path& socket, int count, Mode mode, Options options)
    {
        if (mode == Mode::Speak && options.message.empty()) {
            return false;
        }
        options_ = std::move(options);
        void* shared = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            return false;
        }
        counters_ = new (shared) Counters();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        std::vector<pollfd> fds(static_cast<std::size_t>(count), pollfd{-1, POLLIN, 0});
        std::vector<int> sent(static_cast<std::size_t>(count), 0);
        std::vector<char> answered(static_cast<std::size_t>(count), 0);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            return false;
        }
        if (pid_ == 0) {
            // A change of user clears the parent-death signal: it comes first.
            if (options_.uid && (::setgroups(0, nullptr) != 0 || ::setgid(options_.gid) != 0 ||
                                 ::setuid(*options_.uid) != 0)) {
                counters_->failed.store(true);
                ::_exit(1);
            }
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(0);
            }
            run(address, fds, sent, answered, mode, options_.message, std::min(options_.descriptors, 16), counters_);
        }
        return true;
    }

    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (counters_ != nullptr) {
            ::munmap(counters_, sizeof(Counters));
            counters_ = nullptr;
        }
    }

    pid_t pid() const { return pid_; }
    // Connections it holds now, has opened in all, and has seen the server
    // close; speaking, those the server answered (sent anything back on).
    int open() const { return counters_->open.load(); }
    int opened() const { return counters_->opened.load(); }
    int closedByServer() const { return counters_->closed.load(); }
    int answered() const { return counters_->answered.load(); }
    // The process could not become Options::uid.
    bool failed() const { return counters_->failed.load(); }

private:
    struct Counters {
        std::atomic<int> open{0};
        std::atomic<int> opened{0};
        std::atomic<int> closed{0};
        std::atomic<int> answered{0};
        std::atomic<bool> failed{false};
    };

    [[noreturn]] static void run(const sockaddr_un& address, std::vector<pollfd>& fds, std::vector<int>& sent,
                                 std::vector<char>& answered, Mode mode, const std::vector<unsigned char>& message,
                                 int descriptors, Counters* counters)
    {
        const int null = descriptors > 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
        int copies[16];
        for (int& copy : copies) {
            copy = null;
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof copies)];
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < fds.size() + 64 &&
            files.rlim_max >= fds.size() + 64) {
            files.rlim_cur = fds.size() + 64;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        // A frame that announces 200 bytes of CBOR; only its start ever goes out.
        static const unsigned char kFrameStart[] = {0, 0, 0, 200, 0xA3, 0x64, 't', 'y', 'p', 'e'};
        for (;;) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd >= 0) {
                    continue;
                }
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (fd < 0) {
                    break;
                }
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                    ::close(fd);
                    break;  // the backlog is full; again after the next wait
                }
                fds[i].fd = fd;
                sent[i] = 0;
                answered[i] = 0;
                counters->opened.fetch_add(1);
                counters->open.fetch_add(1);
            }
            if (mode == Mode::Speak) {
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    const std::size_t from = static_cast<std::size_t>(sent[i]);
                    if (fds[i].fd >= 0 && from < message.size()) {
                        iovec iov{const_cast<unsigned char*>(message.data()) + from, message.size() - from};
                        msghdr header{};
                        header.msg_iov = &iov;
                        header.msg_iovlen = 1;
                        if (from == 0 && null >= 0) {
                            const std::size_t bytes = sizeof(int) * static_cast<std::size_t>(descriptors);
                            header.msg_control = control;
                            header.msg_controllen = CMSG_SPACE(bytes);
                            cmsghdr* c = CMSG_FIRSTHDR(&header);
                            c->cmsg_level = SOL_SOCKET;
                            c->cmsg_type = SCM_RIGHTS;
                            c->cmsg_len = CMSG_LEN(bytes);
                            std::memcpy(CMSG_DATA(c), copies, bytes);
                        }
                        const ssize_t n = ::sendmsg(fds[i].fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
                        if (n > 0) {
                            sent[i] += static_cast<int>(n);
                        }
                    }
                }
            }
            const int ready = ::poll(fds.data(), fds.size(), mode == Mode::Trickle ? 200 : 100);
            bool anyClosed = false;
            for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                char buffer[256];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0 && mode == Mode::Speak && !answered[i]) {
                    answered[i] = 1;
                    counters->answered.fetch_add(1);
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    counters->open.fetch_sub(1);
                    counters->closed.fetch_add(1);
                    anyClosed = true;
                }
            }
            if (mode == Mode::Speak && anyClosed) {
                const timespec pause{0, 100 * 1000 * 1000};
                ::nanosleep(&pause, nullptr);
            }
            if (mode == Mode::Trickle) {
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    if (fds[i].fd >= 0 && sent[i] < static_cast<int>(sizeof kFrameStart)) {
                        if (::send(fds[i].fd, kFrameStart + sent[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                            ++sent[i];
                        }
                    }
                }
            }
        }
    }

    pid_t pid_ = -1;
    Counters* counters_ = nullptr;
    Options options_;
};

// Processes of one user, each speaking on its own connections: what a user
// that forks around a per-process share can hold of a listener.
class UserFlood {
public:
    // False when a process could not be started.
    bool start(const std::filesystem::path& socket, int processes, int each, const SocketFlood::Options& options)
    {
        each_ = each;
        for (int i = 0; i < processes; ++i) {
            floods_.push_back(std::make_unique<SocketFlood>());
            if (!floods_.back()->start(socket, each, SocketFlood::Mode::Speak, options)) {
                return false;
            }
        }
        return true;
    }
    // Each connection was answered or refused, or a process failed.
    bool settled() const
    {
        return std::all_of(floods_.begin(), floods_.end(), [this](const auto& f) {
            return f->failed() || f->answered() + f->closedByServer() >= each_;
        });
    }
    // A process could not become the user.
    bool failed() const
    {
        return std::any_of(floods_.begin(), floods_.end(), [](const auto& f) { return f->failed(); });
    }
    // Connections answered: those that have spoken stay.
    int held() const
    {
        int held = 0;
        for (const auto& f : floods_) {
            held += f->answered();
        }
        return held;
    }

private:
    std::vector<std::unique_ptr<SocketFlood>> floods_;
    int each_ = 0;
};

}  // namespace test
