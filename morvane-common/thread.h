// kel:facade
// Named threads whose fatal errors end only themselves.
//
// spawn() starts a thread with a logical name (kept whole, readable through current_thread_name())
// and gives the OS the first 15 bytes of it, cut on a UTF-8 character boundary (the OS limit).
// The thread body runs inside a catch: a FatalError or any other exception ends that thread only.
// Its message is written to standard error as "thread '{name}' ended by a fatal error: {message}",
// logged at error level under the target "morvane::common::thread", and kept as the thread's
// failure for whoever joins it. Locks the body held are released by the
// unwinding and thereby marked poisoned (sync.h).
//
// A JoinHandle dropped without join() detaches its thread, which then runs on by itself.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>

#include "morvane-common/result.h"

namespace morvane::common {

// The OS refused to start a thread; os_error is the errno value it gave.
struct SpawnError {
  int os_error = 0;
  // The OS description followed by " (os error N)".
  std::string message() const;
  bool operator==(const SpawnError&) const = default;
};
void append_display(std::string& out, const SpawnError& e);

struct SpawnOptions {
  // Bytes of stack for the new thread; 0 keeps the system default.
  std::size_t stack_size = 0;
};

class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&& other) noexcept;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  bool joinable() const { return joinable_; }
  // Waits for the thread to end. Returns the message of the exception that ended it, if one did.
  std::optional<std::string> join();
  void detach();

  const std::string& name() const;
  // Whether the thread has ended (normally or by an exception).
  bool finished() const;
  // The message of the exception that ended the thread, once it has ended by one.
  std::optional<std::string> failure() const;

  struct State;

 private:
  friend Result<JoinHandle, SpawnError> spawn_task(std::string, std::unique_ptr<struct ThreadTask>,
                                                   SpawnOptions);
  pthread_t thread_{};
  bool joinable_ = false;
  std::shared_ptr<State> state_;
};

// A thread body of any callable type, move-only ones included.
struct ThreadTask {
  virtual ~ThreadTask() = default;
  virtual void run() = 0;
};

Result<JoinHandle, SpawnError> spawn_task(std::string name, std::unique_ptr<ThreadTask> task,
                                          SpawnOptions options);
[[noreturn]] void spawn_failed(const std::string& name, const SpawnError& error);

// Starts `body()` on a new thread called `name`. `body` may be move-only.
template <class F>
Result<JoinHandle, SpawnError> try_spawn(std::string name, F&& body, SpawnOptions options = {}) {
  struct Task final : ThreadTask {
    explicit Task(F&& f) : fn(std::forward<F>(f)) {}
    void run() override { fn(); }
    std::decay_t<F> fn;
  };
  return spawn_task(std::move(name), std::make_unique<Task>(std::forward<F>(body)), options);
}

// As try_spawn; a thread the OS refuses to start is a fatal error.
template <class F>
JoinHandle spawn(std::string name, F&& body, SpawnOptions options = {}) {
  auto r = try_spawn(name, std::forward<F>(body), options);
  if (!r.ok()) spawn_failed(name, r.error());
  return std::move(r).value();
}

// The logical name of the calling thread: the name given to spawn(), "main" for the process's
// first thread, "" for threads started some other way.
std::string_view current_thread_name();

// The longest prefix of `name` of at most `max_bytes` bytes that ends on a UTF-8 character boundary.
std::string_view truncate_utf8(std::string_view name, std::size_t max_bytes);

// The most bytes of a name the OS keeps for a thread (16 with the terminating zero).
inline constexpr std::size_t kOsThreadNameMax = 15;

}  // namespace morvane::common
