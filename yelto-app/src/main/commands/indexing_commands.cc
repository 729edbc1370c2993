// Steering the background worker: queueing a full pass or a rebuild, pausing and cancelling the
// running job through the shared flags, and telling what it last announced. None of them waits for
// the worker.
#include <atomic>

#include "yelto-app/src/main/commands/bodies.h"

namespace yelto::commands {

CommandOutput reindex(CommandContext& ctx, CommandArgs&) {
  if (auto failed = job_send(*ctx.state, app::Job{app::Job::Reindex{}})) return answer_error(*failed);
  return answer_null();
}

CommandOutput rebuild(CommandContext& ctx, CommandArgs&) {
  if (auto failed = job_send(*ctx.state, app::Job{app::Job::Rebuild{}})) return answer_error(*failed);
  return answer_null();
}

// The flag keeps its value until a command changes it; no job clears it.
CommandOutput pause_index(CommandContext& ctx, CommandArgs& args) {
  ctx.state->paused->store(args.boolean(0), std::memory_order_seq_cst);
  return answer_null();
}

// Cancel first, then release a pause, so a paused job leaves its wait and sees the request at its
// next check.
CommandOutput cancel_index(CommandContext& ctx, CommandArgs&) {
  ctx.state->cancel->store(true, std::memory_order_seq_cst);
  ctx.state->paused->store(false, std::memory_order_seq_cst);
  return answer_null();
}

// What the jobs last announced: {"state": the last "index:state" payload ({"running":false,
// "paused":false} before any job), "progress": the running job's last "index:progress" payload, or
// null, "unread": for each listed folder whose last pass could not read it whole, what its
// "folder:state" said}. The page asks when it starts listening: what was sent before is gone.
CommandOutput index_status(CommandContext& ctx, CommandArgs&) {
  app::IndexActivity now;
  {
    auto activity = ctx.state->activity.lock();
    now = *activity;
  }
  std::vector<app::FolderUnread> unread;
  for (auto& [folder, parts] : *ctx.state->unread_folders.lock()) unread.push_back(app::FolderUnread{folder, parts});
  auto unread_json = app::to_json(unread);
  std::string out = "{\"state\":";
  out += now.state_json.empty() ? R"({"running":false,"paused":false})" : now.state_json;
  out += ",\"progress\":";
  out += now.progress_json.empty() ? "null" : now.progress_json;
  // A text that is not UTF-8 has no JSON form: then the page is told of no folder.
  out += ",\"unread\":";
  out += unread_json.ok() ? *unread_json : "[]";
  out += '}';
  return app::CommandOutput::json(std::move(out));
}

}  // namespace yelto::commands
