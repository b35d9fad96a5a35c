#pragma once
// A reader-writer lock that lets a waiting writer in before new readers.
// std::shared_mutex lets readers in as long as any holds the lock: threads
// that take it shared one batch after another, overlapping, would keep a
// writer out for as long as they run. Meets the SharedMutex requirements
// (std::shared_lock, std::unique_lock, std::lock_guard). Not recursive: a
// thread that holds it shared must not take it shared again while a writer
// may be waiting.

#include <pthread.h>

namespace sim {

class WriterFirstMutex {
public:
    WriterFirstMutex()
    {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }
    WriterFirstMutex(const WriterFirstMutex&) = delete;
    WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

}  // namespace sim
