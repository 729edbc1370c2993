// kel:facade
// For the tests of the link rule (morvane-common/link_rule.h) and of what follows it: its two
// routes, for tests that must hold on both (the kernel's openat2, and the walk one part at a time
// that a kernel without it gets), and a tree of files and links to try them on.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "morvane-common/link_rule.h"

namespace morvane::common::testing {

enum class LinkRoute { Openat2, PartWalk };

inline std::string link_route_name(LinkRoute route) { return route == LinkRoute::Openat2 ? "Openat2" : "PartWalk"; }

// Takes `route` for as long as it lives, then puts the previous calls back.
class ScopedLinkRoute {
 public:
  explicit ScopedLinkRoute(LinkRoute route) : saved_(links::link_rule_calls()) {
    if (route == LinkRoute::PartWalk) links::link_rule_calls().openat2 = &no_openat2;
  }
  ~ScopedLinkRoute() { links::link_rule_calls() = saved_; }
  ScopedLinkRoute(const ScopedLinkRoute&) = delete;
  ScopedLinkRoute& operator=(const ScopedLinkRoute&) = delete;

 private:
  static long no_openat2(int, const char*, const void*, std::size_t) {
    errno = ENOSYS;
    return -1;
  }
  links::LinkRuleCalls saved_;
};

// A tree in a fresh temporary folder, removed with the object:
//   outside/secret.txt ("secreto fuera"), outside/dir/inner.txt ("interior fuera")
//   root/own.txt ("propio dentro"), root/sub/deep.txt ("hondo dentro"), root/pipe.txt (a FIFO),
//   root/enlace.txt -> outside/secret.txt, root/carpeta -> outside/dir,
//   root/environ.txt -> /proc/self/environ
class LinkTree {
 public:
  LinkTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kel-links-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    base_ = tmpl;
    std::filesystem::create_directories(base_ / "outside/dir");
    std::filesystem::create_directories(base_ / "root/sub");
    write("outside/secret.txt", "secreto fuera");
    write("outside/dir/inner.txt", "interior fuera");
    write("root/own.txt", "propio dentro");
    write("root/sub/deep.txt", "hondo dentro");
    if (::mkfifo(at("root/pipe.txt").c_str(), 0600) != 0) fail("mkfifo");
    std::filesystem::create_symlink(base_ / "outside/secret.txt", base_ / "root/enlace.txt");
    std::filesystem::create_directory_symlink(base_ / "outside/dir", base_ / "root/carpeta");
    std::filesystem::create_symlink("/proc/self/environ", base_ / "root/environ.txt");
  }
  ~LinkTree() {
    std::error_code ignored;  // a test that failed half-way may leave anything behind
    std::filesystem::remove_all(base_, ignored);
  }
  LinkTree(const LinkTree&) = delete;
  LinkTree& operator=(const LinkTree&) = delete;

  std::string at(const std::string& rel) const { return (base_ / rel).string(); }
  const std::filesystem::path& base() const { return base_; }
  void write(const std::string& rel, const std::string& text) const { std::ofstream(base_ / rel) << text; }

 private:
  [[noreturn]] static void fail(const char* what) {
    throw std::filesystem::filesystem_error(what, std::error_code(errno, std::generic_category()));
  }
  std::filesystem::path base_;
};

}  // namespace morvane::common::testing
