// The PST mail commands: the list of PST files in the settings (add, remove, counts) and the four
// commands on one mail or attachment of a search hit (its attachment list, the mail view, opening
// or copying an attachment). The PST file is read anew on every call, independently of the worker.
#include "yelto-app/src/main/commands/pst_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "morvane-common/fmt.h"
#include "yelto-app/src/main/commands/bodies.h"
#include "yelto-app/src/main/mail/outlook/scripts.h"
#include "yelto-app/src/main/mail/pst/pst_libpff.h"
#include "yelto-app/src/main/platform/paths.h"
#include "yelto-extract/extract.h"
#include "yelto-state/state.h"

namespace yelto::commands {

namespace mc = morvane::common;
namespace pst = mail::pst;
using mc::format;

// --- Helpers --------------------------------------------------------------------------------------

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

bool is_reserved_name_char(char c) {
  return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
}

std::string replace_reserved(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (is_reserved_name_char(c)) c = '_';
  }
  return out;
}

}  // namespace

std::string mail_view_file_name(std::string_view subject) {
  return replace_reserved(state::first_chars(subject, 80));
}

std::string attachment_file_name(std::string_view name) { return replace_reserved(name); }

std::string temp_file_name(std::string_view sanitised, std::string_view fallback) {
  // A name of blanks, dots and control characters alone names nothing.
  bool named = false;
  for (std::size_t pos = 0; pos < sanitised.size() && !named;) {
    const state::Utf8Char c = state::utf8_char_at(sanitised, pos);
    named = !(c.valid && (c.cp < 0x20 || c.cp == 0x7F || c.cp == '.' || state::is_unicode_whitespace(c.cp)));
    pos += c.len;
  }
  if (!named) return std::string(fallback);
  return outlook::safe_attachment_name(sanitised);
}

std::string mail_view_html(const pst::PstMail& mail) {
  const std::string subject = html_escape(mail.subject);
  std::string attachments;
  if (mail.attachments.empty()) {
    attachments = "&mdash;";
  } else {
    for (std::size_t i = 0; i < mail.attachments.size(); ++i) {
      if (i > 0) attachments += ", ";
      attachments += html_escape(mail.attachments[i].name);
    }
  }
  std::string h;
  h += "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>";
  h += subject;
  h += "</title><style>"
       "body{font-family:'Segoe UI',system-ui,sans-serif;max-width:820px;margin:32px auto;padding:0 18px;"
       "color:#1d1d1f;line-height:1.65;}"
       ".h{background:#f5f5f7;border:.5px solid #e3e3e6;border-radius:12px;padding:16px 20px;margin-bottom:20px;}"
       ".h .r{margin:4px 0;font-size:14px;}"
       ".h .l{color:#86868b;display:inline-block;width:78px;}"
       ".subj{font-size:20px;font-weight:650;margin:0 0 12px;}"
       ".body{white-space:pre-wrap;word-wrap:break-word;font-size:14.5px;}"
       "</style></head><body><div class=\"h\"><div class=\"subj\">";
  h += subject;
  h += "</div><div class=\"r\"><span class=\"l\">De</span> ";
  h += html_escape(mail.from);
  h += "</div><div class=\"r\"><span class=\"l\">Para</span> ";
  h += html_escape(mail.to);
  h += "</div><div class=\"r\"><span class=\"l\">Fecha</span> <span id=\"d\"></span></div>"
       "<div class=\"r\"><span class=\"l\">Adjuntos</span> ";
  h += attachments;
  h += "</div></div><div class=\"body\">";
  h += html_escape(mail.body);
  h += "</div><script>var ms=";
  h += std::to_string(mail.received_ms);
  h += ";document.getElementById(\"d\").textContent=ms>0?new Date(ms).toLocaleString():\"\xe2\x80\x94\";"
       "</script></body></html>";
  return h;
}

std::optional<std::uint64_t> parse_id_number(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

constexpr std::string_view kPstPrefix = "pst:";

// "{path}#{node}" -> path and node.
mc::Result<MailId, std::string> split_owner(std::string_view owner, const IdTexts& texts) {
  const std::size_t hash = owner.rfind('#');
  if (hash == std::string_view::npos) return mc::err(std::string(texts.no_node));
  auto node = parse_id_number(owner.substr(hash + 1), UINT32_MAX);
  if (!node) return mc::err(std::string(texts.bad_node));
  return MailId{std::string(owner.substr(0, hash)), static_cast<std::uint32_t>(*node)};
}

}  // namespace

mc::Result<MailId, std::string> parse_mail_id(std::string_view id, const IdTexts& texts) {
  if (id.substr(0, kPstPrefix.size()) != kPstPrefix) return mc::err(std::string(texts.wrong_prefix));
  return split_owner(id.substr(kPstPrefix.size()), texts);
}

