// Fuzzes the PST reading layer: a real Unicode PST (enron.pst) with byte patches from the input
// (offset, length, bytes; and a cut of the file's end) is opened as Unicode and as ANSI, counted,
// walked folder by folder, the blocks of every message and attachment checked against the file's
// own checks, every message turned into a mail record with its attachment names and bytes, and one
// mail and one attachment read back by node id, as the indexing job and the mail commands do.
// Nothing may crash, hang or allocate what the file claims; every text that comes out must be
// UTF-8 and every attachment name non-empty.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "yelto-app/src/main/mail/pst/pst_libpff.h"
#include "yelto-app/src/main/mail/pst/pst_records.h"
#include "yelto-app/src/main/mail/pst/pst_walk.h"
#include "yelto-state/state.h"

namespace pst = yelto::mail::pst;

namespace {

std::string g_base;
int g_fd = -1;
std::string g_dir;
std::string g_path;
std::unique_ptr<pst::PstOpener> g_opener;
std::vector<std::pair<std::size_t, std::size_t>> g_dirty;  // ranges patched by the last input
std::size_t g_cut = 0;  // where the last input cut the file (0: not cut)

void check_utf8(const std::string& text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = yelto::state::utf8_char_at(text, pos);
    if (!c.valid) std::abort();
    pos += c.len;
  }
}

void check_mail(const pst::PstMail& mail) {
  for (const std::string* t : {&mail.subject, &mail.from, &mail.to, &mail.body, &mail.folder}) check_utf8(*t);
  for (const auto& a : mail.attachments) {
    if (a.name.empty()) std::abort();
    check_utf8(a.name);
  }
}

// The threads of this process now.
std::size_t thread_count() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) std::abort();
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

std::size_t g_threads = 0;  // before any file was opened

// A file's reading thread outlives its reader by a moment: it is told to end when the reader goes,
// and lets go of what it shares with it as it ends. The leak check that follows an input would take
// what such a thread has not yet let go of (on a busy machine, one that has not even started yet) for
// a leak: each input waits for the threads it started to end, and a thread that never ends is a
// finding of its own.
void wait_for_reading_threads() {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (thread_count() > g_threads) {
    if (std::chrono::steady_clock::now() > limit) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void init() {
  g_threads = thread_count();
  FILE* f = std::fopen(KEL_PST_FIXTURE, "rb");
  if (f == nullptr) std::abort();
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) g_base.append(buf, n);
  std::fclose(f);
  // A plain file in a folder of its own: the reader opens no path that passes through a link, so
  // the path of a memory file (/proc/self/fd/N) would never open.
  char dir[] = "/tmp/fuzz-pst-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  g_dir = dir;
  g_path = g_dir + "/patched.pst";
  std::atexit([] {
    ::unlink(g_path.c_str());
    ::rmdir(g_dir.c_str());
  });
  g_fd = ::open(g_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (g_fd < 0 || pwrite(g_fd, g_base.data(), g_base.size(), 0) != static_cast<ssize_t>(g_base.size())) std::abort();
  g_opener = pst::libpff_opener();
  // The file as it is must open, or every input would be refused before a byte is parsed.
  if (!g_opener->open(g_path, pst::PstFormat::Unicode).ok()) std::abort();
  wait_for_reading_threads();
}

// False when the file does not open in that format.
bool exercise(pst::PstFormat format, std::uint32_t pick) {
  auto file = g_opener->open(g_path, format);
  if (!file.ok()) return false;
  auto store = (*file)->open_store();
  if (!store.ok()) return true;
  auto root = (*store)->ipm_subtree();
  if (!root.ok()) return true;
  std::uint64_t total = 0;
  pst::count_pst_messages(**store, *root, total);
  std::uint32_t chosen = 0;
  std::uint32_t seen = 0;
  // A few messages of a few folders per run keep a run short; which ones moves with `pick`.
  std::size_t folders = 0;
  pst::walk_pst_folders(**store, *root, [&](const std::string& path, pst::FolderHandle& folder) {
    check_utf8(path);
    if (folders++ >= 4) return;
    // A folder whose message table cannot be read has no rows to try.
    const std::size_t rows = folder.message_rows().value_or(0);
    const std::size_t first = rows == 0 ? 0 : (pick >> 8) % rows;
    for (std::size_t row = first; row < rows && row < first + 3; ++row) {
      std::uint32_t node = 0;
      auto message = folder.open_message(row, node);
      if (!message.ok()) continue;
      if (seen++ == pick % 128) chosen = node;
      // The file's own checks of the message's blocks, as the walk makes them; a damaged message is
      // still read below (the library must bear it too).
      const bool intact = (*message)->intact();
      pst::PstMail mail = pst::pst_message_to_mail(**message, path, node);
      for (auto& a : pst::attachment_names(**message)) mail.attachments.push_back(std::move(a));
      check_mail(mail);
      const auto count = (*message)->attachment_rows();
      for (std::size_t i = 0; count && i < *count && i < 4; ++i) {
        auto att = (*message)->open_attachment(i);
        if (!att.ok()) continue;
        check_utf8(pst::attachment_display_name(**att));
        if (intact && !(*att)->intact()) continue;
        // Small attachments are read whole; larger ones only measured (keeps a run short).
        auto data = (*att)->data(1 << 16);
        if (data.ok() && data->bytes.size() > (1u << 16)) std::abort();
      }
    }
  });
  if (format == pst::PstFormat::Unicode && chosen != 0 && (pick & 1) != 0) {
    auto mail = pst::read_pst_mail(*g_opener, g_path, chosen);
    if (mail.ok() && mail->has_value()) check_mail(**mail);
    (void)pst::read_pst_attachment(*g_opener, g_path, chosen, pick >> 24);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (g_fd < 0) init();
  // Undo the last input's patches and cut.
  for (const auto& [off, len] : g_dirty) {
    if (pwrite(g_fd, g_base.data() + off, len, static_cast<off_t>(off)) < 0) std::abort();
  }
  g_dirty.clear();
  if (g_cut != 0) {
    // Growing the file back gives zeros: its end is written again.
    if (pwrite(g_fd, g_base.data() + g_cut, g_base.size() - g_cut, static_cast<off_t>(g_cut)) < 0) std::abort();
    g_cut = 0;
  }
  if (size < 5) return 0;
  std::uint32_t pick = 0;
  std::memcpy(&pick, data, 4);
  const std::uint8_t cut = data[4];
  std::size_t pos = 5;
  // Patches: 4 bytes offset (modulo the file size), 1 byte length, the bytes.
  while (pos + 5 <= size) {
    std::uint32_t off = 0;
    std::memcpy(&off, data + pos, 4);
    std::size_t len = data[pos + 4];
    pos += 5;
    len = std::min(len, size - pos);
    const std::size_t at = off % g_base.size();
    len = std::min(len, g_base.size() - at);
    if (pwrite(g_fd, data + pos, len, static_cast<off_t>(at)) < 0) std::abort();
    g_dirty.emplace_back(at, len);
    pos += len;
  }
  if (cut != 0) {
    // Cut the file to cut/256 of its length.
    g_cut = g_base.size() / 256 * cut;
    if (ftruncate(g_fd, static_cast<off_t>(g_cut)) != 0) std::abort();
  }
  // A patched header can make the file an ANSI one.
  if (!exercise(pst::PstFormat::Unicode, pick)) exercise(pst::PstFormat::Ansi, pick);
  wait_for_reading_threads();
  return 0;
}
