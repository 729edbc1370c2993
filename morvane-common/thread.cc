/*
 * Starts named POSIX threads and reports how they ended. spawn_task puts the name and the task
 * into a State shared by the handle and the new thread; thread_main sets the names, and run_body
 * runs the task and records its outcome there for the handle to read. As each side has its own
 * reference, the State outlives whichever goes first. A started thread is either joined or
 * detached, once, and joinable_ keeps track of that; dropping a joinable handle detaches.
 */
#include "morvane-common/thread.h"

#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "morvane-common/fmt.h"
#include "morvane-common/io_error.h"
#include "morvane-common/log.h"

namespace morvane::common {

// mu guards finished and failure. The name and the task are set before the thread exists and need
// no lock: the name does not change afterwards, and only the new thread touches the task.
struct JoinHandle::State {
  std::string name;
  std::unique_ptr<ThreadTask> task;
  std::mutex mu;
  bool finished = false;
  std::optional<std::string> failure;
};

namespace {

constexpr std::string_view kLogTarget = "morvane::common::thread";

// Points into the State that thread_main keeps alive, and is reset before that reference is
// dropped. It stays null on threads not started here.
thread_local const std::string* t_name = nullptr;

// On Linux the main thread's id equals the process id.
bool is_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

void run_body(JoinHandle::State& st) {
  std::optional<std::string> failure;
  // An exception leaving the thread's start function would end the whole process, so it is turned
  // into text here.
  try {
    // Destroyed here, on its own thread, whether the body returns or throws.
    std::unique_ptr<ThreadTask> task = std::move(st.task);
    task->run();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an exception of unknown type";
  }
  if (failure) {
    // The fatal message goes to standard error whatever the log level, as on the main thread.
    const std::string line = format("thread '{}' ended by a fatal error: {}\n", st.name, *failure);
    std::fwrite(line.data(), 1, line.size(), stderr);
    KEL_LOG_ERROR(kLogTarget, "thread '{}' ended by a fatal error: {}", st.name, *failure);
  }
  // Reached only once the task is destroyed and any failure written out, so a caller that sees
  // finished can rely on both. The two fields change under one lock.
  std::lock_guard<std::mutex> l(st.mu);
  st.finished = true;
  st.failure = std::move(failure);
}

void* thread_main(void* arg) {
  // The thread holds one reference to its state for its whole life; the handle holds another.
  std::unique_ptr<std::shared_ptr<JoinHandle::State>> ref(
      static_cast<std::shared_ptr<JoinHandle::State>*>(arg));
  std::shared_ptr<JoinHandle::State> st = std::move(*ref);
  ref.reset();
  // Linux refuses a longer name rather than cutting it, so the system gets a shortened copy while
  // t_name keeps the whole one.
  std::string os_name(truncate_utf8(st->name, kOsThreadNameMax));
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
  t_name = &st->name;
  run_body(*st);
  t_name = nullptr;
  return nullptr;
}

}  // namespace

std::string SpawnError::message() const { return IoError::from_errno(os_error).display(); }

void append_display(std::string& out, const SpawnError& e) { out += e.message(); }

std::string_view truncate_utf8(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  // With a limit of 15 and a two-byte character at offsets 14 and 15, the cut moves from 15 to 14
  // and drops that character whole. Reading name[cut] is in range because the name is longer than
  // the limit.
  std::size_t cut = max_bytes;
  // Step back over continuation bytes (10xxxxxx) so the cut falls before a lead byte.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

std::string_view current_thread_name() {
  if (t_name != nullptr) return *t_name;
  if (is_main_thread()) return "main";
  return {};
}

JoinHandle::JoinHandle(JoinHandle&& other) noexcept
    : thread_(other.thread_),
      joinable_(std::exchange(other.joinable_, false)),
      state_(std::move(other.state_)) {}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    // The old thread must be released before its id is overwritten, or nothing could join or
    // detach it any more.
    if (joinable_) detach();
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
    state_ = std::move(other.state_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (joinable_) detach();
}

std::optional<std::string> JoinHandle::join() {
  KEL_ASSERT(joinable_);
  joinable_ = false;
  ::pthread_join(thread_, nullptr);
  // The thread has ended, so this outcome is final.
  return failure();
}

void JoinHandle::detach() {
  KEL_ASSERT(joinable_);
  joinable_ = false;
  ::pthread_detach(thread_);
}

const std::string& JoinHandle::name() const {
  KEL_ASSERT(state_ != nullptr);
  return state_->name;
}

bool JoinHandle::finished() const {
  KEL_ASSERT(state_ != nullptr);
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->finished;
}

std::optional<std::string> JoinHandle::failure() const {
  KEL_ASSERT(state_ != nullptr);
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->failure;
}

Result<JoinHandle, SpawnError> spawn_task(std::string name, std::unique_ptr<ThreadTask> task,
                                          SpawnOptions options) {
  auto state = std::make_shared<JoinHandle::State>();
  state->name = std::move(name);
  state->task = std::move(task);

  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return err(SpawnError{rc});
  if (options.stack_size != 0) {
    const std::size_t min_size = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    std::size_t size = options.stack_size < min_size ? min_size : options.stack_size;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 10000 becomes 12288.
    size = (size + page - 1) / page * page;
    if (int rc = ::pthread_attr_setstacksize(&attr, size); rc != 0) {
      ::pthread_attr_destroy(&attr);
      return err(SpawnError{rc});
    }
  }
  // The new thread takes over this heap copy and frees it; if creation fails no thread will, so it
  // is deleted below.
  auto* arg = new std::shared_ptr<JoinHandle::State>(state);
  JoinHandle handle;
  int rc = ::pthread_create(&handle.thread_, &attr, &thread_main, arg);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return err(SpawnError{rc});
  }
  // Set only after creation succeeded, so that on the error path the handle's destructor does not
  // detach a thread that was never started.
  handle.joinable_ = true;
  handle.state_ = std::move(state);
  return handle;
}

void spawn_failed(const std::string& name, const SpawnError& error) {
  fatal(format("failed to spawn thread '{}': {}", name, error));
}

}  // namespace morvane::common