mc::Result<AttachmentId, std::string> parse_attachment_id(std::string_view id, const IdTexts& texts) {
  if (id.substr(0, kPstPrefix.size()) != kPstPrefix) return mc::err(std::string(texts.wrong_prefix));
  const auto parts = state::split_attachment_id(id.substr(kPstPrefix.size()));
  if (!parts) return mc::err(std::string(texts.no_att));
  auto owner = KEL_TRY(split_owner(parts->first, texts));
  auto index = parse_id_number(parts->second, UINT64_MAX);
  if (!index) return mc::err(std::string(texts.bad_index));
  return AttachmentId{std::move(owner.path), owner.node, *index};
}

namespace {

// The content of a regular file (not a link) equals `bytes`.
bool same_content(int dir, const std::string& name, std::string_view bytes) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size();
  std::string buf(1 << 16, '\0');
  std::size_t done = 0;
  while (same && done < bytes.size()) {
    const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), bytes.size() - done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      same = false;
      break;
    }
    same = bytes.compare(done, static_cast<std::size_t>(n), buf.data(), static_cast<std::size_t>(n)) == 0;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return same;
}

// "name (k).ext" (the number before the last dot, when the name has one after its first char).
std::string numbered(const std::string& name, int k) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return format("{} ({})", name, k);
  return format("{} ({}){}", name.substr(0, dot), k, name.substr(dot));
}

}  // namespace

namespace {

// Writes every byte of `bytes` to `fd`; false (errno set) when a write fails.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The private temporary folder, created when missing and held open for the *at calls.
struct TempDir {
  int fd = -1;
  TempDir() = default;
  explicit TempDir(int f) : fd(f) {}
  TempDir(TempDir&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (fd >= 0) ::close(fd);
  }
};

mc::Result<TempDir, mc::IoErrorPtr> open_temp_dir(const std::string& dir) {
  if (dir.empty()) return mc::err(mc::make_io_error(mc::IoErrorKind::NotFound, "no private temporary folder"));
  KEL_TRY_STATUS(platform::create_dir_all(dir));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return mc::err(mc::last_os_error());
  return TempDir(fd);
}

}  // namespace

mc::Result<std::string, mc::IoErrorPtr> write_temp_copy(const std::string& dir, const std::string& name,
                                                       std::string_view bytes) {
  const TempDir temp = KEL_TRY(open_temp_dir(dir));
  const int dfd = temp.fd;
  for (int k = 1; k <= 1000; ++k) {
    const std::string candidate = k == 1 ? name : numbered(name, k);
    const int fd = ::openat(dfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) {
        if (same_content(dfd, candidate, bytes)) return dir + "/" + candidate;
        continue;
      }
      return mc::err(mc::last_os_error());
    }
    if (!write_all(fd, bytes)) {
      auto error = mc::last_os_error();
      ::close(fd);
      ::unlinkat(dfd, candidate.c_str(), 0);
      return mc::err(std::move(error));
    }
    if (::close(fd) != 0) {
      auto error = mc::last_os_error();
      ::unlinkat(dfd, candidate.c_str(), 0);
      return mc::err(std::move(error));
    }
    return dir + "/" + candidate;
  }
  return mc::err(mc::make_io_error(mc::IoErrorKind::AlreadyExists, format("{}: every numbered name is taken", name)));
}

mc::Result<std::string, mc::IoErrorPtr> replace_temp_file(const std::string& dir, const std::string& name,
                                                         std::string_view bytes) {
  const TempDir temp = KEL_TRY(open_temp_dir(dir));
  const int dfd = temp.fd;
  // Written in full under a fresh name of its own, then renamed over `name`: whatever entry held
  // the name (a link included) is replaced, never written through.
  std::string tmp = dir + "/.yelto-view-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return mc::err(mc::last_os_error());
  auto fail = [&](bool open) {
    auto error = mc::last_os_error();
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return mc::err(std::move(error));
  };
  if (!write_all(fd, bytes)) return fail(true);
  if (::fchmod(fd, 0600) != 0) return fail(true);
  if (::close(fd) != 0) return fail(false);
  const std::string tmp_name = tmp.substr(dir.size() + 1);
  if (::renameat(dfd, tmp_name.c_str(), dfd, name.c_str()) != 0) return fail(false);
  return dir + "/" + name;
}

