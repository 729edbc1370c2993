// The settings record, read and written whole, and the global hotkey.
#include <algorithm>
#include <optional>
#include <vector>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "yelto-app/src/main/commands/bodies.h"
#include "yelto-app/src/main/platform/hotkey.h"

namespace yelto::commands {

namespace mc = morvane::common;

namespace {
constexpr const char* kLog = "yelto_app::commands::settings";
}  // namespace

CommandOutput get_config(CommandContext& ctx, CommandArgs&) {
  auto engine = ctx.state->engine.lock();
  if (engine.poisoned()) return answer_error(kStateLocked);
  auto config = engine->load_config();
  if (!config.ok()) return answer_error(config.error().display());
  auto text = config->to_json();
  if (!text.ok()) return answer_error(state::AppError::serialization(text.error()).display());
  return CommandOutput::json(std::move(text).value());
}

// Stores the page's record exactly as received; nothing else happens (no hotkey, watch, job or
// event): readers see it the next time they load the settings.
CommandOutput set_config(CommandContext& ctx, CommandArgs& args) {
  state::Config config = args.config(0);
  auto engine = ctx.state->engine.lock();
  if (engine.poisoned()) return answer_error(kStateLocked);
  auto saved = engine->save_config(config);
  if (!saved.ok()) return answer_error(saved.error().display());
  return answer_null();
}

// The new shortcut is registered and its text stored before the old one goes: a text that does not
// parse, a shortcut the desktop refuses, or settings that cannot be stored leave the old shortcut
// working and the stored text as it was (a shortcut this call registered is taken back), so what
// the settings show is what works. An empty text is stored, then every shortcut goes.
CommandOutput set_hotkey(CommandContext& ctx, CommandArgs& args) {
  const std::string hotkey = args.text(0);
  platform::HotkeyService* service = ctx.app.hotkeys;
  const std::string trimmed(state::trim_unicode_whitespace(hotkey));
  std::optional<platform::Accelerator> wanted;
  bool registered_now = false;
  if (!trimmed.empty()) {
    auto accel = service != nullptr ? service->parse(trimmed) : platform::parse_accelerator(trimmed);
    if (!accel.ok()) return answer_error(mc::format("Atajo no válido: {}", accel.error()));
    if (service == nullptr) return answer_error("global shortcuts are not available");
    wanted = std::move(accel).value();
    const std::vector<platform::Accelerator> before = service->registered();
    if (std::find(before.begin(), before.end(), *wanted) == before.end()) {
      auto registered = service->register_shortcut(*wanted);
      if (!registered.ok()) return answer_error(registered.error());
      registered_now = true;
    }
  }
  if (auto unsaved = settings_step(*ctx.state, [&](state::Config& config) { config.ui.hotkey = trimmed; })) {
    if (registered_now) {
      if (auto undone = service->unregister(*wanted); !undone.ok())
        KEL_LOG_WARN(kLog, "the unstored global shortcut {} may still be registered: {}", wanted->text(), undone.error());
    }
    return answer_error(*unsaved);
  }
  if (service != nullptr) {
    for (const platform::Accelerator& old : service->registered()) {
      if (wanted && old == *wanted) continue;
      if (auto gone = service->unregister(old); !gone.ok())
        KEL_LOG_WARN(kLog, "the previous global shortcut {} may still be registered: {}", old.text(), gone.error());
    }
  }
  // The hotkey stored now works (or there is none): whatever kept the start-up's from working is past.
  ctx.state->hotkey_problem.lock()->clear();
  return answer_null();
}

// Why the stored hotkey does not work, as the start-up found it (AppState::hotkey_problem); null
// while it works.
CommandOutput hotkey_status(CommandContext& ctx, CommandArgs&) {
  std::string problem = *ctx.state->hotkey_problem.lock();
  if (problem.empty()) return answer_null();
  return answer_text(problem);
}

}  // namespace yelto::commands
