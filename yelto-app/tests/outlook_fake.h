// A stand-in for PowerShell on PATH: a shell script named "powershell" that records every call's
// arguments and the script file it was given, then does what the test asked: runs a snippet (with
// the call's arguments), prints canned standard output and error, and exits with a chosen code.
// FakeMailbox plays the synchronisation script over a mailbox kept by the test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

// A mailbox behind the stand-in: the synchronisation script's part played over a list of mails, as
// the script promises to play it. Each mail has an id, a folder, a received time and a subject. It
// applies -FoldersFile (the folders to read, each line trimmed, any letter case; one that cannot be
// read ends it with exit code 1), -Since (mail received before it is
// printed only when -KnownFile is given and does not list its id; a listed one is told of as
// {"seen": id}; a -KnownFile that cannot be read ends it with exit code 1), -ProgressEvery
// (while it walks slowly it prints {"walked": n} that often), and tells of a chosen folder that
// holds no mail of the mailbox as {"unreadFolder": path} (a folder that is not there was not read).
class FakeMailbox {
 public:
  explicit FakeMailbox(FakePowerShell& ps) : ps_(ps) {
    ps_.set_action(R"SH(since=0; known=""; folders=""; every=0; prev=""
for a in "$@"; do
  case "$prev" in
    -Since) since="$a" ;; -KnownFile) known="$a" ;; -FoldersFile) folders="$a" ;; -ProgressEvery) every="$a" ;;
  esac
  prev="$a"
done
if [ -n "$folders" ] && [ ! -r "$folders" ]; then echo "no se puede leer $folders" >&2; exit 1; fi
have=0
if [ -n "$known" ]; then
  if [ ! -r "$known" ]; then echo "no se puede leer $known" >&2; exit 1; fi
  have=1
fi
awk -F '\t' -v since="$since" -v known="$known" -v have="$have" -v folders="$folders" -v every="$every" '
  BEGIN {
    if (have) while ((getline k < known) > 0) if (k != "") K[k] = 1
    if (folders != "") while ((getline f < folders) > 0) {
      gsub(/^[ \t\r]+|[ \t\r]+$/, "", f)
      if (f != "") { F[tolower(f)] = 1; filter = 1 }
    }
  }
  $1 == "~walk" {
    for (s = 1; s <= $2; s++) {
      system("sleep 1"); walked += 100
      if (every > 0 && s % every == 0) { printf "{\"walked\":%d}\n", walked; fflush() }
    }
    next
  }
  {
    if (filter && !(tolower($2) in F)) next
    found[tolower($2)] = 1
    if (since > 0 && $3 + 0 < since) {
      if ($1 in K) { printf "{\"seen\":\"%s\"}\n", $1; fflush(); next }
      if (!have) next
    }
    printf "{\"id\":\"%s\",\"folder\":\"%s\",\"subject\":\"%s\",\"receivedMs\":%s}\n", $1, $2, $4, $3; fflush()
  }
  END { for (f in F) if (!(f in found)) printf "{\"unreadFolder\":\"%s\"}\n", f }' "$d/mailbox"
)SH");
    write();
  }

  void add(const std::string& id, const std::string& folder, std::int64_t received_ms, const std::string& subject) {
    lines_.push_back(id + "\t" + folder + "\t" + std::to_string(received_ms) + "\t" + subject);
    write();
  }
  // The mail client gives a moved mail a new id; its received time stays.
  void move(const std::string& id, const std::string& new_id, const std::string& folder) {
    for (std::string& line : lines_) {
      if (line.starts_with(id + "\t")) {
        const std::size_t time = line.find('\t', id.size() + 1);
        line = new_id + "\t" + folder + line.substr(time);
      }
    }
    write();
  }
  void remove(const std::string& id) {
    std::erase_if(lines_, [&](const std::string& l) { return l.starts_with(id + "\t"); });
    write();
  }
  // Walking items that are no mail for `seconds` before the mails that follow.
  void walk_slowly(int seconds) {
    lines_.push_back("~walk\t" + std::to_string(seconds));
    write();
  }

 private:
  void write() {
    std::string text;
    for (const std::string& l : lines_) text += l + "\n";
    std::ofstream(std::filesystem::path(ps_.dir()) / "mailbox", std::ios::binary | std::ios::trunc) << text;
  }

  FakePowerShell& ps_;
  std::vector<std::string> lines_;
};

}  // namespace yelto::testing
