/*
 * Follows a path in text, part by part, and records each folder with the name looked up in it.
 * way_to() takes parts from the front of a queue and puts a link's target there in its place, so
 * what is left of the path comes after it.
 */
#include "yelto-app/src/main/platform/watch_way.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <optional>

namespace yelto::platform {

namespace {

constexpr int kMaxLinks = 40;

std::deque<std::string> parts_of(const std::string& path) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    // Empty parts are dropped: "/a//b/" gives a and b. The leading slash is lost too, so way_to()
    // checks for it itself.
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::optional<std::string> read_link(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  // readlink() cuts a long target without an error, so a full buffer counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

std::string child_path(const std::string& dir, const char* name) {
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + name;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/" is its own parent, so ".." at the top stays there.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Example: for "/a/l/x", with l a link to "../b", the places are (/, a), (/a, l), (/, b) and (/b,
// x).
Way way_to(const std::string& path) {
  Way out;
  if (path.empty() || path[0] != '/') {
    // Not from the top: the folder above it, as written.
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) out.places.emplace_back(parent_of(path), path.substr(slash + 1));
    return out;
  }
  std::deque<std::string> parts = parts_of(path);
  std::string at = "/";  // never holds a link: each one met is followed in the text
  int links_met = 0;
  while (!parts.empty()) {
    const std::string name = std::move(parts.front());
    parts.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      at = parent_of(at);
      continue;
    }
    const std::string next = child_path(at, name.c_str());
    // Recorded before the look, so that a missing name is still in the way and its return can be
    // noticed.
    out.places.emplace_back(at, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return out;
    if (S_ISLNK(st.st_mode)) {
      const std::optional<std::string> target = read_link(next);
      if (!target || ++links_met > kMaxLinks) return out;
      std::deque<std::string> more = parts_of(*target);
      parts.insert(parts.begin(), more.begin(), more.end());
      // A relative target goes on from the folder that holds the link, which `at` still names.
      if ((*target)[0] == '/') at = "/";
      continue;
    }
    // Something other than a folder is accepted only as the last part.
    if (!S_ISDIR(st.st_mode) && !parts.empty()) return out;
    at = next;
  }
  out.reachable = true;
  return out;
}

}  // namespace yelto::platform
