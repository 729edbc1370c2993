// The operations the program needs of a PST file, as a small interface: open a file as a Unicode
// or as an ANSI PST, open its message store and read the root of its mail folder tree, open a
// folder (name, messages, subfolders), open a message (properties, attachment table), open an
// attachment (properties, bytes stored by value).
//
// The file is outside input. Every operation may fail; a failure is a value with a short text
// (the texts end up inside the mail commands' error messages), never a crash. The real reader
// (pst_libpff.h) sits on the PST library; tests use in-memory fakes of these classes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-app/src/main/mail/pst/pst_text.h"

namespace yelto::mail::pst {

template <class T>
using PstResult = morvane::common::Result<T, std::string>;

inline morvane::common::Err<std::string> pst_error(std::string text) { return {std::move(text)}; }

enum class PstFormat { Unicode, Ansi };

// Property tags (the published MAPI set).
inline constexpr std::uint32_t kTagSubject = 0x0037;
inline constexpr std::uint32_t kTagBody = 0x1000;
inline constexpr std::uint32_t kTagSenderName = 0x0C1A;
inline constexpr std::uint32_t kTagSenderEmail = 0x0C1F;
inline constexpr std::uint32_t kTagDisplayTo = 0x0E04;
inline constexpr std::uint32_t kTagDeliveryTime = 0x0E06;
inline constexpr std::uint32_t kTagAttachLongFilename = 0x3707;
inline constexpr std::uint32_t kTagAttachFilename = 0x3704;
inline constexpr std::uint32_t kTagDisplayName = 0x3001;
inline constexpr std::uint32_t kTagIpmSubtreeEntryId = 0x35E0;
inline constexpr std::uint32_t kTagMessageCodepage = 0x3FFD;
inline constexpr std::uint32_t kTagInternetCodepage = 0x3FDE;

// A column value of one attachment-table row: a value, none, or a read failure.
struct RowValue {
  enum class Kind { Value, Absent, Error };
  Kind kind = Kind::Absent;
  PropertyValue value;
};

// What an attachment holds by value. Bytes are read only up to a limit: `size` is the byte count
// the file gives, `bytes` holds them when the count was within the limit (`complete` true).
struct AttachmentData {
  std::uint64_t size = 0;
  std::string bytes;
  bool complete = true;
};

class AttachmentHandle {
 public:
  virtual ~AttachmentHandle() = default;
  // Whether the file's own checks of the attachment's bytes pass (true where it carries none). A
  // damaged attachment's bytes, read as they come, are garbage.
  virtual bool intact() = 0;
  virtual std::optional<PropertyValue> property(std::uint32_t tag) = 0;
  // The bytes of an attachment stored by value (size 0 for an embedded message or a reference);
  // at most `limit` bytes are read; a count above it leaves `bytes` empty and `complete` false.
  virtual PstResult<AttachmentData> data(std::uint64_t limit) = 0;
};

class MessageHandle {
 public:
  virtual ~MessageHandle() = default;
  // Whether the file's own checks of the message's bytes (its properties, body and attachment
  // table; not its attachments) pass (true where it carries none).
  virtual bool intact() = 0;
  virtual std::optional<PropertyValue> property(std::uint32_t tag) = 0;
  // Rows of the attachment table; none when the message has no attachment table.
  virtual std::optional<std::size_t> attachment_rows() = 0;
  // One column of one row of the attachment table (no attachment is opened).
  virtual RowValue attachment_row_value(std::size_t row, std::uint32_t tag) = 0;
  // Opens the attachment of a row.
  virtual PstResult<std::unique_ptr<AttachmentHandle>> open_attachment(std::size_t row) = 0;
};

// The subfolders of a folder: the node ids of the rows that could be read, and how many rows (or
// whole tables) could not.
struct Subfolders {
  std::vector<std::uint32_t> ids;
  std::uint64_t unreadable = 0;
};

class FolderHandle {
 public:
  virtual ~FolderHandle() = default;
  // The display name; none when it cannot be read.
  virtual std::optional<std::string> display_name() = 0;
  // Contents table: one row per message; none when the table cannot be read.
  virtual std::optional<std::size_t> message_rows() = 0;
  virtual PstResult<std::unique_ptr<MessageHandle>> open_message(std::size_t row, std::uint32_t& node_id) = 0;
  // Hierarchy table: the node id of each subfolder.
  virtual Subfolders subfolders() = 0;
};

// An open file with its message store.
class StoreHandle {
 public:
  virtual ~StoreHandle() = default;
  // The node id of the mail folder tree's root (the store's IPM subtree entry id).
  virtual PstResult<std::uint32_t> ipm_subtree() = 0;
  virtual PstResult<std::unique_ptr<FolderHandle>> open_folder(std::uint32_t node_id) = 0;
  // Checks that a node id can name a message of this store (the entry id step).
  virtual morvane::common::Status<std::string> message_entry(std::uint32_t node_id) = 0;
  virtual PstResult<std::unique_ptr<MessageHandle>> open_message(std::uint32_t node_id) = 0;
};

class PstFileHandle {
 public:
  virtual ~PstFileHandle() = default;
  virtual PstResult<std::unique_ptr<StoreHandle>> open_store() = 0;
};

// Opens PST files by path (the real library, or a fake).
class PstOpener {
 public:
  virtual ~PstOpener() = default;
  // Fails when the file cannot be read or is not a PST file of that format.
  virtual PstResult<std::unique_ptr<PstFileHandle>> open(const std::string& path, PstFormat format) = 0;
};

}  // namespace yelto::mail::pst
