// Helpers shared by the directory tests: a fresh temporary folder removed at the end.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace morvane::directory::testing {

class TempDir {
 public:
  TempDir() {
    std::string tpl = (std::filesystem::temp_directory_path() / "kel-dir-XXXXXX").string();
    path_ = ::mkdtemp(tpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Cuts the file to `len` bytes from another process, as another program would under the index's
// readers. False when that process failed.
inline bool cut_short_by_another_process(const std::string& path, off_t len) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(::truncate(path.c_str(), len) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace morvane::directory::testing
