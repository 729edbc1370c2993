// yelto-extract-helper: runs the PDF and legacy-workbook libraries for the program, one file at a
// time, over the socket given as --serve FD (frames in helper_protocol.h). The program starts a few
// of these and reuses them; when a library crashes, hangs or runs out of memory on a damaged file,
// only this process ends and the program starts another. It never outlives the program (PARENT):
// it asks for a kill when the program's starting thread ends, ends at once when PARENT is no longer
// its parent, and ends when the program's end of the socket closes, even in the middle of a file.
//
//   yelto-extract-helper --serve FD --parent PID --memory-limit BYTES --text-limit BYTES
//                        --zip-limit BYTES --copy-limit BYTES [--test-hooks]
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "yelto-extract/src/lib/helper/helper_jobs.h"
#include "yelto-extract/src/lib/helper_protocol.h"
#include "yelto-extract/src/lib/limits.h"
#include "yelto-extract/src/lib/partial_text.h"

namespace hp = yelto::extract::helper_protocol;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

bool read_all(int fd, char* data, std::size_t len, bool& eof_at_start) {
  std::size_t done = 0;
  eof_at_start = false;
  while (done < len) {
    const ssize_t n = ::read(fd, data + done, len - done);
    if (n == 0) {
      eof_at_start = done == 0;
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a request header; a descriptor passed along with it lands in `file` (else -1). Extra
// descriptors are closed.
bool read_header(int fd, unsigned char* header, std::size_t len, int& file, bool& eof_at_start) {
  std::size_t done = 0;
  file = -1;
  eof_at_start = false;
  while (done < len) {
    iovec iov{header + done, len - done};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (file < 0) {
          file = received;
        } else {
          ::close(received);
        }
      }
    }
    if (n <= 0) {
      eof_at_start = n == 0 && done == 0;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The first bytes of an open file, for the test-only markers.
std::string file_start(int fd) {
  std::string head(1 << 20, '\0');
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return head;
}

// Ends this process as soon as the program's end of the socket is closed (the program ended, in
// any way, or let this helper go). A watch of its own, so that it works while a library is busy.
void end_with_the_program(int fd) {
  std::thread([fd] {
    for (;;) {
      pollfd p{fd, POLLRDHUP, 0};
      const int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) std::_Exit(0);
    }
  }).detach();
}

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends one response: `status` and its text, cut at the text limit. A text cut there, or one its
// reader read in part (`partial`: why the rest is missing), goes as a text read in part.
bool answer(int fd, hp::Status status, std::string text, std::uint64_t text_limit,
            std::optional<std::string> partial = std::nullopt) {
  const bool cut = yelto::extract::cut_text(text, text_limit);
  if (status == hp::Status::Text) {
    if (cut && !partial) partial = yelto::extract::text_limit_reason(text_limit);
    if (partial) {
      yelto::extract::cut_text(*partial, yelto::extract::kMaxPartialReason);
      text = hp::partial_payload(*partial, text);
      status = hp::Status::Partial;
    }
  }
  unsigned char header[hp::kHeaderSize];
  hp::write_header(static_cast<std::uint8_t>(status), text.size(), header);
  return write_all(fd, reinterpret_cast<const char*>(header), sizeof header) &&
         write_all(fd, text.data(), text.size());
}

std::string read_error_text(int error) { return std::string("error de lectura: ") + std::strerror(error); }

[[noreturn]] void run_test_hook(std::string_view bytes) {
  if (bytes.find(hp::kTestHang) != std::string_view::npos) {
    for (;;) ::pause();
  }
  if (bytes.find(hp::kTestBloat) != std::string_view::npos) {
    std::vector<char*> blocks;
    for (;;) {
      char* p = static_cast<char*>(std::malloc(16u << 20));
      if (p == nullptr) std::abort();
      std::memset(p, 1, 16u << 20);
      blocks.push_back(p);
    }
  }
  std::raise(SIGSEGV);
  std::abort();
}

bool has_test_marker(std::string_view bytes) {
  return bytes.find(hp::kTestCrash) != std::string_view::npos ||
         bytes.find(hp::kTestHang) != std::string_view::npos ||
         bytes.find(hp::kTestBloat) != std::string_view::npos;
}

// Test only: `file` becomes a descriptor of the same file that cannot be read, so every read of it
// fails (the libraries that open it by its /proc path still read it, and refuse what they find).
void make_reads_fail(int file) {
  const std::string path = "/proc/self/fd/" + std::to_string(file);
  const int unreadable = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (unreadable < 0 || ::dup3(unreadable, file, O_CLOEXEC) < 0) std::abort();
  ::close(unreadable);
}

// What reading a file whole gave: the error of the read that failed (0: every byte the file stores
// was read), and the file's copy in memory (-1 when none was kept).
struct WholeRead {
  int error = 0;
  int copy = -1;
};

void drop_copy(WholeRead& got) {
  if (got.copy >= 0) ::close(got.copy);
  got.copy = -1;
}

bool write_at(int fd, const char* data, std::size_t len, off_t at) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, data, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

// Reads every byte the open file `fd` stores (a hole holds nothing to read, nor to fail). With a
// `copy_limit` that what the file stores fits, the bytes are kept in an in-memory file of the same
// length (holes stay holes), for the reader to read in place of the file; where memory refuses the
// copy, none is kept and the reader reads the file itself. The copy never holds more than the
// limit: what a file says it stores is only a hint (a compressed file system counts the blocks of
// the compressed data, a share may not count them at all, and one without SEEK_DATA gives its
// holes as bytes), so a copy that reaches the limit is let go and the read goes on without it. A
// read that fails (a disk or a share failing under the file) says nothing of the file's content.
// With `progress` (the program's socket, else -1), each block read is told as progress.
WholeRead read_whole(int fd, std::optional<std::uint64_t> copy_limit, int progress) {
  WholeRead got;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    got.error = errno;
    return got;
  }
  if (copy_limit && yelto::extract::stored_bytes(st) <= *copy_limit) {
    got.copy = ::memfd_create("kel-file", MFD_CLOEXEC);
    if (got.copy >= 0 && ::ftruncate(got.copy, st.st_size) != 0) drop_copy(got);
  }
  std::vector<char> buf(1 << 20);
  std::uint64_t copied = 0;
  off_t at = 0;
  while (at < st.st_size) {
    off_t end = st.st_size;
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole from here
    if (data >= 0) {
      at = data;
      const off_t hole = ::lseek(fd, at, SEEK_HOLE);
      if (hole > at) end = std::min(end, hole);
    }
    // Without SEEK_DATA (a file system that has none), every byte is read.
    while (at < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(buf.size())));
      const ssize_t n = ::pread(fd, buf.data(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        got.error = errno;
        drop_copy(got);
        return got;
      }
      if (n == 0) {
        // The file is shorter now: what it holds was read, and the copy ends where it does.
        if (got.copy >= 0 && ::ftruncate(got.copy, at) != 0) drop_copy(got);
        return got;
      }
      if (got.copy >= 0) {
        copied += static_cast<std::uint64_t>(n);
        if (copied > *copy_limit || !write_at(got.copy, buf.data(), static_cast<std::size_t>(n), at)) drop_copy(got);
      }
      at += n;
      if (progress >= 0) {
        unsigned char said[hp::kProgressSize];
        hp::write_header(hp::kProgress, static_cast<std::uint64_t>(at), said);
        // A program that went away ends this helper through the socket's watch.
        if (!write_all(progress, reinterpret_cast<const char*>(said), sizeof said)) std::_Exit(1);
      }
    }
  }
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  int fd = -1;
  long parent = -1;
  std::uint64_t memory_limit = 0;
  std::uint64_t text_limit = 256ull << 20;
  std::uint64_t zip_limit = 256ull << 20;
  std::uint64_t copy_limit = 256ull << 20;
  bool test_hooks = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--serve" && i + 1 < argc) {
      fd = std::atoi(argv[++i]);
    } else if (arg == "--parent" && i + 1 < argc) {
      parent = std::atol(argv[++i]);
    } else if (arg == "--memory-limit" && i + 1 < argc) {
      memory_limit = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--text-limit" && i + 1 < argc) {
      text_limit = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--zip-limit" && i + 1 < argc) {
      zip_limit = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--copy-limit" && i + 1 < argc) {
      copy_limit = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--test-hooks") {
      test_hooks = true;
    } else {
      return 2;
    }
  }
  if (fd < 0 || parent <= 0) return 2;
  // Killed with the thread that started it; and a program that ended before this was asked for
  // (the helper now belongs to another process) is not waited for.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    // Only on a kernel without it; the watch of the socket below still ends this with the program.
  }
  if (::getppid() != static_cast<pid_t>(parent)) return 0;
  end_with_the_program(fd);
  // Descriptors some other thread of the program opened without close-on-exec are not ours.
  ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);

  // No core files from a library that crashes on a damaged file.
  rlimit core{0, 0};
  ::setrlimit(RLIMIT_CORE, &core);
  if (memory_limit > 0 && !kSanitized) {
    rlimit as{memory_limit, memory_limit};
    ::setrlimit(RLIMIT_AS, &as);
  }
  yelto::extract::helper::init_jobs();
  if (!write_all(fd, reinterpret_cast<const char*>(&hp::kReady), 1)) return 1;

  std::string request;
  for (;;) {
    unsigned char header[hp::kHeaderSize];
    bool eof = false;
    int file = -1;
    if (!read_header(fd, header, sizeof header, file, eof)) std::_Exit(eof ? 0 : 1);
    std::uint8_t code = 0;
    std::uint64_t length = 0;
    hp::read_header(header, code, length);
    const bool from_file = (code & hp::kFromFile) != 0;
    const std::uint8_t job = code & static_cast<std::uint8_t>(~hp::kFromFile);
    if (from_file != (file >= 0) || (from_file && length != 0)) return 1;  // not our program
    request.resize(static_cast<std::size_t>(length));
    if (!read_all(fd, request.data(), request.size(), eof)) return 1;
    std::string head;  // the start of a file passed as a descriptor, for the test-only markers
    if (test_hooks && from_file) {
      head = file_start(file);
      if (head.find(hp::kTestReadFails) != std::string::npos) make_reads_fail(file);
    }
    // A file is read whole before its reader starts, into memory when it fits, and the program is
    // told once it has been: a helper whose time runs out before that waits for the disk or the
    // share, one whose time runs out after it is busy in its reader.
    bool copied = false;
    if (from_file) {
      const WholeRead whole = read_whole(file, copy_limit, fd);
      if (whole.error != 0) {
        ::close(file);
        std::string().swap(request);
        if (!answer(fd, hp::Status::ReadFailed, read_error_text(whole.error), text_limit)) return 1;
        continue;
      }
      // Said with whether the reader reads a copy, or the file itself from the disk or the share.
      const unsigned char file_read = whole.copy >= 0 ? hp::kFileRead : hp::kFileReadUncopied;
      if (!write_all(fd, reinterpret_cast<const char*>(&file_read), 1)) return 1;
      if (whole.copy >= 0) {
        ::close(file);
        file = whole.copy;
        copied = true;
      }
    }
    if (test_hooks) {
      const std::string_view marked = from_file ? std::string_view(head) : std::string_view(request);
      if (has_test_marker(marked)) run_test_hook(marked);
    }

    namespace jobs = yelto::extract::helper;
    jobs::JobResult result;
    try {
      switch (static_cast<hp::Job>(job)) {
        case hp::Job::Pdf:
          result = from_file ? jobs::pdf_text_file(file, text_limit) : jobs::pdf_text(request, text_limit);
          break;
        case hp::Job::Xls:
          result = from_file ? jobs::xls_text_file(file, text_limit) : jobs::xls_text(request, text_limit);
          break;
        case hp::Job::Docx:
        case hp::Job::Pptx:
        case hp::Job::Xlsx:
          result = jobs::office_text(job, request, file, zip_limit);
          break;
        default:
          result = {false, "trabajo desconocido"};
          break;
      }
    } catch (const std::bad_alloc&) {
      result = {false, "memoria agotada"};
    }
    // A refusal of the copy is the file's own. One of the file itself is only when the file can
    // still be read whole: a read that fails (an error of the disk or the share) makes every reader
    // refuse it, whatever it holds.
    auto status = result.ok ? hp::Status::Text : hp::Status::Error;
    if (!result.ok && file >= 0 && !copied) {
      if (const int failed = read_whole(file, std::nullopt, -1).error; failed != 0) {
        status = hp::Status::ReadFailed;
        result.text = read_error_text(failed);
      }
    }
    if (file >= 0) ::close(file);
    // The request's bytes are not kept for the next one.
    std::string().swap(request);
    if (!answer(fd, status, std::move(result.text), text_limit, std::move(result.partial))) return 1;
  }
}
