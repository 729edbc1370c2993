// Statistics and the data folder's path. (The search, preview and per-source count commands join
// this file with the engine's search.)
#include "yelto-extract/extract.h"
#include "yelto-app/src/main/commands/bodies.h"
#include "yelto-app/src/main/platform/paths.h"

namespace yelto::commands {

// The documents the current reader sees; 0 when the engine lock is poisoned (no error answer).
CommandOutput num_docs(CommandContext& ctx, CommandArgs&) {
  auto engine = ctx.state->engine.lock();
  if (engine.poisoned()) return answer_unsigned(0);
  return answer_unsigned(engine->num_docs());
}

// The data folder (which holds the index folder and the state file), neither created nor tested;
// bytes that are not UTF-8 come out as U+FFFD.
CommandOutput index_path(CommandContext& ctx, CommandArgs&) {
  return answer_text(extract::utf8_lossy(platform::data_dir(*ctx.services.env)));
}

}  // namespace yelto::commands
