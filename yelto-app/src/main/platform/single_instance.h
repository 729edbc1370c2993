// One copy of the program per data folder.
//
// The lock: an exclusive lock (flock) on the file "yelto.lock" in the data folder, taken without
// waiting before anything else of the data folder is touched, and held by a descriptor that stays
// open (and is not inherited by child processes) until the process ends; the system lets it go
// however the process ends, so a copy that crashed leaves nothing to clean up.
//
// The copy that holds it serves one method on the session bus, Show (interface
// "com.yelto.desktop.Instance", object "/com/yelto/desktop"), under a name made from its data
// folder (instance_bus_name), once its window exists. A second copy asks it to show its window
// through that method and ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace yelto::platform {

inline constexpr const char* kInstanceLockFile = "yelto.lock";

enum class InstanceLock {
  Taken,      // this process is the copy of its data folder, for the rest of its life
  HeldElsewhere,  // another copy holds the data folder
  Unavailable,    // the lock file cannot be made or locked (no copy can be told apart)
};

// Takes the lock of `data_dir` (created with its parents when missing; nothing else is made).
InstanceLock take_instance_lock(const std::string& data_dir);

// "com.yelto.desktop.Instance.d" followed by 16 hexadecimal digits of a hash of `data_dir`: copies
// on other data folders run side by side, on one session bus too.
std::string instance_bus_name(const std::string& data_dir);

// Serves Show under `bus_name` on the bus at `bus_address` (nothing: no bus, nothing served);
// `on_show` runs on the main loop of the thread that made the service and says whether the window
// was shown. When it was not (the window is gone: a quit is under way), the call is answered with an
// error, and the asking copy waits for this one to end. Nothing waits for the bus:
// the connection is made in the background, and a failure only means a second copy cannot reach
// this one. Stops serving when destroyed.
class InstanceService {
 public:
  InstanceService(std::optional<std::string> bus_address, std::string bus_name, std::function<bool()> on_show);
  ~InstanceService();
  InstanceService(const InstanceService&) = delete;
  InstanceService& operator=(const InstanceService&) = delete;

  struct State;

 private:
  State* state_;
};

// What came of asking the running copy to show its window.
enum class RunningCopy {
  Shown,   // it answered: its window is shown
  Ended,   // it ended meanwhile (its quit was under way), and this process took the lock in its place
  NoAnswer,  // no bus, or no copy answered in time
};

// Asks the copy that serves `bus_name` on the bus at `bus_address` to show its window. A copy that
// is still starting may not serve the name yet, and one that is quitting serves it without answering
// until it ends: the call is tried again until it answers or `patience` has passed, and before every
// try `take_over` is asked whether the lock can be taken now (true: the other copy ended, this one
// holds the lock and is to start). NoAnswer at once without a bus.
RunningCopy ask_running_copy_to_show(const std::optional<std::string>& bus_address, const std::string& bus_name,
                                     std::chrono::milliseconds patience, const std::function<bool()>& take_over);

}  // namespace yelto::platform
