#pragma once
// Cross-process lock files.
//
// `fd_member` opens a file, optionally sharing one descriptor among all
// users of the same path in the process; `flock_member` claims a resource
// by taking an exclusive flock() without waiting and keeps it for its
// lifetime; `flock_local` holds an exclusive lock for a scope and waits for
// it. flock() locks belong to the open file description, so two
// `flock_local` on one shared descriptor would not exclude each other: each
// `flock_local` therefore also holds an in-process mutex of its path.
//
// Files are opened with O_NOFOLLOW and O_CLOEXEC; a requested group- or
// other-writable mode is applied with fchmod after the open, never by
// changing the process umask (which other threads share).
//
// Thread model: the process-wide maps are guarded by their class mutexes;
// one object is used by one thread. A `flock_local` is released by the
// thread that took it; its member must outlive it.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/unique_fd.h"

class fd_member {
public:
    struct ctrl {
        std::uint32_t count = 0;
        std::shared_ptr<platform::base::UniqueFd> fd;
    };

    fd_member(std::string path, int flags, std::uint16_t mode, bool shared);
    ~fd_member();
    fd_member(const fd_member&) = delete;
    fd_member& operator=(const fd_member&) = delete;

    // -1 when no file is open.
    int fd() const { return fd_ ? fd_->get() : -1; }
    // errno of the open; 0 when none was attempted or it succeeded.
    int error() const { return errno_; }
    const std::string& path() const { return path_; }
    bool shared() const { return shared_; }
    // The owner of the descriptor (shared with other users of a shared path).
    std::shared_ptr<platform::base::UniqueFd> descriptor() const { return fd_; }

    static std::unique_lock<std::mutex> lock();
    static void _unlock();
    // Closes the descriptor of every shared entry still in use (e.g. in a
    // child after fork); the map keeps its entries.
    static void clear();

    static std::mutex c_global_lock;
    static std::map<std::string, ctrl> c_fd_map;  // guarded by c_global_lock
    static bool c_log_trace_on;

private:
    std::shared_ptr<platform::base::UniqueFd> fd_;
    int errno_ = 0;
    std::string path_;
    bool shared_ = false;
};

class flock_member {
public:
    flock_member(std::string path, void* owner);
    ~flock_member();
    flock_member(const flock_member&) = delete;
    flock_member& operator=(const flock_member&) = delete;

    bool locked() const { return locked_; }
    int fd() const { return file_ ? file_->fd() : -1; }

    static std::unique_lock<std::mutex> lock();
    // Closes the descriptor of every listed lock whose owner is not `keep`.
    static void clear(void* keep);

    struct entry {
        void* owner = nullptr;
        std::weak_ptr<platform::base::UniqueFd> fd;
    };
    static std::mutex c_proc_lock;
    static std::map<int, entry> c_proc_list;  // guarded by c_proc_lock
    static bool c_log_trace_on;

private:
    bool locked_ = false;
    std::unique_ptr<fd_member> file_;
};

class flock_local {
public:
    explicit flock_local(fd_member* member);
    ~flock_local();
    flock_local(const flock_local&) = delete;
    flock_local& operator=(const flock_local&) = delete;

    // The descriptor the lock is held on; -1 when none is held.
    int fd() const { return locked_ ? member_->fd() : -1; }

    static bool c_log_trace_on;

private:
    const fd_member* member_ = nullptr;  // borrowed; outlives this object
    std::shared_ptr<std::mutex> pathMutex_;
    std::unique_lock<std::mutex> pathLock_;
    bool locked_ = false;
};
