/*
 * Opens lock files and takes flock() locks on them. An fd_member either joins a live entry of
 * c_fd_map or opens the path itself, and its destructor drops the count or closes accordingly. A
 * flock_member owns a private fd_member and lists the descriptor with its owner for clear(), while
 * a flock_local borrows an fd_member and waits. A failed open or lock is left in the object's
 * state, so callers test fd() or locked() after construction.
 */
#include "streaming/core/util/qvn_util_flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "streaming/core/frame/qvn_log.h"
#include "streaming/core/system/qvn_fs.h"

std::mutex fd_member::c_global_lock;
std::map<std::string, fd_member::ctrl> fd_member::c_fd_map;
bool fd_member::c_log_trace_on = false;
std::mutex flock_member::c_proc_lock;
std::map<int, flock_member::entry> flock_member::c_proc_list;
bool flock_member::c_log_trace_on = false;
bool flock_local::c_log_trace_on = false;

namespace {

constexpr const char* kCategory = "flock";

// One mutex per path for flock_local; entries live as long as the process.
std::mutex g_pathMutexLock;
std::map<std::string, std::shared_ptr<std::mutex>> g_pathMutexes;  // guarded by g_pathMutexLock

// The map lock is held for the lookup alone and the caller locks the returned mutex afterwards, so
// a long wait on one path does not hold up other paths.
std::shared_ptr<std::mutex> pathMutex(const std::string& path)
{
    std::lock_guard<std::mutex> hold(g_pathMutexLock);
    auto& slot = g_pathMutexes[path];
    if (!slot) {
        slot = std::make_shared<std::mutex>();
    }
    return slot;
}

}  // namespace

fd_member::fd_member(std::string path, int flags, std::uint16_t mode, bool shared)
{
    if (path.empty()) {
        return;
    }
    if ((flags & O_CREAT) == 0 && !fs_fileexists(path)) {
        return;
    }
    std::lock_guard<std::mutex> hold(c_global_lock);
    auto it = c_fd_map.find(path);
    // A closed entry stays in the map with count 0 and no descriptor, so both are tested before
    // joining. A joining caller's flags and mode are not applied; those of the first opener stand.
    if (shared && it != c_fd_map.end() && it->second.count > 0 && it->second.fd) {
        ++it->second.count;
        fd_ = it->second.fd;
        if (c_log_trace_on) {
            qvn::log(kCategory, qvn::LogType::Debug, "[%d]%s: opened: %d(%s)", __LINE__, "fd_member", fd(),
                     path.c_str());
        }
    } else {
        const int raw = mode != 0 ? ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode))
                                  : ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (raw < 0) {
            errno_ = errno;
        } else {
            fd_ = std::make_shared<platform::base::UniqueFd>(raw);
            // The open applied the umask; a mode that other users must be
            // able to write is set on the file itself.
            if ((mode & 022) != 0) {
                // With mode 0666 and umask 022 the open creates 0644, and fchmod restores 0666.
                // Mode 0644 has no bits in 022 and never gets here. The owner test skips files of
                // other users, whose mode an ordinary process may not change.
                struct stat st{};
                if (::fstat(raw, &st) == 0 && st.st_uid == ::geteuid()) {
                    ::fchmod(raw, static_cast<mode_t>(mode & 07777));
                }
            }
            if (shared) {
                c_fd_map[path] = ctrl{1, fd_};
            }
        }
        if (c_log_trace_on) {
            qvn::log(kCategory, qvn::LogType::Debug, "[%d]%s: open(%s): %d", __LINE__, "fd_member", path.c_str(),
                     fd());
        }
    }
    path_ = std::move(path);
    shared_ = shared;
}

fd_member::~fd_member()
{
    if (!fd_ || !fd_->valid()) {
        return;
    }
    if (!shared_) {
        if (c_log_trace_on) {
            qvn::log(kCategory, qvn::LogType::Debug, "[%d]%s(): closed: %d(%s)", __LINE__, "~fd_member", fd(),
                     path_.c_str());
        }
        fd_->reset();
        return;
    }
    std::lock_guard<std::mutex> hold(c_global_lock);
    auto it = c_fd_map.find(path_);
    if (it != c_fd_map.end() && it->second.fd == fd_ && it->second.count > 0) {
        // With two users, the first to go leaves count 1 and the file open; the second reaches 0
        // and closes it. Resetting the UniqueFd itself, not just the pointer, closes the file even
        // if a copy from descriptor() is still held.
        if (--it->second.count == 0) {
            if (c_log_trace_on) {
                qvn::log(kCategory, qvn::LogType::Debug, "[%d]%s(): closed: %d(%s)[shared]", __LINE__, "~fd_member",
                         fd(), path_.c_str());
            }
            it->second.fd->reset();
            it->second.fd.reset();
        }
    }
}

