// A share that stops answering, for the window tests written in Python (tests/xvfb): mounts a
// HangingShare on the empty folder given as its first argument, serving reads in the mode its second
// argument names ("sync", the default, or "async"), and takes commands on standard input, one a line,
// answering each with one line on standard output:
//   put NAME FILE   the bytes of FILE (a file on disk) become the share's file NAME -> "ok"
//   hang            no read of a file's bytes is answered from now on -> "ok"
//   held N MS       waits (at most MS milliseconds) until N reads are held -> "yes" or "no"
//   answer          answers the held reads, and every read from now on -> "ok"
// It first says "mounted", or "unmounted: <why>" and ends with 77 (the test then skips). The end of
// its input answers every held read and unmounts the share.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "morvane-common/testing/hanging_share.h"

int main(int argc, char** argv) {
  using morvane::common::testing::HangingShare;
  const std::string mode = argc > 2 ? argv[2] : "sync";
  if (argc < 2 || argc > 3 || (mode != "sync" && mode != "async")) {
    std::cerr << "usage: hanging_share_tool MOUNT_POINT [sync|async]\n";
    return 2;
  }
  HangingShare share(argv[1],
                     mode == "async" ? HangingShare::ReadMode::Asynchronous : HangingShare::ReadMode::Synchronous);
  if (!share.mounted()) {
    std::cout << "unmounted: " << share.why() << std::endl;
    return 77;
  }
  std::cout << "mounted" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "put") {
      std::string name, file;
      words >> name >> file;
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::cout << "error: cannot read " << file << std::endl;
        continue;
      }
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      share.put(name, std::move(bytes), static_cast<std::int64_t>(std::time(nullptr)));
      std::cout << "ok" << std::endl;
    } else if (command == "hang") {
      share.hang_reads();
      std::cout << "ok" << std::endl;
    } else if (command == "held") {
      std::size_t count = 0;
      long long ms = 0;
      words >> count >> ms;
      std::cout << (share.wait_for_held_reads(count, std::chrono::milliseconds(ms)) ? "yes" : "no") << std::endl;
    } else if (command == "answer") {
      share.answer_reads();
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "error: unknown command " << command << std::endl;
    }
  }
  return 0;
}
