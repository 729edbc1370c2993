// Helpers shared by the directory tests: a fresh temporary folder removed at the end.
#pragma once

#include <stdlib.h>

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

}  // namespace morvane::directory::testing
