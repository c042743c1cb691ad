#pragma once

// A reader-writer lock that prefers the writer: once a writer waits, new readers wait behind
// it. Readers of the key cache hold the lock across server requests, so with the default
// reader preference a steady stream of fetches could keep a key swap waiting for ever.
// Meets the SharedMutex requirements (std::shared_lock, std::unique_lock).

#include <pthread.h>

namespace zx::cmonitor {

class KeyCacheLock {
 public:
  KeyCacheLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~KeyCacheLock() { pthread_rwlock_destroy(&lock_); }
  KeyCacheLock(const KeyCacheLock&) = delete;
  KeyCacheLock& operator=(const KeyCacheLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace zx::cmonitor
