// kel:facade
// Multi-producer multi-consumer channels and one-shot channels.
//
//   auto [tx, rx] = channel<Job>();            // unbounded: send never blocks
//   auto [tx, rx] = bounded_channel<Msg>(4);   // send blocks while 4 messages wait
//   auto [tx, rx] = oneshot<Result<...>>();    // one value, or word that none will come
//
// Senders and receivers are copyable handles counted on the shared queue. When every sender is
// gone, receivers drain what is queued and then see Disconnected; when every receiver is gone,
// send fails and hands the value back. Messages arrive in the order they were sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "morvane-common/fatal.h"
#include "morvane-common/result.h"
#include "morvane-common/sync.h"
#include "morvane-common/thread_annotations.h"

namespace morvane::common {

// Why a receive gave no value.
enum class RecvError {
  Empty,         // try_recv: nothing queued right now
  Timeout,       // recv_timeout: nothing arrived in time
  Disconnected,  // every sender is gone and the queue is empty
};

// A send that failed; the value comes back to the caller.
template <class T>
struct SendError {
  enum class Kind { Full, Disconnected };
  Kind kind;
  T value;
};

namespace channel_detail {

template <class T>
class Core {
 public:
  explicit Core(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() EXCLUDES(mu_) {
    MutexLock l(mu_);
    ++senders_;
  }
  void drop_sender() EXCLUDES(mu_) {
    bool last = false;
    {
      MutexLock l(mu_);
      last = --senders_ == 0;
    }
    if (last) not_empty_.notify_all();
  }
  void add_receiver() EXCLUDES(mu_) {
    MutexLock l(mu_);
    ++receivers_;
  }
  void drop_receiver() EXCLUDES(mu_) {
    std::deque<T> unread;
    {
      MutexLock l(mu_);
      if (--receivers_ != 0) return;
      // Nobody will read what is queued; release it now rather than with the last handle, and
      // outside the lock, since a message may itself hold a handle of this channel.
      unread.swap(queue_);
    }
    not_full_.notify_all();
  }

  Status<SendError<T>> send(T value, bool block) EXCLUDES(mu_) {
    bool wake = false;
    {
      MutexLock l(mu_);
      if (capacity_ != 0) {
        if (block) {
          ++send_waiters_;
          while (receivers_ != 0 && queue_.size() >= capacity_) not_full_.wait(mu_);
          --send_waiters_;
        } else if (receivers_ != 0 && queue_.size() >= capacity_) {
          return err(SendError<T>{SendError<T>::Kind::Full, std::move(value)});
        }
      }
      if (receivers_ == 0)
        return err(SendError<T>{SendError<T>::Kind::Disconnected, std::move(value)});
      queue_.push_back(std::move(value));
      // Waiters registered under the lock; one that is counted has not yet seen this message.
      wake = recv_waiters_ != 0;
    }
    if (wake) not_empty_.notify_one();
    return Unit{};
  }

  // deadline: nullopt waits for ever; a time in the past only looks.
  Result<T, RecvError> recv(std::optional<std::chrono::steady_clock::time_point> deadline,
                            bool block) EXCLUDES(mu_) {
    std::optional<T> value;
    bool wake = false;
    {
      MutexLock l(mu_);
      if (block && !ready()) {
        ++recv_waiters_;
        bool arrived = true;
        while (arrived && !ready()) {
          if (deadline) {
            if (!not_empty_.wait_until(mu_, *deadline)) arrived = ready();
          } else {
            not_empty_.wait(mu_);
          }
        }
        --recv_waiters_;
        if (!ready()) return err(RecvError::Timeout);
      }
      if (queue_.empty())
        return err(senders_ == 0 ? RecvError::Disconnected : RecvError::Empty);
      value.emplace(std::move(queue_.front()));
      queue_.pop_front();
      wake = send_waiters_ != 0;
    }
    if (wake) not_full_.notify_one();
    return std::move(*value);
  }

  std::size_t size() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return queue_.size();
  }

 private:
  bool ready() const REQUIRES(mu_) { return !queue_.empty() || senders_ == 0; }

  const std::size_t capacity_;  // 0: unbounded
  mutable AnnotatedMutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  std::size_t senders_ GUARDED_BY(mu_) = 0;
  std::size_t receivers_ GUARDED_BY(mu_) = 0;
  std::size_t recv_waiters_ GUARDED_BY(mu_) = 0;  // threads blocked in recv
  std::size_t send_waiters_ GUARDED_BY(mu_) = 0;  // threads blocked in send on a full bounded queue
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`; on a bounded channel waits while it is full. Fails only when every receiver
  // is gone.
  Status<SendError<T>> send(T value) { return core().send(std::move(value), true); }
  // Queues `value` unless a bounded channel is full or every receiver is gone.
  Status<SendError<T>> try_send(T value) { return core().send(std::move(value), false); }

  // Gives up this handle now (as if destroyed).
  void reset() {
    if (core_) core_->drop_sender();
    core_.reset();
  }
  bool valid() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel_(std::size_t);
  explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {
    core_->add_sender();
  }
  channel_detail::Core<T>& core() {
    KEL_ASSERT(core_ != nullptr);
    return *core_;
  }
  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : core_(o.core_) {
    if (core_) core_->add_receiver();
  }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Waits for a message; Disconnected once every sender is gone and nothing is queued.
  Result<T, RecvError> recv() { return core().recv(std::nullopt, true); }
  // Empty when nothing is queued now.
  Result<T, RecvError> try_recv() { return core().recv(std::nullopt, false); }
  // Timeout when nothing arrives within `timeout`.
  template <class Rep, class Period>
  Result<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    return core().recv(deadline, true);
  }
  // Messages queued now.
  std::size_t size() const { return core_ ? core_->size() : 0; }

  void reset() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }
  bool valid() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel_(std::size_t);
  explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {
    core_->add_receiver();
  }
  channel_detail::Core<T>& core() {
    KEL_ASSERT(core_ != nullptr);
    return *core_;
  }
  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel_(std::size_t capacity) {
  auto core = std::make_shared<channel_detail::Core<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel without a capacity bound: send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  return make_channel_<T>(0);
}

// A channel holding at most `capacity` (> 0) queued messages: send waits while it is full.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  KEL_ASSERT(capacity > 0);
  return make_channel_<T>(capacity);
}

template <class T>
class OneshotReceiver;

// The sending side of a one-shot channel: sends at most once; move-only.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  // Sends the value and gives up the sender. Fails when the receiver is gone.
  Status<SendError<T>> send(T value) {
    KEL_ASSERT(inner_.valid());
    auto r = inner_.send(std::move(value));
    inner_.reset();
    return r;
  }
  bool valid() const { return inner_.valid(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  Sender<T> inner_;
};

// The receiving side of a one-shot channel; move-only. Disconnected means the sender was dropped
// without sending.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;

  Result<T, RecvError> recv() { return inner_.recv(); }
  Result<T, RecvError> try_recv() { return inner_.try_recv(); }
  template <class Rep, class Period>
  Result<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return inner_.recv_timeout(timeout);
  }
  bool valid() const { return inner_.valid(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(Receiver<T> inner) : inner_(std::move(inner)) {}
  Receiver<T> inner_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = bounded_channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace morvane::common
