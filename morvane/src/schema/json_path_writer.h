// Builds the key path of a value inside a JSON field as one byte string: the keys' bytes,
// consecutive keys separated by the byte 0x01 (below every byte a key can hold except 0x00, so a
// parent path sorts before the paths that extend it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::schema {

inline constexpr char kJsonPathSeparator = '\x01';

class JsonPathWriter {
 public:
  // Appends one key (a separator first when the path is not empty). With expand_dots on, every
  // "." in the key becomes a separator, so the key a.b gives the two keys a and b.
  void push(std::string_view key) {
    ends_.push_back(path_.size());
    if (!path_.empty()) path_.push_back(kJsonPathSeparator);
    const std::size_t start = path_.size();
    path_.append(key);
    if (expand_dots_) {
      for (std::size_t i = start; i < path_.size(); ++i) {
        if (path_[i] == '.') path_[i] = kJsonPathSeparator;
      }
    }
  }
  // Drops the last pushed key with its separator; nothing happens when no key is left.
  void pop() {
    if (ends_.empty()) return;
    path_.resize(ends_.back());
    ends_.pop_back();
  }
  void clear() {
    path_.clear();
    ends_.clear();
  }
  // Applies to keys pushed afterwards only.
  void set_expand_dots(bool on) { expand_dots_ = on; }
  // The current path; valid until the next change.
  std::string_view as_bytes() const { return path_; }

 private:
  std::string path_;
  std::vector<std::size_t> ends_;  // path length before each pushed key
  bool expand_dots_ = false;
};

}  // namespace morvane::schema
