#include "yelto-app/src/main/mail/pst/pst_libpff.h"

#include <libbfio.h>
#include <libpff.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "morvane-common/bounded_call.h"
#include "morvane-common/fmt.h"
#include "morvane-common/link_rule.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/mail/pst/pst_blocks.h"

namespace yelto::mail::pst {

using morvane::common::format;

namespace {

// Node ids carry their kind in the low five bits (the published format's NID types).
constexpr std::uint32_t kNidTypeMask = 0x1F;
constexpr std::uint32_t kNidTypeNormalFolder = 0x02;
constexpr std::uint32_t kNidTypeSearchFolder = 0x03;
constexpr std::uint32_t kNidTypeNormalMessage = 0x04;
constexpr std::uint32_t kNidTypeAssocMessage = 0x08;

// Attachment bytes are read in pieces of this size, so a damaged length never sizes a buffer.
constexpr std::size_t kReadChunk = 1 << 20;

// The library's error as one short line (its last line names the failing step), then freed.
std::string take_error(libpff_error_t*& error, std::string_view fallback) {
  std::string text;
  if (error != nullptr) {
    char buf[1024] = {};
    if (libpff_error_sprint(error, buf, sizeof buf) > 0) text = buf;
    libpff_error_free(&error);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  const std::size_t nl = text.rfind('\n');
  if (nl != std::string::npos) text = text.substr(nl + 1);
  if (text.empty()) text = std::string(fallback);
  return text;
}

void drop_error(libpff_error_t*& error) {
  if (error != nullptr) libpff_error_free(&error);
}

// Owns a library item.
struct Item {
  libpff_item_t* p = nullptr;
  Item() = default;
  explicit Item(libpff_item_t* item) : p(item) {}
  Item(Item&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Item& operator=(Item&& o) noexcept {
    if (this != &o) {
      reset();
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  ~Item() { reset(); }
  void reset() {
    if (p != nullptr) {
      libpff_error_t* error = nullptr;
      libpff_item_free(&p, &error);
      drop_error(error);
      p = nullptr;
    }
  }
};

// One property of a record set (row) of an item, of any type; none when absent or unreadable.
RowValue record_value(libpff_item_t* item, int set, std::uint32_t tag) {
  libpff_error_t* error = nullptr;
  libpff_record_set_t* record_set = nullptr;
  if (libpff_item_get_record_set_by_index(item, set, &record_set, &error) != 1) {
    drop_error(error);
    return RowValue{RowValue::Kind::Error, {}};
  }
  RowValue out;
  libpff_record_entry_t* entry = nullptr;
  const int found = libpff_record_set_get_entry_by_type(record_set, tag, 0, &entry,
                                                        LIBPFF_ENTRY_VALUE_FLAG_MATCH_ANY_VALUE_TYPE, &error);
  if (found == 1) {
    std::uint32_t type = 0;
    std::size_t size = 0;
    if (libpff_record_entry_get_value_type(entry, &type, &error) == 1 &&
        libpff_record_entry_get_data_size(entry, &size, &error) == 1) {
      out.kind = RowValue::Kind::Value;
      out.value.type = type;
      // The size is of data the library already holds in memory.
      out.value.data.resize(size);
      if (size > 0 &&
          libpff_record_entry_get_data(entry, reinterpret_cast<std::uint8_t*>(out.value.data.data()), size,
                                       &error) != 1) {
        out = RowValue{RowValue::Kind::Error, {}};
      }
    } else {
      out.kind = RowValue::Kind::Error;
    }
    libpff_record_entry_free(&entry, nullptr);
  } else if (found < 0) {
    out.kind = RowValue::Kind::Error;
  }
  drop_error(error);
  libpff_record_set_free(&record_set, nullptr);
  return out;
}

std::optional<PropertyValue> item_property(libpff_item_t* item, std::uint32_t tag) {
  RowValue v = record_value(item, 0, tag);
  if (v.kind != RowValue::Kind::Value) return std::nullopt;
  return std::move(v.value);
}

class LibpffAttachment final : public AttachmentHandle {
 public:
  LibpffAttachment(Item item, std::shared_ptr<PstBlockCheck> check, std::uint32_t message_id)
      : item_(std::move(item)), check_(std::move(check)), message_id_(message_id) {}

  bool intact() override {
    if (!check_) return true;
    libpff_error_t* error = nullptr;
    std::uint32_t id = 0;
    if (libpff_item_get_identifier(item_.p, &id, &error) != 1) {
      drop_error(error);
      return false;
    }
    return check_->attachment_intact(message_id_, id);
  }

  std::optional<PropertyValue> property(std::uint32_t tag) override { return item_property(item_.p, tag); }

  PstResult<AttachmentData> data(std::uint64_t limit) override {
    libpff_error_t* error = nullptr;
    int type = 0;
    if (libpff_attachment_get_type(item_.p, &type, &error) != 1) {
      return pst_error(take_error(error, "tipo de adjunto ilegible"));
    }
    AttachmentData out;
    if (type != LIBPFF_ATTACHMENT_TYPE_DATA) return out;  // embedded message or reference: no bytes
    size64_t size = 0;
    if (libpff_attachment_get_data_size(item_.p, &size, &error) != 1) {
      return pst_error(take_error(error, "tamaño de adjunto ilegible"));
    }
    out.size = size;
    if (size > limit) {
      out.complete = false;
      return out;
    }
    if (libpff_attachment_data_seek_offset(item_.p, 0, SEEK_SET, &error) < 0) {
      return pst_error(take_error(error, "adjunto ilegible"));
    }
    // Read piece by piece: the buffer grows with what the file really gives, not with its claim.
    std::string chunk(std::min<std::uint64_t>(size, kReadChunk), '\0');
    while (out.bytes.size() < size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - out.bytes.size(), chunk.size()));
      const ssize_t n =
          libpff_attachment_data_read_buffer(item_.p, reinterpret_cast<std::uint8_t*>(chunk.data()), want, &error);
      if (n < 0) return pst_error(take_error(error, "adjunto ilegible"));
      if (n == 0) break;
      out.bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    out.size = out.bytes.size();
    return out;
  }

 private:
  Item item_;
  std::shared_ptr<PstBlockCheck> check_;
  std::uint32_t message_id_;
};

class LibpffMessage final : public MessageHandle {
 public:
  LibpffMessage(Item item, std::shared_ptr<PstBlockCheck> check, std::uint32_t node_id)
      : item_(std::move(item)), check_(std::move(check)), node_id_(node_id) {}

  bool intact() override { return !check_ || check_->message_intact(node_id_); }

  std::optional<PropertyValue> property(std::uint32_t tag) override { return item_property(item_.p, tag); }

  std::optional<std::size_t> attachment_rows() override {
    if (!load_table()) return std::nullopt;
    libpff_error_t* error = nullptr;
    int rows = 0;
    if (libpff_item_get_number_of_record_sets(table_.p, &rows, &error) != 1 || rows < 0) {
      drop_error(error);
      return std::nullopt;
    }
    return static_cast<std::size_t>(rows);
  }

  RowValue attachment_row_value(std::size_t row, std::uint32_t tag) override {
    if (!load_table() || row > static_cast<std::size_t>(INT32_MAX)) return RowValue{RowValue::Kind::Error, {}};
    return record_value(table_.p, static_cast<int>(row), tag);
  }

  PstResult<std::unique_ptr<AttachmentHandle>> open_attachment(std::size_t row) override {
    if (row > static_cast<std::size_t>(INT32_MAX)) return pst_error(std::string("adjunto fuera de la tabla"));
    libpff_error_t* error = nullptr;
    libpff_item_t* att = nullptr;
    if (libpff_message_get_attachment(item_.p, static_cast<int>(row), &att, &error) != 1 || att == nullptr) {
      return pst_error(take_error(error, "adjunto ilegible"));
    }
    return std::unique_ptr<AttachmentHandle>(std::make_unique<LibpffAttachment>(Item(att), check_, node_id_));
  }

 private:
  // The attachment table, read once; false when the message has none.
  bool load_table() {
    if (!table_loaded_) {
      table_loaded_ = true;
      libpff_error_t* error = nullptr;
      libpff_item_t* table = nullptr;
      if (libpff_message_get_attachments(item_.p, &table, &error) == 1 && table != nullptr) table_ = Item(table);
      drop_error(error);
    }
    return table_.p != nullptr;
  }

  Item item_;
  std::shared_ptr<PstBlockCheck> check_;
  std::uint32_t node_id_;
  Item table_;
  bool table_loaded_ = false;
};

class LibpffFolder final : public FolderHandle {
 public:
  LibpffFolder(Item item, std::shared_ptr<PstBlockCheck> check) : item_(std::move(item)), check_(std::move(check)) {}

  std::optional<std::string> display_name() override {
    auto v = item_property(item_.p, kTagDisplayName);
    if (!v || (v->type != kPtString8 && v->type != kPtUnicode)) return std::nullopt;
    return property_string(v);
  }

  std::optional<std::size_t> message_rows() override {
    libpff_error_t* error = nullptr;
    int n = 0;
    if (libpff_folder_get_number_of_sub_messages(item_.p, &n, &error) != 1 || n < 0) {
      drop_error(error);
      return std::nullopt;
    }
    return static_cast<std::size_t>(n);
  }

  PstResult<std::unique_ptr<MessageHandle>> open_message(std::size_t row, std::uint32_t& node_id) override {
    libpff_error_t* error = nullptr;
    libpff_item_t* m = nullptr;
    if (row > static_cast<std::size_t>(INT32_MAX) ||
        libpff_folder_get_sub_message(item_.p, static_cast<int>(row), &m, &error) != 1 || m == nullptr) {
      return pst_error(take_error(error, "mensaje ilegible"));
    }
    Item message(m);
    if (libpff_item_get_identifier(message.p, &node_id, &error) != 1) return pst_error(take_error(error, "nodo ilegible"));
    return std::unique_ptr<MessageHandle>(std::make_unique<LibpffMessage>(std::move(message), check_, node_id));
  }

  Subfolders subfolders() override {
    Subfolders out;
    libpff_error_t* error = nullptr;
    int n = 0;
    if (libpff_folder_get_number_of_sub_folders(item_.p, &n, &error) != 1) {
      drop_error(error);
      out.unreadable = 1;
      return out;
    }
    for (int i = 0; i < n; ++i) {
      libpff_item_t* f = nullptr;
      if (libpff_folder_get_sub_folder(item_.p, i, &f, &error) != 1 || f == nullptr) {
        drop_error(error);
        ++out.unreadable;
        continue;
      }
      Item folder(f);
      std::uint32_t id = 0;
      if (libpff_item_get_identifier(folder.p, &id, &error) == 1) {
        out.ids.push_back(id);
      } else {
        drop_error(error);
        ++out.unreadable;
      }
    }
    return out;
  }

 private:
  Item item_;
  std::shared_ptr<PstBlockCheck> check_;
};

class LibpffFile;

class LibpffStore final : public StoreHandle {
 public:
  LibpffStore(std::shared_ptr<libpff_file_t> file, Item store, std::shared_ptr<PstBlockCheck> check)
      : file_(std::move(file)), store_(std::move(store)), check_(std::move(check)) {}

  PstResult<std::uint32_t> ipm_subtree() override {
    auto v = item_property(store_.p, kTagIpmSubtreeEntryId);
    if (!v) return pst_error(std::string("el almacén no tiene subárbol de correo"));
    // An entry id: 4 bytes of flags, the store's 16-byte provider id, the 4-byte node id.
    if (v->type != kPtBinary || v->data.size() != 24) return pst_error(std::string("entry id del subárbol inválido"));
    std::uint32_t node = 0;
    for (int i = 3; i >= 0; --i) node = (node << 8) | static_cast<unsigned char>(v->data[20 + static_cast<std::size_t>(i)]);
    const std::uint32_t kind = node & kNidTypeMask;
    if (kind != kNidTypeNormalFolder && kind != kNidTypeSearchFolder) {
      return pst_error(format("el nodo {} no es una carpeta", node));
    }
    return node;
  }

  PstResult<std::unique_ptr<FolderHandle>> open_folder(std::uint32_t node_id) override {
    auto item = KEL_TRY(lookup(node_id));
    return std::unique_ptr<FolderHandle>(std::make_unique<LibpffFolder>(std::move(item), check_));
  }

  morvane::common::Status<std::string> message_entry(std::uint32_t node_id) override {
    const std::uint32_t kind = node_id & kNidTypeMask;
    if (kind != kNidTypeNormalMessage && kind != kNidTypeAssocMessage) {
      return pst_error(format("el nodo {} no es un mensaje", node_id));
    }
    return morvane::common::ok_unit;
  }

  PstResult<std::unique_ptr<MessageHandle>> open_message(std::uint32_t node_id) override {
    auto item = KEL_TRY(lookup(node_id));
    return std::unique_ptr<MessageHandle>(std::make_unique<LibpffMessage>(std::move(item), check_, node_id));
  }

 private:
  PstResult<Item> lookup(std::uint32_t node_id) {
    libpff_error_t* error = nullptr;
    libpff_item_t* item = nullptr;
    const int r = libpff_file_get_item_by_identifier(file_.get(), node_id, &item, &error);
    if (r == 0 || (r == 1 && item == nullptr)) {
      drop_error(error);
      return pst_error(format("no existe el nodo {}", node_id));
    }
    if (r != 1) return pst_error(take_error(error, "nodo ilegible"));
    return Item(item);
  }

  std::shared_ptr<libpff_file_t> file_;
  Item store_;
  std::shared_ptr<PstBlockCheck> check_;
};

class LibpffFile final : public PstFileHandle {
 public:
  LibpffFile(std::shared_ptr<libpff_file_t> file, std::shared_ptr<PstBlockCheck> check)
      : file_(std::move(file)), check_(std::move(check)) {}

  PstResult<std::unique_ptr<StoreHandle>> open_store() override {
    libpff_error_t* error = nullptr;
    libpff_item_t* store = nullptr;
    const int r = libpff_file_get_message_store(file_.get(), &store, &error);
    if (r != 1 || store == nullptr) return pst_error(take_error(error, "el fichero no tiene almacén de mensajes"));
    return std::unique_ptr<StoreHandle>(std::make_unique<LibpffStore>(file_, Item(store), check_));
  }

 private:
  std::shared_ptr<libpff_file_t> file_;
  std::shared_ptr<PstBlockCheck> check_;
};

// The file as the PST library reads it: opened by us (below), read through a handle of ours. Each
// read runs on a thread of the file's own while the caller waits at most the stall limit: a read
// that has not come back by then (a network share that stopped answering) fails, and so does every
// later read of the file, so the walk ends with what it had read instead of holding its thread (the
// program's only worker, a command's thread) for good. The reading thread is left to end when its
// read does; it keeps the descriptor and its own buffer until then.
class StallBoundedSource {
 public:
  static PstResult<std::unique_ptr<StallBoundedSource>> start(morvane::common::posix::Fd fd, std::uint64_t size,
                                                              const PstReadLimits& limits) {
    auto shared = std::make_shared<Shared>(std::move(fd), limits.pread);
    auto started = morvane::common::try_spawn("yelto-pst-read", [shared] { shared->serve(); }, {256 * 1024});
    if (!started.ok()) return pst_error(std::string("no hay hilo para leer el fichero PST"));
    started->detach();
    return std::unique_ptr<StallBoundedSource>(new StallBoundedSource(std::move(shared), size, limits.stall_limit));
  }
  ~StallBoundedSource() { shared_->stop(); }
  StallBoundedSource(const StallBoundedSource&) = delete;
  StallBoundedSource& operator=(const StallBoundedSource&) = delete;

  // Reads up to `size` bytes at the current offset; -1 once a read stalled or failed.
  ssize_t read(std::uint8_t* buffer, std::size_t size) {
    const ssize_t n = shared_->read(offset_, buffer, size, stall_limit_);
    if (n > 0) offset_ += n;
    return n;
  }
  off64_t seek(off64_t offset, int whence) {
    off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? offset_ : static_cast<off64_t>(size_);
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
    offset_ = base + offset;
    return offset_;
  }
  std::uint64_t size() const { return size_; }

 private:
  // What the caller and the reading thread share; the last of the two to let go closes the file.
  struct Shared {
    Shared(morvane::common::posix::Fd f, PstReadLimits::Pread p) : fd(std::move(f)), pread(p) {}
    morvane::common::posix::Fd fd;
    PstReadLimits::Pread pread;
    std::mutex call;  // one read at a time; taken before mu
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu.
    bool asked = false, answered = false, stalled = false, stopping = false;
    off64_t at = 0;
    std::size_t want = 0;
    std::string got;  // the reading thread's own buffer
    ssize_t result = 0;

    void serve() {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return asked || stopping; });
        if (!asked) return;
        asked = false;
        const off64_t offset = at;
        std::string buffer(want, '\0');
        lock.unlock();
        ssize_t n;
        do {
          n = pread(fd.get(), buffer.data(), buffer.size(), offset);
        } while (n < 0 && errno == EINTR);
        lock.lock();
        got = std::move(buffer);
        result = n;
        answered = true;
        cv.notify_all();
      }
    }
    ssize_t read(off64_t offset, std::uint8_t* out, std::size_t size, std::chrono::milliseconds limit) {
      std::lock_guard one(call);
      std::unique_lock lock(mu);
      if (stalled || stopping) return -1;
      at = offset;
      want = size;
      asked = true;
      answered = false;
      cv.notify_all();
      if (!cv.wait_for(lock, limit, [&] { return answered; })) {
        stalled = true;
        return -1;
      }
      if (result <= 0) return result;
      std::memcpy(out, got.data(), static_cast<std::size_t>(result));
      return result;
    }
    void stop() {
      std::lock_guard lock(mu);
      stopping = true;
      cv.notify_all();
    }
  };

  StallBoundedSource(std::shared_ptr<Shared> shared, std::uint64_t size, std::chrono::milliseconds limit)
      : shared_(std::move(shared)), size_(size), stall_limit_(limit) {}

  std::shared_ptr<Shared> shared_;
  std::uint64_t size_;
  std::chrono::milliseconds stall_limit_;
  off64_t offset_ = 0;
};

// The PST library's handle over a StallBoundedSource, which it owns.
PstResult<libbfio_handle_t*> source_handle(std::unique_ptr<StallBoundedSource> source) {
  using S = StallBoundedSource;
  libbfio_handle_t* handle = nullptr;
  libbfio_error_t* error = nullptr;
  const int made = libbfio_handle_initialize(
      &handle, reinterpret_cast<intptr_t*>(source.get()),
      [](intptr_t** h, libbfio_error_t**) -> int {
        delete reinterpret_cast<S*>(*h);
        *h = nullptr;
        return 1;
      },
      // The library never needs a second handle on one file here.
      [](intptr_t**, intptr_t*, libbfio_error_t**) -> int { return -1; },
      [](intptr_t*, int flags, libbfio_error_t**) -> int { return (flags & LIBBFIO_ACCESS_FLAG_WRITE) ? -1 : 1; },
      [](intptr_t*, libbfio_error_t**) -> int { return 0; },
      [](intptr_t* h, uint8_t* buffer, size_t size, libbfio_error_t**) -> ssize_t {
        return reinterpret_cast<S*>(h)->read(buffer, size);
      },
      [](intptr_t*, const uint8_t*, size_t, libbfio_error_t**) -> ssize_t { return -1; },
      [](intptr_t* h, off64_t offset, int whence, libbfio_error_t**) -> off64_t {
        return reinterpret_cast<S*>(h)->seek(offset, whence);
      },
      [](intptr_t*, libbfio_error_t**) -> int { return 1; }, [](intptr_t*, libbfio_error_t**) -> int { return 1; },
      [](intptr_t* h, size64_t* size, libbfio_error_t**) -> int {
        *size = reinterpret_cast<S*>(h)->size();
        return 1;
      },
      LIBBFIO_FLAG_IO_HANDLE_MANAGED | LIBBFIO_FLAG_IO_HANDLE_CLONE_BY_FUNCTION, &error);
  if (made != 1) {
    if (error != nullptr) libbfio_error_free(&error);
    return pst_error(std::string("sin memoria"));
  }
  source.release();  // the handle owns it now
  return handle;
}

// Opens `path` for the PST library: no link in any part of it (the path is where an admitted PST
// file leads, which holds none), without waiting on a pipe or device, and only a regular file;
// everything else is refused with its reason before a byte is read.
// The open runs as a bounded call: on a share that stopped answering it is given up after the
// stall limit, and while it stays stuck the file's later opens fail at once.
PstResult<std::unique_ptr<StallBoundedSource>> open_source(const std::string& path, const PstReadLimits& limits) {
  namespace links = morvane::common::links;
  struct Opened {
    morvane::common::posix::OsResult<morvane::common::posix::Fd> fd;
    struct stat st;
  };
  auto opened = morvane::common::bounded_call(
      path, {limits.stall_limit, limits.entered}, [path]() -> Opened {
        struct stat st {};
        auto fd = links::open_file_at_root("/", path, st);
        return Opened{std::move(fd), st};
      });
  if (!opened) return pst_error("el fichero no responde: " + path);
  auto& fd = opened->fd;
  const struct stat& st = opened->st;
  if (!fd.ok()) {
    switch (fd.error()) {
      case ELOOP:
      case EXDEV: return pst_error("ruta no permitida: " + path);
      case ENOENT:
      case ENOTDIR: return pst_error("no existe: " + path);
      case EISDIR:
      case EINVAL: return pst_error("no es un fichero normal: " + path);
      default: return pst_error(morvane::common::format("{}: {}", std::strerror(fd.error()), path));
    }
  }
  return StallBoundedSource::start(std::move(fd).value(), static_cast<std::uint64_t>(st.st_size), limits);
}

class LibpffOpener final : public PstOpener {
 public:
  explicit LibpffOpener(PstReadLimits limits) : limits_(limits) {}

