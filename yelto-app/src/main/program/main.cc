// The program's entry and the one place that wires the layers together: the shell with the real
// platform, the command handler, the worker's job bodies (folders, PST files, Outlook) and the
// application engine. Nothing below this folder includes it, so the layers read top-down.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "morvane-common/fatal.h"
#include "yelto-app/src/main/commands/dispatcher.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/src/main/mail/outlook/sync_job.h"
#include "yelto-app/src/main/mail/pst/pst_job.h"
#include "yelto-app/src/main/platform/env.h"
#include "yelto-app/src/main/platform/paths.h"
#include "yelto-app/src/main/platform/temp_folder.h"
#include "yelto-app/src/main/shell/desktop_shell.h"
#include "yelto-app/src/main/shell/startup.h"
#include "yelto-app/src/main/shell/state_engine.h"
#include "yelto-extract/extract.h"

namespace {

int program(int argc, char** argv) {
  yelto::platform::ProcessEnvironment env;
  // The extraction helper is installed beside the program.
  yelto::extract::ExtractOptions extraction;
  extraction.helpers.path = yelto::extract::default_helper_path();
  auto backend = yelto::app::state_engine_backend(extraction);
  yelto::app::DesktopShell shell(env);
  if (yelto::app::automation_requested(std::vector<std::string>(argv, argv + argc), env)) shell.allow_automation();
  yelto::app::StartupDeps deps;
  deps.claim_instance = [&shell] { return shell.claim_instance(); };
  deps.env = &env;
  deps.engine = backend.get();
  deps.shell = &shell;
  auto temp_dir = yelto::platform::private_temp_dir(env);
  deps.temp = std::make_shared<yelto::platform::TempFolder>(temp_dir.ok() ? *temp_dir : std::string(),
                                                            yelto::platform::data_dir(env));
  deps.commands = yelto::commands::make_desktop_commands(env, deps.temp);
  yelto::jobs::JobBodies bodies;
  bodies.index_pst_file = &yelto::mail::pst::index_pst_file;
  bodies.pst_listed_again = &yelto::mail::pst::pst_listed_again;
  bodies.sync_outlook = &yelto::outlook::sync_outlook;
  deps.background = yelto::jobs::background(std::move(bodies), extraction);
  deps.install_pdf_panic_filter = &yelto::extract::install_pdf_panic_filter;
  deps.build_context = [] { return yelto::app::build_app_context(yelto::app::embedded_assets()); };
  // A quit is asked for with 0, and a quit that runs out of time ends with 0 too.
  deps.end_now = [] { yelto::app::end_process_now(0); };
  int code = yelto::app::run_startup(deps);
  // Background threads are never joined: end here, without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) { return morvane::common::run_main(&program, argc, argv); }
