// The PST mail commands: the list of PST files in the settings (add, remove, counts) and the four
// commands on one mail or attachment of a search hit (its attachment list, the mail view, opening
// or copying an attachment). The PST file is read anew on every call, independently of the worker.
#include <algorithm>
#include <memory>
#include <utility>

#include "morvane-common/bounded_call.h"
#include "yelto-app/src/main/commands/bodies.h"
#include "yelto-app/src/main/commands/mail_view.h"
#include "yelto-app/src/main/commands/pst_ids.h"
#include "yelto-app/src/main/commands/temp_files.h"
#include "yelto-app/src/main/mail/pst/pst_libpff.h"
#include "yelto-app/src/main/platform/paths.h"
#include "yelto-extract/extract.h"
#include "yelto-state/state.h"

namespace yelto::commands {

namespace mc = morvane::common;
namespace pst = mail::pst;

namespace {

// The reader of a mail command's PST file: the services' own (tests), or the PST library with the
// command's bound on its open.
std::unique_ptr<pst::PstOpener> own_opener(const CommandServices& services) {
  if (services.pst != nullptr) return nullptr;
  pst::PstReadLimits limits;
  limits.stall_limit = services.pst_stalls.limit;
  limits.entered = services.pst_stalls.entered;
  return pst::libpff_opener(std::move(limits));
}

// The listed PST file a mail command reads, as the one admission check lets it through
// (platform/file_access.h). Its look-ups run as a bounded call keyed by the listed path that holds
// it (the key its job's look-ups take; "" for a path that none holds): on a share that stopped
// answering the command answers after the bound that the file does not answer, and at once while
// the call stays stuck, instead of holding its thread for good. The key is the listed path's, not
// the text the page sent, so a file written many ways ("/a/./b.pst", "/a//b.pst") still holds one
// thread. The call owns copies of all it uses.
mc::Result<std::string, std::string> admitted_pst(const CommandContext& ctx, const std::string& path) {
  using Admitted = mc::Result<std::string, std::string>;
  platform::AdmissionRoots roots = app::admission_roots(ctx.app, {}, {});
  const std::string key = platform::root_holding(path, roots);
  auto admitted = mc::bounded_call(
      key, ctx.services.pst_stalls,
      [path, roots = std::move(roots), told = ctx.services.admitted]() -> Admitted {
        auto let_in = platform::admit_path(path, roots, platform::Reach::MailStore);
        if (!let_in.ok()) return mc::err(let_in.error().display());
        if (told) told(*let_in);
        return std::move(let_in).value();
      });
  if (!admitted) return mc::err("el fichero no responde: " + path);
  return std::move(*admitted);
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The mail-id steps: the mail, or the command's failure text. Only a configured PST file is opened
// (the one admission check, platform/file_access.h).
mc::Result<pst::PstMail, std::string> read_mail(CommandContext& ctx, std::string_view id) {
  auto parts = KEL_TRY(parse_mail_id(id, kMailTexts));
  const std::string file = KEL_TRY(admitted_pst(ctx, parts.path));
  const std::unique_ptr<pst::PstOpener> own = own_opener(ctx.services);
  auto mail = KEL_TRY(pst::read_pst_mail(own ? *own : *ctx.services.pst, file, parts.node));
  if (!mail) return mc::err(std::string(kMailTexts.not_found));
  return std::move(*mail);
}

// The attachment-id steps, then the copy in the temporary folder: its full path.
mc::Result<std::string, std::string> copy_attachment(CommandContext& ctx, std::string_view id, const IdTexts& texts) {
  auto parts = KEL_TRY(parse_attachment_id(id, texts));
  const std::string file = KEL_TRY(admitted_pst(ctx, parts.path));
  const std::unique_ptr<pst::PstOpener> own = own_opener(ctx.services);
  auto copy = KEL_TRY(pst::read_pst_attachment(own ? *own : *ctx.services.pst, file, parts.node, parts.index));
  if (!copy) return mc::err(std::string(texts.not_found));
  if (copy->bytes.empty()) return mc::err(std::string("el adjunto no tiene datos"));
  const std::string name = temp_file_name(attachment_file_name(copy->name), "adjunto");
  auto written = write_temp_copy(ctx.services.temp_dir, name, copy->bytes);
  if (!written.ok()) return mc::err(io_error_text(written.error()));
  return std::move(written).value();
}

}  // namespace

// --- Settings commands ----------------------------------------------------------------------------

// Lists the file, follows it as a listed file (a watch of its own: written, replaced, deleted or
// back, its job reads it again) and queues its job.
CommandOutput add_pst(CommandContext& ctx, CommandArgs& args) {
  const std::string path = args.text(0);
  const auto unsaved = settings_step(*ctx.state, [&](state::Config& config) {
    if (contains(config.indexing.pst_paths, path)) return;
    config.indexing.pst_paths.push_back(path);
    // What a job said of it while it was listed before (settings stored whole since) is older than
    // its job queued below: the row says nothing of it until that job tells.
    ctx.state->pst_states.lock()->erase(path);
  });
  // Followed only while the settings list it: the change handler takes what they list for PST files.
  if (!unsaved) watch_send(*ctx.state, app::WatchCommand{app::WatchCommand::Kind::Watch, path});
  if (auto failed = job_send(*ctx.state, app::Job{app::Job::IndexPst{path}})) return answer_error(*failed);
  if (unsaved) return answer_error(*unsaved);
  return answer_null();
}

CommandOutput remove_pst(CommandContext& ctx, CommandArgs& args) {
  const std::string path = args.text(0);
  const auto unsaved = settings_step(*ctx.state, [&](state::Config& config) { std::erase(config.indexing.pst_paths, path); });
  // What its jobs said of it goes with it; a job that ends after this keeps nothing (pst_job.h).
  if (!unsaved) ctx.state->pst_states.lock()->erase(path);
  // A file listed under two paths is indexed under the first only: with that path gone, the removal
  // job has the other path's job index it. That job, not this command, looks at the files: the
  // command runs on the window's thread, which a share that stopped answering would hold.
  const auto failed = job_send(*ctx.state, app::Job{app::Job::RemovePst{path}});
  // No longer followed once the settings no longer list it, whether or not its removal was queued.
  if (!unsaved) watch_send(*ctx.state, app::WatchCommand{app::WatchCommand::Kind::Unwatch, path});
  if (failed) return answer_error(*failed);
  if (unsaved) return answer_error(*unsaved);
  if (auto problem = unfinished_removal(*ctx.state)) return answer_error(*problem);
  return answer_null();
}

mc::Result<std::vector<app::FolderInfo>, state::AppError> collect_pst_infos(
    app::Engine& engine, const std::vector<std::string>& paths, const std::map<std::string, app::PstState>& states) {
  std::vector<app::FolderInfo> infos;
  infos.reserve(paths.size());
  for (const std::string& path : paths) {
    // The prefix also begins the keys of a file whose path goes on after a "#": only this file's
    // own keys count.
    // Counts that cannot be read are a failure of the list: a row of 0 mails would read as a file
    // whose mail left the index.
    const auto rows = KEL_TRY(engine.store().mtimes_with_prefix(state::pst_documents_prefix(path)));
    app::FolderInfo::MailCounts counts;
    for (const auto& [key, value] : rows) {
      if (!state::is_pst_document_key(key, path)) continue;
      ++(state::parse_pst_attachment_key(key) ? counts.attachments : counts.mails);
    }
    app::FolderInfo info{path, counts.mails + counts.attachments, true};
    info.mail = counts;
    if (const auto told = states.find(path); told != states.end()) info.pst_state = told->second;
    // One file listed under two paths is indexed under the first only: the other path's row names
    // it, so that its 0 mails do not read as a file without mail, before any job of this run too.
    // A path no longer listed holds nothing, and one that holds mail of its own is no such path.
    if (counts.mails + counts.attachments == 0) {
      const auto own_row = KEL_TRY(engine.store().get_mtime(state::pst_file_row_key(path)));
      if (const auto first = own_row ? state::parse_pst_same_file_row_value(*own_row) : std::nullopt;
          first && *first != path && contains(paths, std::string(*first))) {
        info.same_as = std::string(*first);
      }
    }
    infos.push_back(std::move(info));
  }
  return infos;
}

CommandOutput pst_infos(CommandContext& ctx, CommandArgs&) {
  auto engine = ctx.state->engine.lock();
  if (engine.poisoned()) return answer_error(kStateLocked);
  auto config = engine->load_config();
  if (!config.ok()) return answer_error(config.error().display());
  // What the last job of each file said of it, read within the hold in which the jobs keep it, so
  // that it goes with the counts it left.
  const std::map<std::string, app::PstState> states = *ctx.state->pst_states.lock();
  const auto infos = collect_pst_infos(*engine, config->indexing.pst_paths, states);
  if (!infos.ok()) return answer_error(infos.error().display());
  return answer_json(*infos);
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
  // The subject's 80 characters can take 320 bytes: the name is cut to what a folder entry holds.
  const std::string name = platform::fit_file_name(temp_file_name(base, "correo") + ".html");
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
