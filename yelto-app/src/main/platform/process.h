// Starting other programs: never through a shell. The program name is looked up on PATH (as
// posix_spawnp does) and every argument travels as one argv element, so nothing in a path or a mail
// can change what runs. Children get /dev/null as standard input and only the three standard
// descriptors; their signal mask and dispositions are reset.
//
// A started child's standard output and error can be piped back. It ends with the program: it is
// killed when the thread that started it ends (the parent-death signal, asked for before the
// program runs, and never missed: a child whose parent ended before it could ask gives up), so a
// PowerShell run that hangs never outlives a program that was killed or quit. A detached child (a
// file opened in its program) is the user's: it runs in a session of its own, outlives the
// program, and is reaped by one background thread when it ends, so it never lingers as a zombie.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/result.h"

namespace yelto::platform {

// The read end of a child's output pipe.
class InputPipe {
 public:
  virtual ~InputPipe() = default;
  // Reads up to buf.size() bytes; 0 at the end of the output.
  virtual morvane::common::Result<std::size_t, morvane::common::IoErrorPtr> read(std::span<char> buf) = 0;
};

struct ExitStatus {
  int code = -1;    // the exit code when the child exited
  int signal = 0;   // the signal that ended it, 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // The piped output; null when it was not piped or was taken already.
  virtual std::unique_ptr<InputPipe> take_stdout() = 0;
  virtual std::unique_ptr<InputPipe> take_stderr() = 0;
  // Waits for the child to end (once; later calls return the same status).
  virtual ExitStatus wait() = 0;
  // Ends the child at once (SIGKILL; its whole process group when it was started in one of its
  // own); the caller still waits for it. May be called from another thread while wait() blocks:
  // a child that was already reaped is never signalled, so a reused process id is never hit.
  virtual void kill() = 0;
};

struct ChildOptions {
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // The child leads a process group of its own, so kill() also ends what it started (which may
  // hold its output pipes open).
  bool own_process_group = false;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // argv[0] is the program, looked up on PATH when it holds no "/".
  virtual morvane::common::Result<std::unique_ptr<ChildProcess>, morvane::common::IoErrorPtr> start(
      const std::vector<std::string>& argv, const ChildOptions& options) = 0;
  // Starts without waiting; the child's output goes nowhere and it is reaped when it ends.
  virtual morvane::common::Status<morvane::common::IoErrorPtr> start_detached(
      const std::vector<std::string>& argv) = 0;
  // Starts as start_detached() and watches the child for at most `window`: its exit status when it
  // ended by then, nothing when it still runs (it then goes on alone and is reaped when it ends).
  virtual morvane::common::Result<std::optional<ExitStatus>, morvane::common::IoErrorPtr> start_and_watch(
      const std::vector<std::string>& argv, std::chrono::milliseconds window) = 0;
};

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  morvane::common::Result<std::unique_ptr<ChildProcess>, morvane::common::IoErrorPtr> start(
      const std::vector<std::string>& argv, const ChildOptions& options) override;
  morvane::common::Status<morvane::common::IoErrorPtr> start_detached(
      const std::vector<std::string>& argv) override;
  morvane::common::Result<std::optional<ExitStatus>, morvane::common::IoErrorPtr> start_and_watch(
      const std::vector<std::string>& argv, std::chrono::milliseconds window) override;
};

// Reads a pipe to its end. A read error ends the reading and keeps what came before it; no pipe
// gives no bytes. The body of the threads that drain a child's output.
std::string read_pipe_to_end(std::unique_ptr<InputPipe> pipe);

// How many detached children are started and not yet reaped (for tests).
std::size_t detached_children_running();

}  // namespace yelto::platform