// The mutex is not recursive: while the returned guard lives, the same thread must not open an
// fd_member, destroy a shared one or call clear().
std::unique_lock<std::mutex> fd_member::lock()
{
    return std::unique_lock<std::mutex>(c_global_lock);
}

// The calling thread must hold c_global_lock, and a guard from lock() must have given up ownership
// first, or the mutex would be unlocked twice.
void fd_member::_unlock()
{
    c_global_lock.unlock();
}

void fd_member::clear()
{
    std::lock_guard<std::mutex> hold(c_global_lock);
    for (auto& [path, entry] : c_fd_map) {
        if (entry.count != 0 && entry.fd) {
            entry.fd->reset();
        }
    }
}

// The file is opened unshared, so every object has its own open file description. A second
// flock_member on the same path therefore fails to lock even within one process.
flock_member::flock_member(std::string path, void* owner)
    : file_(std::make_unique<fd_member>(path, O_CREAT | O_RDWR, 0644, false))
{
    if (file_->fd() < 0) {
        if (c_log_trace_on) {
            qvn::log(kCategory, qvn::LogType::Debug, "[%d]%s(): lock failed: %s", __LINE__, "flock_member",
                     path.c_str());
        }
        return;
    }
    // Locking and listing happen under one hold of c_proc_lock, so clear() cannot run between them
    // and miss a lock just taken.
    std::lock_guard<std::mutex> hold(c_proc_lock);
    if (::flock(file_->fd(), LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        if (c_log_trace_on) {
            qvn::log(kCategory, qvn::LogType::Debug, "[%d]%s(): locked: %d(%s)", __LINE__, "flock_member",
                     file_->fd(), path.c_str());
        }
        entry& e = c_proc_list[file_->fd()];
        e.owner = owner;
        // The list keeps a weak reference, so it never prolongs the descriptor's life, and clear()
        // passes over one that has expired.
        e.fd = file_->descriptor();
    } else if (c_log_trace_on) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d]%s(): lock failed: %s", __LINE__, "flock_member",
                 path.c_str());
    }
}

flock_member::~flock_member()
{
    if (file_->fd() < 0) {
        return;
    }
    std::lock_guard<std::mutex> hold(c_proc_lock);
    // LOCK_UN frees the lock even if a forked child still has a copy of the descriptor, which
    // closing alone would not. The entry is erased before the close because the kernel may hand
    // the same number to the next open.
    const int fd = file_->fd();
    ::flock(fd, LOCK_UN);
    c_proc_list.erase(fd);
    if (c_log_trace_on) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d]%s(): unlocked: %d(%s)", __LINE__, "~flock_member", fd,
                 file_->path().c_str());
    }
    file_.reset();
}

std::unique_lock<std::mutex> flock_member::lock()
{
    return std::unique_lock<std::mutex>(c_proc_lock);
}

// Descriptors are closed without LOCK_UN. In a forked child this drops the child's copies while
// the parent, sharing the open file description, keeps its locks.
void flock_member::clear(void* keep)
{
    std::lock_guard<std::mutex> hold(c_proc_lock);
    for (auto& [fd, e] : c_proc_list) {
        if (e.owner != keep) {
            if (auto descriptor = e.fd.lock()) {
                descriptor->reset();
            }
        }
    }
}

flock_local::flock_local(fd_member* member)
{
    if (member == nullptr || member->fd() < 0) {
        qvn::log(kCategory, qvn::LogType::Default, "[%d]%s(): invalid fd:-1", __LINE__, "flock_local");
        return;
    }
    member_ = member;
    pathMutex_ = pathMutex(member->path());
    // Threads of this process queue here, so at most one flock_local per path waits in flock()
    // below.
    pathLock_ = std::unique_lock<std::mutex>(*pathMutex_);
    int rc;
    // A signal can interrupt the blocking wait with EINTR, which is retried; another error gives
    // the path mutex back and leaves fd() at -1.
    do {
        rc = ::flock(member->fd(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        pathLock_.unlock();
        return;
    }
    locked_ = true;
    if (c_log_trace_on) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d]%s(): locked: %d(%s)", __LINE__, "flock_local", member->fd(),
                 member->path().c_str());
    }
}

flock_local::~flock_local()
{
    if (!locked_) {
        return;
    }
    // The file lock goes first; pathLock_ is released after this body, when members are destroyed,
    // so the next thread in line finds flock() already given up.
    const int fd = member_->fd();
    ::flock(fd, LOCK_UN);
    if (c_log_trace_on) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d]%s(): unlocked: %d", __LINE__, "~flock_local", fd);
    }
}