  PstResult<std::unique_ptr<PstFileHandle>> open(const std::string& path, PstFormat format) override {
    auto source = KEL_TRY(open_source(path, limits_));
    libbfio_handle_t* handle = KEL_TRY(source_handle(std::move(source)));
    libpff_error_t* error = nullptr;
    libpff_file_t* raw = nullptr;
    if (libpff_file_initialize(&raw, &error) != 1) {
      libbfio_handle_free(&handle, nullptr);
      return pst_error(take_error(error, "sin memoria"));
    }
    // The library closes the file; the handle, made here, is ours to free after it.
    std::shared_ptr<libpff_file_t> file(raw, [handle](libpff_file_t* f) mutable {
      libpff_error_t* e = nullptr;
      libpff_file_close(f, &e);
      drop_error(e);
      libpff_file_free(&f, &e);
      drop_error(e);
      libbfio_handle_free(&handle, nullptr);
    });
    if (libpff_file_open_file_io_handle(file.get(), handle, LIBPFF_OPEN_READ, &error) != 1) {
      return pst_error(take_error(error, "no es un fichero PST"));
    }
    std::uint8_t type = 0;
    if (libpff_file_get_type(file.get(), &type, &error) != 1) return pst_error(take_error(error, "tipo de PST ilegible"));
    const bool unicode = type == LIBPFF_FILE_TYPE_64BIT || type == LIBPFF_FILE_TYPE_64BIT_4K_PAGE;
    const bool ansi = type == LIBPFF_FILE_TYPE_32BIT;
    if (format == PstFormat::Unicode && !unicode) return pst_error(std::string("no es un PST Unicode"));
    if (format == PstFormat::Ansi && !ansi) return pst_error(std::string("no es un PST ANSI"));
    std::shared_ptr<PstBlockCheck> check;
    if (type == LIBPFF_FILE_TYPE_64BIT) {
      // A file that carries the checks is not read without them: its damaged blocks would be
      // taken as text. One whose checks cannot be made now (their read of it failed, or it can no
      // longer be opened under its path) is not read, and is tried again later.
      auto made = block_check(path);
      if (!made.ok()) return pst_error(made.error());
      check = std::move(made).value();
    }
    return std::unique_ptr<PstFileHandle>(std::make_unique<LibpffFile>(std::move(file), std::move(check)));
  }

 private:
  // The file's own checks of its blocks, which the library does not make, read the same way as the
  // library reads (the same rules of opening, the same bound on a stalled read).
  PstResult<std::shared_ptr<PstBlockCheck>> block_check(const std::string& path) {
    std::shared_ptr<StallBoundedSource> source = KEL_TRY(open_source(path, limits_));
    const std::uint64_t file_bytes = source->size();
    auto read = [source](std::uint64_t offset, std::span<std::uint8_t> out) {
      if (offset > static_cast<std::uint64_t>(INT64_MAX) || source->seek(static_cast<off64_t>(offset), SEEK_SET) < 0)
        return false;
      std::size_t done = 0;
      while (done < out.size()) {
        const ssize_t n = source->read(out.data() + done, out.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    };
    std::shared_ptr<PstBlockCheck> check = PstBlockCheck::open(std::move(read), file_bytes);
    if (!check) return pst_error("no se pudieron comprobar los bloques: " + path);
    return check;
  }

  PstReadLimits limits_;
};

}  // namespace

std::unique_ptr<PstOpener> libpff_opener(PstReadLimits limits) { return std::make_unique<LibpffOpener>(limits); }

}  // namespace yelto::mail::pst
