// Opening local files in their program or their folder, and reading them for the preview pane.
//
// Every path the page sends passes the one admission check (platform/file_access.h): reading
// reaches the configured folders (enabled or not), the configured PST files and the private
// temporary folder; opening reaches those and the data folder itself, which the settings panel
// opens. Below a root no link is followed, and files are opened without following links, so a link
// swapped in after the check is refused too. Anything else answers the refusal's text.
#include "morvane-common/fmt.h"
#include "yelto-app/src/main/commands/bodies.h"
#include "yelto-app/src/main/platform/file_access.h"
#include "yelto-app/src/main/platform/paths.h"
#include "yelto-extract/extract.h"

namespace yelto::commands {

namespace mc = morvane::common;

namespace {

// read_text_raw reads at most this much (decimal, as the previews expect).
constexpr std::size_t kTextLimit = 2'000'000;
// read_file_bytes refuses larger files: their bytes, their Base64 form on the way to the page and
// the page's copy must all fit in memory at once.
constexpr std::uint64_t kBytesLimit = 256ull * 1024 * 1024;

using Opened = mc::Result<platform::ResolvedFile, std::string>;

Opened open_admitted(const CommandContext& ctx, const std::string& path) {
  auto resolved = KEL_TRY(admitted_path(ctx, path, platform::Reach::Read));
  auto file = platform::ResolvedFile::open(resolved);
  if (!file.ok()) return mc::err(io_error_text(file.error()));
  return std::move(file).value();
}

// A file of the private temporary folder handed to another program stays there until the next
// start: the user may still have it open when this program quits. It is kept before the program
// is started: the opener is watched for a while (platform/opener.h), and a quit meanwhile would
// otherwise empty the folder before the program reads the file. One whose opener then fails stays
// until the next start, which empties the folder anyway.
void keep_if_temporary(const CommandServices& services, const std::string& path) {
  if (services.temp_folder != nullptr) services.temp_folder->keep_at_quit(path);
}

}  // namespace

mc::Status<std::string> open_with_default_app(const CommandServices& services, const std::string& path) {
  if (services.opener == nullptr) return mc::err(std::string("no desktop opener"));
  keep_if_temporary(services, path);
  KEL_TRY_STATUS(services.opener->open_path(path));
  return mc::ok_unit;
}

// A folder works as well as a file. The opener is watched for a moment, so that its failure is
// the answer (platform/opener.h); a program that opens normally is not waited for.
CommandOutput open_in_source(CommandContext& ctx, CommandArgs& args) {
  const std::string path = args.text(0);
  auto resolved = admitted_path(ctx, path, platform::Reach::Open);
  if (!resolved.ok()) return answer_error(resolved.error());
  if (auto still = still_unlinked(path, *resolved); !still.ok()) return answer_error(still.error());
  auto opened = open_with_default_app(ctx.services, *resolved);
  if (!opened.ok()) return answer_error(opened.error());
  return answer_null();
}

// The desktop's file manager shows the file selected in its folder (or, without one, the folder
// is opened).
CommandOutput open_containing_folder(CommandContext& ctx, CommandArgs& args) {
  const std::string path = args.text(0);
  auto resolved = admitted_path(ctx, path, platform::Reach::Open);
  if (!resolved.ok()) return answer_error(resolved.error());
  if (auto still = still_unlinked(path, *resolved); !still.ok()) return answer_error(still.error());
  if (ctx.services.opener == nullptr) return answer_error("no desktop opener");
  keep_if_temporary(ctx.services, *resolved);
  auto shown = ctx.services.opener->show_in_folder(*resolved);
  if (!shown.ok()) return answer_error(shown.error());
  return answer_null();
}

CommandOutput read_file_bytes(CommandContext& ctx, CommandArgs& args) {
  auto file = open_admitted(ctx, args.text(0));
  if (!file.ok()) return answer_error(file.error());
  if (file->size() > kBytesLimit)
    return answer_error(mc::format("archivo demasiado grande para la vista previa: {} bytes (máximo {})",
                                   file->size(), kBytesLimit));
  // One byte past the limit tells a file that grew since it was opened.
  auto bytes = file->read_up_to(kBytesLimit + 1);
  if (!bytes.ok()) return answer_error(io_error_text(bytes.error()));
  if (bytes->size() > kBytesLimit)
    return answer_error(mc::format("archivo demasiado grande para la vista previa: más de {} bytes", kBytesLimit));
  return CommandOutput::bytes(std::move(bytes).value());
}

// The first 2,000,000 bytes as UTF-8, each ill-formed sequence (a character cut by the limit
// included) replaced by U+FFFD; a byte-order mark stays as U+FEFF.
CommandOutput read_text_raw(CommandContext& ctx, CommandArgs& args) {
  auto file = open_admitted(ctx, args.text(0));
  if (!file.ok()) return answer_error(file.error());
  auto bytes = file->read_up_to(kTextLimit);
  if (!bytes.ok()) return answer_error(io_error_text(bytes.error()));
  return answer_text(extract::utf8_lossy(*bytes));
}

}  // namespace yelto::commands
