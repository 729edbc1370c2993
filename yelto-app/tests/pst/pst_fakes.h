// In-memory PST objects for the tests: a store of folders and messages built in code, with the
// failures a damaged file can give (rows that do not open, unreadable columns, missing tables).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "yelto-app/src/main/mail/pst/pst_reader.h"
#include "yelto-app/src/main/mail/pst/pst_text.h"

namespace yelto::mail::pst::testing {

// Builds property values in the encodings a PST stores and serves a FakePst through the reader's
// handle interfaces. Control goes down from FakeOpener::open through file, store, folder and
// message handles to an attachment handle, each made over a reference into the FakePst. The
// handles copy none of it, so the FakePst must outlive them, and a flag changed by a test shows
// through a handle already open. Folders list node ids only and the two maps hold the nodes, so an
// id without an entry acts as a node that does not open.
inline PropertyValue unicode(std::string_view utf8) {
  // Test texts are given in (valid) UTF-8; encode them as UTF-16LE, surrogate pairs beyond the BMP.
  PropertyValue v{kPtUnicode, {}};
  // Low byte first: the unit 0x20AC is stored as AC 20.
  auto unit = [&](char32_t u) {
    v.data.push_back(static_cast<char>(u & 0xFF));
    v.data.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  auto cont = [&](std::size_t at) { return static_cast<char32_t>(static_cast<unsigned char>(utf8[at]) & 0x3F); };
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if ((c >> 5) == 6) {
      // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      cp = ((c & 0x1F) << 6) | cont(i + 1);
      i += 2;
    } else if ((c >> 4) == 14) {
      cp = ((c & 0x0F) << 12) | (cont(i + 1) << 6) | cont(i + 2);
      i += 3;
    } else {
      // Takes whatever the tests above left, so only a valid four-byte sequence may reach it.
      cp = ((c & 0x07) << 18) | (cont(i + 1) << 12) | (cont(i + 2) << 6) | cont(i + 3);
      i += 4;
    }
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: its top bits, 0x3D, give D83D and its low ten, 0x200, give
      // DE00.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return v;
}
inline PropertyValue string8(std::string bytes) { return PropertyValue{kPtString8, std::move(bytes)}; }
inline PropertyValue systime(std::int64_t filetime) {
  PropertyValue v{kPtSysTime, std::string(8, '\0')};
  // Little-endian, so 0x0102 becomes 02 01 and six zero bytes. The cast to unsigned comes before
  // the shift so that a negative time keeps its two's complement bytes.
  for (int i = 0; i < 8; ++i) v.data[static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint64_t>(filetime) >> (8 * i)) & 0xFF);
  return v;
}

using Props = std::map<std::uint32_t, PropertyValue>;

struct FakeAttachment {
  Props props;               // the attachment's own properties
  // Kept apart from `props`: the message handle answers from this one before the attachment is
  // opened, and a test can make the two disagree.
  Props row;                 // its attachment-table row
  // A tag listed here reads as an error even when `row` holds a value for it.
  std::vector<std::uint32_t> unreadable_columns;
  std::string bytes;
  bool by_value = true;
  bool opens = true;
  bool data_fails = false;
  bool damaged = false;  // its bytes fail the file's own checks
};

struct FakeMessage {
  Props props;
  // An empty vector is a table with 0 rows, which is not the same answer as no table.
  std::optional<std::vector<FakeAttachment>> attachments;  // none: no attachment table
  bool opens = true;
  bool damaged = false;  // its bytes fail the file's own checks
};

struct FakeFolder {
  std::optional<std::string> name;
  // An id missing from FakePst::messages still counts as a row; only opening it fails.
  std::vector<std::uint32_t> messages;    // node ids
  std::vector<std::uint32_t> subfolders;  // node ids
  bool contents_readable = true;          // false: the contents table cannot be read
  std::uint64_t unreadable_subfolders = 0;  // hierarchy rows that cannot be read
};

struct FakePst {
  PstFormat format = PstFormat::Unicode;
  bool store_opens = true;
  std::optional<std::uint32_t> ipm;  // none: no subtree
  std::map<std::uint32_t, FakeFolder> folders;
  std::map<std::uint32_t, FakeMessage> messages;
};

class FakeAttachmentHandle final : public AttachmentHandle {
 public:
  explicit FakeAttachmentHandle(const FakeAttachment& a) : a_(a) {}
  // Independent of `opens`: a damaged attachment still opens and still gives its properties and
  // bytes, so the caller learns of the damage only by asking here.
  bool intact() override { return !a_.damaged; }
  std::optional<PropertyValue> property(std::uint32_t tag) override {
    auto it = a_.props.find(tag);
    if (it == a_.props.end()) return std::nullopt;
    return it->second;
  }
  PstResult<AttachmentData> data(std::uint64_t limit) override {
    if (a_.data_fails) return pst_error("bloque de datos dañado");
    AttachmentData d;
    // Not an error: the call succeeds with a default result, without size or bytes set.
    if (!a_.by_value) return d;
    d.size = a_.bytes.size();
    // The limit itself still fits. With a limit of 40 MiB (41,943,040), one byte more gives the
    // size, `complete` false and no bytes.
    if (d.size > limit) {
      d.complete = false;
      return d;
    }
    d.bytes = a_.bytes;
    return d;
  }