namespace {

pst::PstOpener& opener_of(const CommandServices& services) {
  if (services.pst != nullptr) return *services.pst;
  static const std::unique_ptr<pst::PstOpener> real = pst::libpff_opener();
  return *real;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The mail-id steps: the mail, or the command's failure text.
mc::Result<pst::PstMail, std::string> read_mail(CommandContext& ctx, std::string_view id) {
  auto parts = KEL_TRY(parse_mail_id(id, kMailTexts));
  auto mail = KEL_TRY(pst::read_pst_mail(opener_of(ctx.services), parts.path, parts.node));
  if (!mail) return mc::err(std::string(kMailTexts.not_found));
  return std::move(*mail);
}

// The attachment-id steps, then the copy in the temporary folder: its full path.
mc::Result<std::string, std::string> copy_attachment(CommandContext& ctx, std::string_view id, const IdTexts& texts) {
  auto parts = KEL_TRY(parse_attachment_id(id, texts));
  auto copy = KEL_TRY(pst::read_pst_attachment(opener_of(ctx.services), parts.path, parts.node, parts.index));
  if (!copy) return mc::err(std::string(texts.not_found));
  if (copy->bytes.empty()) return mc::err(std::string("el adjunto no tiene datos"));
  const std::string name = temp_file_name(attachment_file_name(copy->name), "adjunto");
  auto written = write_temp_copy(ctx.services.temp_dir, name, copy->bytes);
  if (!written.ok()) return mc::err(io_error_text(written.error()));
  return std::move(written).value();
}

}  // namespace

// --- Settings commands ----------------------------------------------------------------------------

CommandOutput add_pst(CommandContext& ctx, CommandArgs& args) {
  const std::string path = args.text(0);
  tolerant_settings_step(*ctx.state, [&](state::Config& config) {
    if (!contains(config.indexing.pst_paths, path)) config.indexing.pst_paths.push_back(path);
  });
  if (auto failed = job_send(*ctx.state, app::Job{app::Job::IndexPst{path}})) return answer_error(*failed);
  return answer_null();
}

CommandOutput remove_pst(CommandContext& ctx, CommandArgs& args) {
  const std::string path = args.text(0);
  tolerant_settings_step(*ctx.state, [&](state::Config& config) { std::erase(config.indexing.pst_paths, path); });
  if (auto failed = job_send(*ctx.state, app::Job{app::Job::RemovePst{path}})) return answer_error(*failed);
  return answer_null();
}

std::vector<app::FolderInfo> collect_pst_infos(app::Engine& engine, const std::vector<std::string>& paths) {
  std::vector<app::FolderInfo> infos;
  infos.reserve(paths.size());
  for (const std::string& path : paths) {
    auto count = engine.count_keys_with_prefix(state::pst_documents_prefix(path));
    infos.push_back(app::FolderInfo{path, count.ok() ? *count : 0, true});
  }
  return infos;
}

CommandOutput pst_infos(CommandContext& ctx, CommandArgs&) {
  auto engine = ctx.state->engine.lock();
  if (engine.poisoned()) return answer_error(kStateLocked);
  auto config = engine->load_config();
  if (!config.ok()) return answer_error(config.error().display());
  const auto infos = collect_pst_infos(*engine, config->indexing.pst_paths);
  return answer_json(infos);
}

// --- Document commands ----------------------------------------------------------------------------

CommandOutput mail_attachments(CommandContext& ctx, CommandArgs& args) {
  auto mail = read_mail(ctx, args.text(0));
  if (!mail.ok()) return answer_error(mail.error());
  std::vector<app::MailAttachment> list;
  for (std::size_t i = 0; i < mail->attachments.size(); ++i) {
    list.push_back(app::MailAttachment{i, mail->attachments[i].name});
  }
  return answer_json(list);
}

CommandOutput open_mail(CommandContext& ctx, CommandArgs& args) {
  auto mail = read_mail(ctx, args.text(0));
  if (!mail.ok()) return answer_error(mail.error());
  const std::string base = mail_view_file_name(mail->subject);
  const std::string name = temp_file_name(base, "correo") + ".html";
  auto written = replace_temp_file(ctx.services.temp_dir, name, mail_view_html(*mail));
  if (!written.ok()) return answer_error(io_error_text(written.error()));
  auto opened = open_with_default_app(ctx.services, *written);
  if (!opened.ok()) return answer_error(opened.error());
  return answer_null();
}

CommandOutput open_attachment(CommandContext& ctx, CommandArgs& args) {
  auto path = copy_attachment(ctx, args.text(0), kOpenAttachmentTexts);
  if (!path.ok()) return answer_error(path.error());
  auto opened = open_with_default_app(ctx.services, *path);
  if (!opened.ok()) return answer_error(opened.error());
  return answer_null();
}

CommandOutput attachment_temp_path(CommandContext& ctx, CommandArgs& args) {
  auto path = copy_attachment(ctx, args.text(0), kAttachmentPathTexts);
  if (!path.ok()) return answer_error(path.error());
  return answer_text(extract::utf8_lossy(*path));
}

}  // namespace yelto::commands
