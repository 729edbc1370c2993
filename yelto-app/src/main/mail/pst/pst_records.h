// The program's records of PST mail, built from the reader's objects: the mail record with its
// attachment list, raw attachment bytes for the indexing walk, attachment text, and the two
// readers the mail commands use (one mail, one attachment, by node id).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-app/src/main/mail/pst/pst_reader.h"
#include "yelto-extract/extract.h"

namespace yelto::mail::pst {

struct PstAttachment {
  std::string name;  // cleaned, never empty
  std::string text;  // extracted text; empty when none
  std::uint64_t size = 0;  // byte count; 0 when only the name was read
  bool operator==(const PstAttachment&) const = default;
};

struct PstMail {
  std::string folder;   // display names joined with "/" from the top of the mail folder tree
  std::string subject;
  std::string from;     // "{name} <{address}>", or whichever is known
  std::string to;
  std::string body;
  std::vector<PstAttachment> attachments;
  std::int64_t received_ms = 0;  // 0 when unknown
  std::uint32_t node_id = 0;
  bool operator==(const PstMail&) const = default;
};

// An attachment as the indexing walk reads it. Bytes above kMaxExtractedAttachment are not kept:
// such an attachment gets no text anyway, and its size is all the index records of it.
struct RawAttachment {
  std::string name;
  std::string bytes;
  std::uint64_t size = 0;
};

// Attachments above 40 MiB are not extracted.
inline constexpr std::uint64_t kMaxExtractedAttachment = 41'943'040;
// Attachment bytes one message keeps at most for extraction (the batch bound of the indexing job).
inline constexpr std::uint64_t kMaxKeptPerMessage = 134'217'727;
// The most bytes of one attachment the mail commands copy out of a file.
inline constexpr std::uint64_t kMaxCopiedAttachment = 2ull << 30;

// Time spent reading attachment bytes and extracting attachment text, in nanoseconds; added to by
// the indexing walk, read and reset by the job at its end.
extern std::atomic<std::uint64_t> pst_read_nanos;
extern std::atomic<std::uint64_t> pst_extract_nanos;

// The text after the last "." of a name, ASCII letters lower-cased; none without a "." or when
// nothing follows it.
std::optional<std::string> name_extension(std::string_view name);

// The code page of a message's 8-bit strings (and of its attachments' names): the message's own
// code page, else the code page of its internet body, else kDefaultCodePage.
std::uint32_t message_code_page(MessageHandle& message);

// Subject, body, sender, recipients and delivery time of a message; no attachments.
PstMail pst_message_to_mail(MessageHandle& message, std::string_view folder_path, std::uint32_t node_id);

// The cleaned long file name, else file name, else display name; "" when all three are empty.
// 8-bit names are read in `code_page` (the message's).
std::string attachment_display_name(AttachmentHandle& attachment, std::uint32_t code_page = kDefaultCodePage);

// Names read from the attachment table alone (ANSI files): for each row the first of the three
// name columns that holds a string decides; an empty cleaned name leaves the row out. A row left
// without a name because a name column could not be read is counted in `unreadable`.
std::vector<PstAttachment> attachment_names(MessageHandle& message, std::uint64_t* unreadable = nullptr);

// Every attachment that opens and has a name, with its bytes (those of an attachment above
// kMaxExtractedAttachment are not kept, `size` still tells them). Once the bytes kept for this
// message pass `keep_limit`, later attachments keep their name and size only: a damaged or hostile
// file can list any number of large attachments (even one block named again and again), and
// memory must not follow it. Adds its time to pst_read_nanos. Attachments that do not open, and
// those whose bytes cannot be read (kept, without bytes), are counted in `unreadable`.
std::vector<RawAttachment> read_attachments(MessageHandle& message, std::uint64_t keep_limit = kMaxKeptPerMessage,
                                            std::uint64_t* unreadable = nullptr);

// The text of an attachment by the extension of its name; "" for other kinds, images, anything
// above 40 MiB and every extraction failure. Safe from many threads.
std::string extract_attachment_text(extract::Extractor& extractor, std::string_view name, std::string_view bytes,
                                    std::uint64_t size);

// One mail of a Unicode PST by node id, with its attachment names (folder empty). None when the
// file cannot be opened as a Unicode PST; an error text ("abrir store: {}", "entry id: {}",
// "mensaje: {}") when the store, the node or the message cannot be read.
morvane::common::Result<std::optional<PstMail>, std::string> read_pst_mail(PstOpener& opener, const std::string& path,
                                                                           std::uint32_t node_id);

// Whether two paths name one file (the same device and inode: one file listed under two paths,
// through a hard link or a path written another way); false when either cannot be looked up.
bool same_pst_file(const std::string& a, const std::string& b);

struct AttachmentCopy {
  std::string name;
  std::string bytes;
};
// The attachment at `index` among the mail's attachments that open and have a name, with its
// bytes (empty when it holds none by value). None when the file does not open, the message has
// no attachment table or fewer attachments; the error texts of read_pst_mail otherwise.
morvane::common::Result<std::optional<AttachmentCopy>, std::string> read_pst_attachment(PstOpener& opener,
                                                                                      const std::string& path,
                                                                                      std::uint32_t node_id,
                                                                                      std::uint64_t index);

}  // namespace yelto::mail::pst