 private:
  const FakeAttachment& a_;
};

class FakeMessageHandle final : public MessageHandle {
 public:
  explicit FakeMessageHandle(const FakeMessage& m) : m_(m) {}
  bool intact() override { return !m_.damaged; }
  std::optional<PropertyValue> property(std::uint32_t tag) override {
    auto it = m_.props.find(tag);
    if (it == m_.props.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::size_t> attachment_rows() override {
    if (!m_.attachments) return std::nullopt;
    return m_.attachments->size();
  }
  RowValue attachment_row_value(std::size_t row, std::uint32_t tag) override {
    // Needs an attachment table, so attachment_rows() has to have given a count first; a row past
    // that count throws from at().
    const FakeAttachment& a = m_.attachments->at(row);
    for (auto t : a.unreadable_columns) {
      if (t == tag) return RowValue{RowValue::Kind::Error, {}};
    }
    auto it = a.row.find(tag);
    if (it == a.row.end()) return RowValue{};
    return RowValue{RowValue::Kind::Value, it->second};
  }
  PstResult<std::unique_ptr<AttachmentHandle>> open_attachment(std::size_t row) override {
    const FakeAttachment& a = m_.attachments->at(row);
    if (!a.opens) return pst_error("adjunto ilegible");
    return std::unique_ptr<AttachmentHandle>(std::make_unique<FakeAttachmentHandle>(a));
  }

 private:
  const FakeMessage& m_;
};

class FakeFolderHandle final : public FolderHandle {
 public:
  FakeFolderHandle(const FakePst& pst, const FakeFolder& f) : pst_(pst), f_(f) {}
  std::optional<std::string> display_name() override { return f_.name; }
  std::optional<std::size_t> message_rows() override {
    if (!f_.contents_readable) return std::nullopt;
    return f_.messages.size();
  }
  PstResult<std::unique_ptr<MessageHandle>> open_message(std::size_t row, std::uint32_t& node_id) override {
    // Set before the look-up, so the caller knows which node failed when an error is returned.
    node_id = f_.messages.at(row);
    auto it = pst_.messages.find(node_id);
    if (it == pst_.messages.end() || !it->second.opens) return pst_error("mensaje ilegible");
    return std::unique_ptr<MessageHandle>(std::make_unique<FakeMessageHandle>(it->second));
  }
  Subfolders subfolders() override { return Subfolders{f_.subfolders, f_.unreadable_subfolders}; }

 private:
  const FakePst& pst_;
  const FakeFolder& f_;
};

class FakeStoreHandle final : public StoreHandle {
 public:
  explicit FakeStoreHandle(const FakePst& pst) : pst_(pst) {}
  PstResult<std::uint32_t> ipm_subtree() override {
    if (!pst_.ipm) return pst_error("sin subárbol");
    return *pst_.ipm;
  }
  PstResult<std::unique_ptr<FolderHandle>> open_folder(std::uint32_t node_id) override {
    auto it = pst_.folders.find(node_id);
    if (it == pst_.folders.end()) return pst_error("no existe la carpeta");
    return std::unique_ptr<FolderHandle>(std::make_unique<FakeFolderHandle>(pst_, it->second));
  }
  // Fails for node 0 alone and does not look in the maps, so an id without a message succeeds here
  // and fails in open_message.
  morvane::common::Status<std::string> message_entry(std::uint32_t node_id) override {
    if (node_id == 0) return pst_error("nodo 0");
    return morvane::common::ok_unit;
  }
  // Finds the message by id without going through a folder, so one that no folder lists opens too.
  PstResult<std::unique_ptr<MessageHandle>> open_message(std::uint32_t node_id) override {
    auto it = pst_.messages.find(node_id);
    if (it == pst_.messages.end() || !it->second.opens) return pst_error("no existe el nodo");
    return std::unique_ptr<MessageHandle>(std::make_unique<FakeMessageHandle>(it->second));
  }

 private:
  const FakePst& pst_;
};

class FakeFileHandle final : public PstFileHandle {
 public:
  explicit FakeFileHandle(const FakePst& pst) : pst_(pst) {}
  PstResult<std::unique_ptr<StoreHandle>> open_store() override {
    if (!pst_.store_opens) return pst_error("cabecera dañada");
    return std::unique_ptr<StoreHandle>(std::make_unique<FakeStoreHandle>(pst_));
  }

 private:
  const FakePst& pst_;
};

// Opens the fake files registered by path; any other path does not open.
class FakeOpener final : public PstOpener {
 public:
  // Handles point into this map. Adding other paths leaves them valid, as std::map does not move
  // its entries; erasing a path does not.
  std::map<std::string, FakePst> files;
  // Counts attempts, failed ones included, so an unchanged count shows that a job skipped the
  // file.
  int opens = 0;
  PstResult<std::unique_ptr<PstFileHandle>> open(const std::string& path, PstFormat format) override {
    ++opens;
    auto it = files.find(path);
    if (it == files.end()) return pst_error("no existe");
    // The format has to match, so a caller that tries one kind and then the other adds two to
    // `opens`.
    if (it->second.format != format) return pst_error("otro formato");
    return std::unique_ptr<PstFileHandle>(std::make_unique<FakeFileHandle>(it->second));
  }
};

}  // namespace yelto::mail::pst::testing
