// A program for the extraction tests that need a process of their own (helper_test.cc):
//
//   yelto_extract_test_child batch HELPER THREADS FILE...
//     extracts the files in batches on THREADS threads (as many helpers), as the folder job does,
//     and prints "<peak growth of its resident size in bytes> <documents> <body bytes>";
//   yelto_extract_test_child hang HELPER
//     starts a helper on a file it hangs on, prints the helper's process id and waits to be killed.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "yelto-extract/src/lib/extractor.h"
#include "yelto-extract/src/lib/helper_protocol.h"
#include "yelto-extract/src/lib/scan.h"

namespace ye = yelto::extract;

namespace {

std::uint64_t status_figure(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

int batch(const std::string& helper, std::size_t threads, const std::vector<std::string>& paths) {
  ye::ExtractOptions options;
  options.helpers.path = helper;
  options.helpers.count = threads;
  // What is measured is memory: a slow (sanitized, busy) helper gets all the time it needs.
  options.limits.time_base = std::chrono::minutes(10);
  ye::Extractor extractor(options);
  ye::ThreadPool pool(threads);
  std::vector<ye::SourceFile> files;
  for (const std::string& p : paths) {
    auto found = ye::scan_paths({p});
    files.insert(files.end(), found.begin(), found.end());
  }
  // The pool's threads and the helpers' starter are running; from here on only what the files cost.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = status_figure("VmRSS:");
  std::uint64_t documents = 0, body = 0;
  std::span<const ye::SourceFile> rest(files);
  while (!rest.empty()) {
    ye::ExtractedBatch got = extractor.extract_batch(rest, pool);
    for (const ye::IndexDocument& d : got.documents) body += d.body.size();
    documents += got.documents.size();
    rest = rest.subspan(got.files_done);
  }
  const std::uint64_t peak = status_figure("VmHWM:");
  std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(peak > before ? peak - before : 0),
              static_cast<unsigned long long>(documents), static_cast<unsigned long long>(body));
  return 0;
}

// The process id of this process's helper, once it runs.
pid_t find_helper() {
  for (;;) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string pid, comm, state, ppid;
      stat >> pid >> comm >> state >> ppid;
      if (ppid == std::to_string(::getpid()) && comm.find("yelto-extract") != std::string::npos) {
        return static_cast<pid_t>(std::stol(pid));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int hang(const std::string& helper) {
  ye::ExtractOptions options;
  options.helpers.path = helper;
  options.helpers.count = 1;
  options.helpers.test_hooks = true;
  ye::Extractor extractor(options);
  std::thread([&extractor] {
    ye::SourceFile f;
    f.id = f.path = "/d/hang.pdf";
    f.kind = ye::FileKind::Pdf;
    const std::string bytes = std::string("%PDF-1.4\n") + ye::helper_protocol::kTestHang + "\n";
    auto doc = extractor.extract_document(f, bytes);
    std::fprintf(stderr, "the hanging file came back: %s\n", doc.ok() ? "a document" : doc.error().display().c_str());
  }).detach();
  // Told once the helper is busy on the file (waiting in pause(), system call 34), not while it
  // is still starting: one that finds its program gone at start ends anyway. The system call file
  // cannot be read for a moment while the helper's program is loaded: that is no answer either.
  const pid_t busy = find_helper();
  for (;;) {
    std::ifstream syscall("/proc/" + std::to_string(busy) + "/syscall");
    std::string number;
    if ((syscall >> number) && number == "34") break;
    // A helper that ended before it got the file: nothing to tell (the test fails on no line).
    if (!std::filesystem::exists("/proc/" + std::to_string(busy))) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("%d\n", static_cast<int>(busy));
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "batch") {
    return batch(args[1], std::stoul(args[2]), {args.begin() + 3, args.end()});
  }
  if (args.size() == 2 && args[0] == "hang") return hang(args[1]);
  std::fprintf(stderr, "usage: yelto_extract_test_child batch HELPER THREADS FILE... | hang HELPER\n");
  return 2;
}
