/*
 * Builds the program's mail records from an open PST message and serves single mails and
 * attachments by node id. Strings are decoded in the one code page message_code_page picks for the
 * message, then cleaned. An attachment's number is its place among the rows that open and have a
 * non-empty name; for_each_named_attachment alone decides that, so read_attachments, read_pst_mail
 * and read_pst_attachment agree on it. The last two both start in open_mail, where a file that
 * does not open is an empty success and later failures are error texts.
 */
#include "yelto-app/src/main/mail/pst/pst_records.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "morvane-common/fmt.h"

namespace yelto::mail::pst {

using morvane::common::format;

// Atomic, so walks on several threads can add to one total, which may then exceed the elapsed
// time.
std::atomic<std::uint64_t> pst_read_nanos{0};
std::atomic<std::uint64_t> pst_extract_nanos{0};

namespace {

// Decoding comes first because sanitize_text works on UTF-8, not on the stored bytes.
std::string clean_property(MessageHandle& message, std::uint32_t tag, std::uint32_t code_page) {
  return sanitize_text(property_string(message.property(tag), code_page));
}

// The steady clock never runs backwards, so the difference is not negative and the cast to
// unsigned keeps its value.
std::uint64_t nanos_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

// The rows of the attachment table that open and have a name, in table order; `visit(name,
// attachment)` returns false to stop. Rows that do not open are counted in `unreadable`.
template <class F>
void for_each_named_attachment(MessageHandle& message, F&& visit, std::uint64_t* unreadable = nullptr) {
  const auto rows = message.attachment_rows();
  if (!rows) return;
  const std::uint32_t code_page = message_code_page(message);
  for (std::size_t row = 0; row < *rows; ++row) {
    auto attachment = message.open_attachment(row);
    // A row that does not open takes no number: if row 0 fails, row 1 becomes attachment 0 for
    // every caller. The handle lives for one pass of the loop, so a visitor must not keep its
    // reference.
    if (!attachment.ok()) {
      if (unreadable != nullptr) ++*unreadable;
      continue;
    }
    std::string name = attachment_display_name(**attachment, code_page);
    if (name.empty()) continue;
    if (!visit(std::move(name), **attachment)) return;
  }
}

}  // namespace

std::optional<std::string> name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and ".txt" gives "txt", while "notas." gives none.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::uint32_t message_code_page(MessageHandle& message) {
  // A stored value that code_page_value refuses, such as 0, counts as absent and falls through to
  // the next source.
  if (auto own = code_page_value(message.property(kTagMessageCodepage))) return *own;
  if (auto body = code_page_value(message.property(kTagInternetCodepage))) return *body;
  return kDefaultCodePage;
}

PstMail pst_message_to_mail(MessageHandle& message, std::string_view folder_path, std::uint32_t node_id) {
  PstMail mail;
  const std::uint32_t code_page = message_code_page(message);
  mail.subject = clean_property(message, kTagSubject, code_page);
  mail.body = clean_property(message, kTagBody, code_page);
  const std::string name = clean_property(message, kTagSenderName, code_page);
  const std::string address = clean_property(message, kTagSenderEmail, code_page);
  mail.to = clean_property(message, kTagDisplayTo, code_page);
  if (!name.empty() && !address.empty()) {
    mail.from = format("{} <{}>", name, address);
  } else {
    // At least one of the two is empty here; when both are, the sender stays empty.
    mail.from = name.empty() ? address : name;
  }
  mail.received_ms = systime_to_unix_ms(message.property(kTagDeliveryTime));
  mail.folder = std::string(folder_path);
  mail.node_id = node_id;
  return mail;
}

std::string attachment_display_name(AttachmentHandle& attachment, std::uint32_t code_page) {
  for (const std::uint32_t tag : {kTagAttachLongFilename, kTagAttachFilename, kTagDisplayName}) {
    std::string name = sanitize_text(property_string(attachment.property(tag), code_page));
    if (!name.empty()) return name;
  }
  return {};
}

// Opens no attachment, so its list can differ from the numbering of for_each_named_attachment.
// With an empty long name and the file name "a.txt", this leaves the row out, while
// attachment_display_name goes on to "a.txt".
std::vector<PstAttachment> attachment_names(MessageHandle& message, std::uint64_t* unreadable) {
  std::vector<PstAttachment> out;
  const auto rows = message.attachment_rows();
  if (!rows) return out;
  const std::uint32_t code_page = message_code_page(message);
  for (std::size_t row = 0; row < *rows; ++row) {
    bool decided = false;
    bool failed = false;
    for (const std::uint32_t tag : {kTagAttachLongFilename, kTagAttachFilename, kTagDisplayName}) {
      const RowValue v = message.attachment_row_value(row, tag);
      // An error is only remembered: a later column may still supply the name, and then the row is
      // no loss. Values that are not strings are passed over without counting as errors.
      failed |= v.kind == RowValue::Kind::Error;
      if (v.kind != RowValue::Kind::Value || (v.value.type != kPtString8 && v.value.type != kPtUnicode)) continue;
      // The first string column decides, even when it cleans to nothing.
      std::string name = sanitize_text(property_string(v.value, code_page));
      if (!name.empty()) out.push_back(PstAttachment{std::move(name), {}, 0});
      decided = true;
      break;
    }
    // A row without a name because its name could not be read is a loss, not an unnamed attachment.
    if (!decided && failed && unreadable != nullptr) ++*unreadable;
  }
  return out;
}

std::vector<RawAttachment> read_attachments(MessageHandle& message, std::uint64_t keep_limit,
                                            std::uint64_t* unreadable) {
  std::vector<RawAttachment> out;
  if (!message.attachment_rows()) return out;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t kept = 0;
  for_each_named_attachment(message, [&](std::string name, AttachmentHandle& attachment) {
    RawAttachment raw{std::move(name), {}, 0};
    // A read failure, or bytes that fail the file's own checks, keep the attachment without bytes:
    // the numbering must stay the one the mail commands see.
    if (!attachment.intact()) {
      if (unreadable != nullptr) ++*unreadable;
      out.push_back(std::move(raw));
      return true;
    }
    // The limit handed to data() is the smaller of the per-attachment cap and what is left of the
    // message's budget. With the default budget of 134,217,727, three attachments of 41,943,040
    // bytes leave 8,388,607, so a fourth of 10,000,000 keeps only its size. The comparison keeps
    // the unsigned subtraction from wrapping.
    const std::uint64_t room = kept >= keep_limit ? 0 : keep_limit - kept;
    auto data = attachment.data(std::min(kMaxExtractedAttachment, room));
    if (data.ok()) {
      raw.size = data->size;
      raw.bytes = std::move(data->bytes);
      // Counts the bytes held, not the size the file gives, so an attachment refused as too large
      // uses up no budget and a smaller one after it can still fit.
      kept += raw.bytes.size();
    } else if (unreadable != nullptr) {
      ++*unreadable;
    }
    out.push_back(std::move(raw));
    return true;
  }, unreadable);
  pst_read_nanos.fetch_add(nanos_since(start));
  return out;
}

std::string extract_attachment_text(extract::Extractor& extractor, std::string_view name, std::string_view bytes,
                                    std::uint64_t size) {
  // Both are checked because an attachment over the limit arrives with empty bytes, and only
  // `size` still tells how large it was.
  if (size > kMaxExtractedAttachment || bytes.size() > kMaxExtractedAttachment) return {};
  const auto ext = name_extension(name);
  if (!ext) return {};
  using extract::FileKind;
  FileKind kind;
  if (*ext == "txt") {
    kind = FileKind::Txt;
  } else if (*ext == "csv") {
    kind = FileKind::Csv;
  } else if (*ext == "docx") {
    kind = FileKind::Docx;
  } else if (*ext == "pptx") {
    kind = FileKind::Pptx;
  } else if (*ext == "xlsx" || *ext == "xlsm") {
    kind = FileKind::Xlsx;
  } else if (*ext == "xls") {
    kind = FileKind::Xls;
  } else if (*ext == "pdf") {
    kind = FileKind::Pdf;
  } else if (*ext == "md" || *ext == "markdown") {
    kind = FileKind::Markdown;
  } else if (*ext == "htm" || *ext == "html") {
    kind = FileKind::Html;
  } else {
    return {};
  }
  extract::SourceFile file;
  file.size = bytes.size();
  // The name stands in for id and path, as the content comes from memory. The kind rests on the
  // extension alone; the bytes are not examined to choose it.
  file.id = std::string(name);
  file.path = std::string(name);
  file.source = extract::SourceKind::Attachment;
  file.kind = kind;
  auto doc = extractor.extract_document(file, bytes);
  if (!doc.ok()) return {};
  return std::move(doc->body);
}

namespace {

// Steps shared by the two readers: open the file (Unicode only), its store, the node's entry and
// the message.
using Opened = std::pair<std::unique_ptr<StoreHandle>, std::unique_ptr<MessageHandle>>;
// The file handle ends with this call, so the store and message must stay usable without it. In
// the returned pair the message is the second member and is therefore destroyed before its store.
morvane::common::Result<std::optional<Opened>, std::string> open_mail(PstOpener& opener, const std::string& path,
                                                                     std::uint32_t node_id) {
  auto file = opener.open(path, PstFormat::Unicode);
  if (!file.ok()) return std::optional<Opened>();
  auto store = (*file)->open_store();
  if (!store.ok()) return pst_error(format("abrir store: {}", store.error()));
  auto entry = (*store)->message_entry(node_id);
  if (!entry.ok()) return pst_error(format("entry id: {}", entry.error()));
  auto message = (*store)->open_message(node_id);
  if (!message.ok()) return pst_error(format("mensaje: {}", message.error()));
  // Checked before any property is read, so damaged bytes never become a subject or body. This
  // covers the message only; attachments have their own check.
  if (!(*message)->intact()) return pst_error(std::string("mensaje: datos dañados"));
  return std::optional<Opened>(Opened{std::move(*store), std::move(*message)});
}

}  // namespace

bool same_pst_file(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one device, so both must match. stat follows symbolic
  // links, so a link and its target compare equal.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

morvane::common::Result<std::optional<PstMail>, std::string> read_pst_mail(PstOpener& opener, const std::string& path,
                                                                           std::uint32_t node_id) {
  auto opened = KEL_TRY(open_mail(opener, path, node_id));
  if (!opened) return std::optional<PstMail>();
  MessageHandle& message = *opened->second;
  PstMail mail = pst_message_to_mail(message, "", node_id);
  for_each_named_attachment(message, [&](std::string name, AttachmentHandle&) {
    // Damaged attachments are listed too, as intact() is not asked here; leaving them out would
    // shift the indexes read_pst_attachment counts by.
    mail.attachments.push_back(PstAttachment{std::move(name), {}, 0});
    return true;
  });
  return std::optional<PstMail>(std::move(mail));
}

morvane::common::Result<std::optional<AttachmentCopy>, std::string> read_pst_attachment(PstOpener& opener,
                                                                                      const std::string& path,
                                                                                      std::uint32_t node_id,
                                                                                      std::uint64_t index) {
  auto opened = KEL_TRY(open_mail(opener, path, node_id));
  if (!opened) return std::optional<AttachmentCopy>();
  std::optional<AttachmentCopy> found;
  std::optional<std::string> failure;
  std::uint64_t counter = 0;
  for_each_named_attachment(*opened->second, [&](std::string name, AttachmentHandle& attachment) {
    // The index is zero-based and counts visited attachments, not table rows: with rows "a",
    // unnamed, "b", index 1 is "b". Past the match the walk stops, so at most one of `found` and
    // `failure` is set.
    if (counter++ != index) return true;
    if (!attachment.intact()) {
      failure = std::string("adjunto: datos dañados");
      return false;
    }
    auto data = attachment.data(kMaxCopiedAttachment);
    if (!data.ok()) {
      failure = format("adjunto: {}", data.error());
    } else if (!data->complete) {
      // Without this check an oversized attachment would come back as an empty copy, since data()
      // leaves `bytes` empty above the limit.
      failure = format("adjunto: {} bytes, demasiado grande para copiarlo", data->size);
    } else {
      found = AttachmentCopy{std::move(name), std::move(data->bytes)};
    }
    return false;
  });
  if (failure) return pst_error(std::move(*failure));
  return found;
}

}  // namespace yelto::mail::pst
