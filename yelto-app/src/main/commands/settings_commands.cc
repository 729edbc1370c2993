// The settings record, read and written whole, and the global hotkey.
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

// Unregisters every shortcut (whatever the outcome), trims the text, parses and registers it unless
// it is empty, and only then stores it. A failed parse or registration leaves the program without a
// hotkey and the stored text unchanged; a failure after the registration leaves the new shortcut
// registered but not stored.
CommandOutput set_hotkey(CommandContext& ctx, CommandArgs& args) {
  const std::string hotkey = args.text(0);
  platform::HotkeyService* service = ctx.app.hotkeys;
  if (service != nullptr) {
    if (auto cleared = service->unregister_all(); !cleared.ok())
      KEL_LOG_WARN(kLog, "the previous global shortcut may still be registered: {}", cleared.error());
  }
  const std::string trimmed(state::trim_unicode_whitespace(hotkey));
  if (!trimmed.empty()) {
    auto accel = service != nullptr ? service->parse(trimmed) : platform::parse_accelerator(trimmed);
    if (!accel.ok()) return answer_error(mc::format("Atajo no válido: {}", accel.error()));
    if (service == nullptr) return answer_error("global shortcuts are not available");
    auto registered = service->register_shortcut(*accel);
    if (!registered.ok()) return answer_error(registered.error());
  }
  auto engine = ctx.state->engine.lock();
  if (engine.poisoned()) return answer_error(kStateLocked);
  auto config = engine->load_config();
  if (!config.ok()) return answer_error(config.error().display());
  config->ui.hotkey = trimmed;
  auto saved = engine->save_config(*config);
  if (!saved.ok()) return answer_error(saved.error().display());
  return answer_null();
}

}  // namespace yelto::commands
