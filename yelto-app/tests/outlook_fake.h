// A stand-in for PowerShell on PATH: a shell script named "powershell" that records every call's
// arguments and the script file it was given, then does what the test asked: runs a snippet (with
// the call's arguments), prints canned standard output and error, and exits with a chosen code.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "yelto-app/tests/test_support.h"

namespace yelto::testing {

class FakePowerShell {
 public:
  FakePowerShell() {
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    write_file("powershell", R"SH(#!/bin/sh
d=$(dirname "$0")
n=$(cat "$d/calls" 2>/dev/null || echo 0)
n=$((n + 1))
: > "$d/args.$n"
for a in "$@"; do printf '%s\0' "$a" >> "$d/args.$n"; done
prev=""
for a in "$@"; do
  if [ "$prev" = "-File" ]; then cp "$a" "$d/script.$n"; fi
  prev="$a"
done
echo "$n" > "$d/calls"
if [ -f "$d/act.sh" ]; then . "$d/act.sh"; fi
if [ -f "$d/stdout" ]; then cat "$d/stdout"; fi
if [ -f "$d/stderr" ]; then cat "$d/stderr" >&2; fi
exit "$(cat "$d/exit" 2>/dev/null || echo 0)"
)SH");
    ::chmod((dir_ / "powershell").c_str(), 0755);
    ::setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  ~FakePowerShell() { ::setenv("PATH", old_path_.c_str(), 1); }

  // Leaves PATH without any powershell.
  void remove() { ::unlink((dir_ / "powershell").c_str()); }

  void set_stdout(const std::string& text) { write_file("stdout", text); }
  void set_stderr(const std::string& text) { write_file("stderr", text); }
  void set_exit(int code) { write_file("exit", std::to_string(code)); }
  // Shell commands run before the canned output, with the call's arguments in "$@".
  void set_action(const std::string& sh) { write_file("act.sh", sh); }

  int calls() const {
    std::ifstream in(dir_ / "calls");
    int n = 0;
    in >> n;
    return n;
  }
  // Waits until `n` calls have been recorded (for programs started without waiting).
  bool wait_calls(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (calls() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The arguments of call `n` (1-based; the last one by default), without the program name.
  std::vector<std::string> args(int n = 0) const {
    std::string raw = read_file("args." + std::to_string(n ? n : calls()));
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        out.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  // The script file's content as call `n` saw it.
  std::string script(int n = 0) const { return read_file("script." + std::to_string(n ? n : calls())); }

  const std::string& dir() const { return dir_.path(); }

 private:
  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read_file(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir dir_;
  std::string old_path_;
};

}  // namespace yelto::testing
