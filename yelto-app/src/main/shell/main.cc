// The program's entry: start-up with the real platform, then the event loop.
#include <cstdio>
#include <unistd.h>

#include "morvane-common/fatal.h"
#include "yelto-app/src/main/commands/dispatcher.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/src/main/platform/env.h"
#include "yelto-app/src/main/shell/desktop_shell.h"
#include "yelto-app/src/main/shell/startup.h"
#include "yelto-app/src/main/shell/state_engine.h"
#include "yelto-extract/extract.h"

namespace {

int program(int, char**) {
  yelto::platform::ProcessEnvironment env;
  // The extraction helper is installed beside the program.
  yelto::extract::ExtractOptions extraction;
  extraction.helpers.path = yelto::extract::default_helper_path();
  auto backend = yelto::app::state_engine_backend(extraction);
  yelto::app::DesktopShell shell(env);
  yelto::app::StartupDeps deps;
  deps.env = &env;
  deps.engine = backend.get();
  deps.shell = &shell;
  deps.commands = yelto::commands::make_desktop_commands(env);
  deps.background = yelto::jobs::background(yelto::jobs::JobBodies{}, extraction);
  deps.install_pdf_panic_filter = &yelto::extract::install_pdf_panic_filter;
  deps.build_context = [] { return yelto::app::build_app_context(yelto::app::embedded_assets()); };
  int code = yelto::app::run_startup(deps);
  // Background threads are never joined: end here, without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) { return morvane::common::run_main(&program, argc, argv); }
