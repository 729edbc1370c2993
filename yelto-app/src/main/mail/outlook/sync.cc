#include "yelto-app/src/main/mail/outlook/sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <variant>

#include "morvane-common/fmt.h"
#include "morvane-common/utf8.h"
#include "yelto-app/src/main/mail/outlook/powershell.h"
#include "yelto-app/src/main/mail/outlook/scripts.h"
#include "yelto-app/src/main/platform/file_access.h"
#include "yelto-state/state.h"

namespace yelto::outlook {

namespace mc = morvane::common;

namespace {

std::optional<std::string> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<std::int64_t> positive(std::int64_t ms) {
  if (ms > 0) return ms;
  return std::nullopt;
}

// The text after the name's last dot, ASCII lower-cased; none without a dot, when the only dot is
// the first character, or when nothing follows the dot.
std::optional<std::string> name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// A path the script printed for a saved copy names a file of ours only when it lies directly inside
// the run's attachment folder.
bool is_saved_copy(std::string_view attachment_dir, std::string_view path) {
  if (attachment_dir.empty() || path.size() <= attachment_dir.size() + 1 || !path.starts_with(attachment_dir) ||
      path[attachment_dir.size()] != '/')
    return false;
  const std::string_view name = path.substr(attachment_dir.size() + 1);
  return name.find('/') == std::string_view::npos && name != "." && name != ".." &&
         name.find('\0') == std::string_view::npos;
}

std::string attachment_text(const SyncIo& io, const std::string& attachment_dir, const std::string& path) {
  if (io.extractor == nullptr || !is_saved_copy(attachment_dir, path)) return {};
  const auto kind = attachment_text_kind(path);
  if (!kind) return {};
  platform::AdmissionRoots roots;
  roots.temp_dir = attachment_dir;
  auto resolved = platform::admit_path(path, roots, platform::Reach::Read);
  if (!resolved.ok()) return {};
  auto file = platform::ResolvedFile::open(*resolved);
  if (!file.ok() || file->size() > kMaxAttachmentBytes) return {};
  auto bytes = file->read_up_to(kMaxAttachmentBytes + 1);
  if (!bytes.ok() || bytes->size() > kMaxAttachmentBytes) return {};
  extract::SourceFile source;
  source.size = bytes->size();
  source.id = path;
  source.path = path;
  source.source = extract::SourceKind::Attachment;
  source.kind = *kind;
  auto doc = io.extractor->extract_document(source, *bytes);
  if (!doc.ok()) return {};
  return std::move(doc->body);
}

// Whether a line that is no record holds a NUL or bytes that are not UTF-8: the script's output in
// another encoding (UTF-16 above all), where a mail line no longer begins with "{".
bool is_garbled(std::string_view raw_line) {
  return raw_line.find('\0') != std::string_view::npos || !morvane::common::utf8::is_valid(raw_line);
}

void delete_saved_copy(const std::string& attachment_dir, const std::string& path) {
  if (!is_saved_copy(attachment_dir, path)) return;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::unlink(path.c_str());
}

}  // namespace

std::string sender_text(const OutMail& mail) {
  if (mail.sender_email.empty()) return mail.sender;
  if (mail.sender.empty()) return mail.sender_email;
  return mc::format("{} <{}>", mail.sender, mail.sender_email);
}

extract::IndexDocument mail_document(const OutMail& mail) {
  extract::IndexDocument d;
  d.id = state::outlook_mail_key(mail.id);
  d.uri = d.id;
  d.title = state::trim_unicode_whitespace(mail.subject).empty() ? std::string("(sin asunto)") : mail.subject;
  const std::string sender = sender_text(mail);
  d.body = mc::format("{}\nDe: {}\nPara: {}\nCarpeta: {}\n{}", mail.subject, sender, mail.to, mail.folder, mail.body);
  d.from = non_empty(sender);
  d.to = non_empty(mail.to);
  d.folder = non_empty(mail.folder);
  d.modified_ms = positive(mail.received_ms);
  d.has_att = !mail.attachments.empty();
  d.source = extract::SourceKind::Mail;
  return d;
}

extract::IndexDocument attachment_document(const OutMail& mail, std::size_t index, std::string_view text) {
  const OutAtt& att = mail.attachments.at(index);
  extract::IndexDocument d;
  d.id = state::outlook_attachment_key(mail.id, index);
  d.uri = d.id;
  d.title = att.name;
  d.body = mc::format("{}\nAdjunto de: {} \xe2\x80\x94 {}\nCarpeta: {}\n{}", att.name, mail.subject, mail.sender,
                      mail.folder, text);
  d.from = non_empty(mail.sender);
  d.to = non_empty(mail.subject);
  d.folder = non_empty(mail.folder);
  d.modified_ms = positive(mail.received_ms);
  d.ext = name_extension(att.name);
  d.has_att = false;
  d.source = extract::SourceKind::Attachment;
  return d;
}

std::optional<extract::FileKind> attachment_text_kind(std::string_view path) {
  using K = extract::FileKind;
  const std::size_t sep = state::last_path_separator(path);
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const auto ext = name_extension(name);
  if (!ext) return std::nullopt;
  static constexpr std::pair<std::string_view, K> kKinds[] = {
      {"txt", K::Txt},   {"csv", K::Csv},       {"docx", K::Docx},         {"pptx", K::Pptx},
      {"xlsx", K::Xlsx}, {"xlsm", K::Xlsx},     {"xls", K::Xls},           {"pdf", K::Pdf},
      {"md", K::Markdown}, {"markdown", K::Markdown}, {"html", K::Html}, {"htm", K::Html}};
  for (const auto& [e, k] : kKinds)
    if (*ext == e) return k;
  return std::nullopt;
}

std::int64_t run_cursor(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (ms <= kCursorOverlapMs) return 0;
  return ms - kCursorOverlapMs;
}

std::int64_t lower_bound(std::int64_t stored_cursor, std::chrono::system_clock::time_point now) {
  const std::int64_t cursor = std::min(stored_cursor, run_cursor(now));
  if (cursor <= kLookbackMs) return 0;
  return cursor - kLookbackMs;
}

std::int64_t received_time(std::int64_t received_ms) {
  return received_ms >= kNoReceivedTimeFromMs ? 0 : received_ms;
}

std::optional<std::string> incomplete_run_text(const SyncResult& result) {
  if (!result.read.ok() || result.stopped) return std::nullopt;
  std::vector<std::string> reasons;
  if (result.timed_out) {
    reasons.push_back(mc::format("la sincronizaci\xc3\xb3n se detuvo: {}", kNoResponse));
  } else if (result.failure) {
    reasons.push_back(result.failure->empty() ? std::string("la sincronizaci\xc3\xb3n no termin\xc3\xb3")
                                              : mc::format("la sincronizaci\xc3\xb3n no termin\xc3\xb3: {}",
                                                           *result.failure));
  }
  if (result.rejected > 0) {
    reasons.push_back(mc::format("{} l\xc3\xadneas de la salida de Outlook no se pudieron leer", result.rejected));
  }
  if (result.unread_folders > 0) {
    reasons.push_back(mc::format("{} carpetas no se pudieron leer enteras", result.unread_folders));
  }
  if (result.unwritten) reasons.push_back("no todo se pudo guardar en el \xc3\xadndice");
  if (reasons.empty()) return std::nullopt;
  std::string text = mc::format("se sincronizaron {} correos, pero ", *result.read);
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) text += "; ";
    text += reasons[i];
  }
  text += "; se leer\xc3\xa1n de nuevo en la pr\xc3\xb3xima sincronizaci\xc3\xb3n";
  return text;
}

