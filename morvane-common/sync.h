// kel:facade
// Locks that remember a failure: Mutex<T> (owns the data it guards) and PoisonMutex (data-less);
// locks that the thread-safety analysis checks: AnnotatedMutex (with CondVar) and SharedMutex.
//
// A lock becomes poisoned when its holder releases it while an exception is unwinding, which is
// what a FatalError thrown inside a critical section does: the guarded data may be half-updated.
// The release compares std::uncaught_exceptions() with its value at acquisition; more exceptions in
// flight at release means the holder is being unwound. Poisoning is sticky: every later holder
// sees poisoned() true until clear_poison(). The lock itself is still released and usable, so
// callers decide what a poisoned state means (the program answers "estado bloqueado").
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "morvane-common/fatal.h"
#include "morvane-common/thread_annotations.h"

namespace morvane::common {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_acquire_(other.exceptions_at_acquire_),
          poisoned_(other.poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_acquire_)
        owner_->poisoned_.store(true, std::memory_order_relaxed);
    }

    // Whether a previous holder was unwound by an exception while holding the lock.
    bool poisoned() const { return poisoned_; }

    T& operator*() { return owner_->data_; }
    const T& operator*() const { return owner_->data_; }
    T* operator->() { return &owner_->data_; }
    const T* operator->() const { return &owner_->data_; }

   private:
    friend class Mutex;
    Guard(Mutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner),
          lock_(std::move(lock)),
          exceptions_at_acquire_(std::uncaught_exceptions()),
          poisoned_(owner->poisoned_.load(std::memory_order_relaxed)) {}

    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_acquire_;
    bool poisoned_;
  };

  Mutex() = default;
  template <class... Args>
  explicit Mutex(std::in_place_t, Args&&... args) : data_(std::forward<Args>(args)...) {}
  explicit Mutex(T value) : data_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is free.
  Guard lock() { return Guard(this, std::unique_lock<std::mutex>(mu_)); }

  // Takes the lock only if it is free now.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(this, std::move(l));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void clear_poison() { poisoned_.store(false, std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  // Written only by the holder of mu_; atomic so is_poisoned() may look without the lock.
  std::atomic<bool> poisoned_{false};
  T data_{};
};

// A data-less lock for code that guards several fields; annotate them GUARDED_BY(the mutex).
class CAPABILITY("mutex") PoisonMutex {
 public:
  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    exceptions_at_acquire_ = std::uncaught_exceptions();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    exceptions_at_acquire_ = std::uncaught_exceptions();
    return true;
  }
  void unlock() RELEASE() {
    if (std::uncaught_exceptions() > exceptions_at_acquire_)
      poisoned_.store(true, std::memory_order_relaxed);
    mu_.unlock();
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void clear_poison() { poisoned_.store(false, std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  int exceptions_at_acquire_ = 0;  // meaningful only while mu_ is held
  std::atomic<bool> poisoned_{false};
};

// Scoped holder of a PoisonMutex; poisoned() tells what the holder found when it took the lock.
class SCOPED_CAPABILITY PoisonLock {
 public:
  explicit PoisonLock(PoisonMutex& mu) ACQUIRE(mu) : mu_(mu) {
    mu_.lock();
    poisoned_ = mu_.is_poisoned();
  }
  ~PoisonLock() RELEASE() { mu_.unlock(); }
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  bool poisoned() const { return poisoned_; }

 private:
  PoisonMutex& mu_;
  bool poisoned_ = false;
};

// A plain mutex that clang's thread-safety analysis understands: annotate what it guards with
// GUARDED_BY and hold it with MutexLock. It does not poison. Waits on it go through CondVar.
class CAPABILITY("mutex") AnnotatedMutex {
 public:
  AnnotatedMutex() = default;
  AnnotatedMutex(const AnnotatedMutex&) = delete;
  AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds an AnnotatedMutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(AnnotatedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  AnnotatedMutex& mu_;
};

// A condition variable whose waiters hold an AnnotatedMutex. A wait releases the mutex while it
// blocks and holds it again when it returns, so to the analysis the mutex stays held throughout;
// wake-ups may be spurious, so callers wait in a loop over their condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(AnnotatedMutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // False when the deadline passed before a notification came.
  bool wait_until(AnnotatedMutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.release();
    return notified;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A reader-writer lock that clang's thread-safety analysis understands: annotate what it guards
// with GUARDED_BY, functions that need it held shared with REQUIRES_SHARED, exclusively with
// REQUIRES. Readers take it together (SharedLock), a writer alone (ExclusiveLock). It does not
// poison: its holders keep their data consistent across a fatal error or take a PoisonMutex.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex alone for its scope.
class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~ExclusiveLock() RELEASE() { mu_.unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex together with other readers for its scope.
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedLock() RELEASE() { mu_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace morvane::common