namespace {

// Unicode simple lower case, as the script compares folder paths.
std::string folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const state::Utf8Char c = state::utf8_char_at(text, pos);
    if (c.valid) {
      mc::utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c.cp))));
    } else {
      out.append(text.substr(pos, c.len));
    }
    pos += c.len;
  }
  return out;
}

}  // namespace

bool concerns_chosen_folders(std::string_view unread_path, const std::vector<std::string>& chosen) {
  if (chosen.empty()) return true;
  // A store the script could not name (an offline shared mailbox whose every property fails) may
  // only hold a chosen folder that went unread with it, and each such folder is reported by its own
  // path: counting "" as well held back every removal for as long as that store stayed unreadable.
  if (unread_path.empty()) return false;
  const std::string unread = folded(unread_path);
  for (const std::string& folder : chosen) {
    const std::string f = folded(folder);
    if (f == unread || (f.size() > unread.size() && f.starts_with(unread) && f[unread.size()] == '/')) return true;
  }
  return false;
}

bool covers_mailbox(const SyncResult& result, const SyncInput& input) {
  return result.complete && result.unread_folders == 0 && (input.since <= 0 || !input.known_file.empty());
}

std::vector<std::string> stale_outlook_keys(const std::vector<std::string>& indexed, const MailboxSeen& seen) {
  std::vector<std::string> stale;
  for (const std::string& key : indexed) {
    if (seen.written_keys.contains(key)) continue;
    std::string_view id;
    if (auto mail = state::parse_outlook_mail_key(key)) {
      id = *mail;
    } else if (auto att = state::parse_outlook_attachment_key(key)) {
      id = att->entry_id;
    } else {
      continue;
    }
    // A mail it was told of keeps every key it has; a mail it wrote keeps the keys it wrote.
    if (seen.seen_ids.contains(std::string(id))) continue;
    stale.push_back(key);
  }
  return stale;
}

std::string folders_file_text(const std::vector<std::string>& folders) {
  std::string out;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += folders[i];
  }
  return out;
}

std::vector<std::string> chosen_folder_paths(const std::vector<std::string>& configured) {
  std::vector<std::string> chosen;
  for (const std::string& folder : configured) {
    // The script trims each line of its list as .NET's String.Trim does: the same white space.
    const std::string_view path = state::trim_unicode_whitespace(folder);
    if (!path.empty()) chosen.emplace_back(path);
  }
  return chosen;
}

SyncResult sync_outlook_mail(const SyncIo& io, const SyncInput& input, MailSink& sink, std::uint64_t& mail_counter,
                             std::vector<std::pair<std::string, std::string>>& pending_rows) {
  SyncResult result;
  auto script = write_temp_script(io.temp_dir, kSyncScriptName, sync_script());
  if (!script.ok()) {
    result.read = mc::err(script.error());
    return result;
  }
  if (io.processes == nullptr) {
    result.read = mc::err(powershell_start_failure(kNoLauncher));
    return result;
  }
  const std::string since = std::to_string(input.since);
  const std::string progress_every = std::to_string(input.progress_every.count());
  auto run = PowerShellRun::start(
      *io.processes, powershell_argv(*script, {"-Since", since, "-AttDir", input.attachment_dir, "-FoldersFile",
                                               input.folders_file, "-KnownFile", input.known_file, "-ProgressEvery",
                                               progress_every}));
  if (!run.ok()) {
    result.read = mc::err(powershell_start_failure(run.error()->display()));
    return result;
  }
  auto out = (*run)->take_stdout();
  if (!out) {
    result.read = mc::err(std::string("sin stdout"));
    return result;
  }

  if (io.idle_limit) (*run)->set_idle_deadline(*io.idle_limit);
  if (io.stop_requested) (*run)->end_when(io.stop_requested);
  bool all_written = true;
  std::uint64_t read = 0;
  LineReader lines(*out);
  for (;;) {
    // Only the time spent waiting for a line is the script's silence.
    if (io.idle_limit) (*run)->awaiting_output();
    const auto raw = lines.next();
    if (!raw) break;
    if (io.idle_limit) (*run)->note_output();
    // Bytes that are not UTF-8 are output whose encoding went wrong: read lossily, a mail line
    // would be indexed with replacement characters in place of its letters.
    if (!mc::utf8::is_valid(*raw)) {
      ++result.rejected;
      continue;
    }
    auto text = record_candidate(*raw);
    if (!text) {
      // Plain text (a warning) is no record; a line that holds bytes no text has is output gone
      // wrong (another encoding), and may have been mail.
      if (is_garbled(*raw)) ++result.rejected;
      continue;
    }
    auto line = parse_out_sync_line(*text);
    if (!line.ok()) {
      ++result.rejected;
      continue;
    }
    if (auto* note = std::get_if<OutSyncNote>(&*line)) {
      if (note->kind == OutSyncNote::Kind::Seen) {
        result.seen.seen_ids.insert(std::move(note->text));
      } else if (note->kind == OutSyncNote::Kind::UnreadFolder &&
                 concerns_chosen_folders(note->text, input.chosen_folders)) {
        ++result.unread_folders;
      }
      continue;
    }
    OutMail& mail = std::get<OutMail>(*line);
    // Keys are made of entry ids, which are hexadecimal: any other id could name another mail's
    // attachment document ("X#att:0") and replace it.
    if (const auto id = checked_entry_id(mail.id); !id || *id != mail.id) {
      ++result.rejected;
      continue;
    }
    if (io.on_mail) io.on_mail(mail);
    mail.received_ms = received_time(mail.received_ms);
    auto doc = mail_document(mail);
    all_written &= sink.upsert(doc);
    result.seen.written_keys.insert(doc.id);
    pending_rows.emplace_back(std::move(doc.id), "1");
    for (std::size_t i = 0; i < mail.attachments.size(); ++i) {
      const std::string& saved = mail.attachments[i].path;
      const std::string body = saved.empty() ? std::string() : attachment_text(io, input.attachment_dir, saved);
      auto att = attachment_document(mail, i, body);
      all_written &= sink.upsert(att);
      result.seen.written_keys.insert(att.id);
      pending_rows.emplace_back(std::move(att.id), "1");
      if (!saved.empty()) delete_saved_copy(input.attachment_dir, saved);
    }
    ++mail_counter;
    ++read;
    if (mail_counter % kCheckpointMails == 0) {
      all_written &= sink.commit(pending_rows);
      if (io.on_checkpoint) io.on_checkpoint(mail_counter);
    }
  }
  result.rejected += lines.overlong();
  const platform::ExitStatus status = (*run)->wait();
  result.timed_out = (*run)->timed_out();
  result.stopped = (*run)->ended_on_request();
  // A script ended for silence or at the quit said nothing useful on its error output.
  const std::string err = result.timed_out || result.stopped ? std::string() : (*run)->error_text();
  const std::string_view trimmed = state::trim_unicode_whitespace(err);
  if (!status.success() && read == 0) {
    result.read = mc::err(std::string(trimmed.empty() ? kNoResponse : trimmed));
    return result;
  }
  result.read = read;
  if (!status.success() && !result.timed_out && !result.stopped) result.failure = std::string(trimmed);
  result.unwritten = !all_written;
  result.complete =
      status.success() && !result.timed_out && !result.stopped && all_written && result.rejected == 0;
  return result;
}

}  // namespace yelto::outlook
