/*
 * Saves one attachment by running a PowerShell script and reading back the path it prints. The id
 * is split and checked before any file is written or process started. The output is then read to
 * its end, the script waited for, and the timeout looked at before the output is used. The printed
 * path is only a claim until confined_path accepts it.
 */
#include "yelto-app/src/main/mail/outlook/attachment.h"

#include <sys/stat.h>

#include "yelto-app/src/main/mail/outlook/powershell.h"
#include "yelto-app/src/main/mail/outlook/scripts.h"
#include "yelto-app/src/main/platform/file_access.h"
#include "yelto-app/src/main/platform/paths.h"
#include "yelto-extract/extract.h"
#include "yelto-state/state.h"

namespace yelto::outlook {

namespace mc = morvane::common;

namespace {

constexpr std::string_view kNotOutlookAttachment = "no es un adjunto de Outlook";
constexpr std::string_view kNotSaved = "no se pudo guardar el adjunto";
constexpr std::size_t kMaxAnswerBytes = 64u << 10;

// The printed path is accepted only as a regular file directly inside the temporary folder under
// a name the safe-name rules leave unchanged.
mc::Result<std::string, std::string> confined_path(const std::string& temp_dir, const std::string& printed) {
  const std::string refused = "ruta no permitida: " + printed;
  const std::size_t sep = printed.find_last_of('/');
  if (sep == std::string::npos) return mc::err(refused);
  const std::string name = printed.substr(sep + 1);
  // The comparison is textual: with temp_dir "/t", "/t/a.pdf" passes, while "/t/sub/a.pdf" has the
  // directory "/t/sub" and is refused. A temp_dir written with a trailing slash would match
  // nothing.
  if (printed.substr(0, sep) != temp_dir || name.empty() || safe_attachment_name(name) != name)
    return mc::err(refused);
  platform::AdmissionRoots roots;
  roots.temp_dir = temp_dir;
  auto resolved = platform::admit_path(printed, roots, platform::Reach::Read);
  if (!resolved.ok()) return mc::err(resolved.error().display());
  // lstat does not follow a final symbolic link, so a link is refused even when it leads to a
  // regular file.
  struct stat st{};
  if (::lstat(printed.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return mc::err(refused);
  return printed;
}

}  // namespace

std::optional<std::string> attachment_item_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. With n = 1844674407370955161, the digit 5 still
    // fits (it gives 2^64 - 1) and 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // n + 1 would wrap to 0 here, so 2^64 is written out as text.
  if (n == UINT64_MAX) return std::string("18446744073709551616");
  return std::to_string(n + 1);
}

mc::Result<std::string, std::string> save_outlook_attachment(const BridgeIo& io, std::string_view id) {
  constexpr std::string_view kPrefix = "outlook:";
  if (!id.starts_with(kPrefix)) return mc::err(std::string(kNotOutlookAttachment));
  const auto parts = state::split_attachment_id(id.substr(kPrefix.size()));
  if (!parts) return mc::err(std::string("id sin #att:"));
  const auto item = attachment_item_number(parts->second);
  if (!item) return mc::err(std::string("indice invalido"));
  const auto entry_id = checked_entry_id(parts->first);
  if (!entry_id) return mc::err(std::string(kNotOutlookAttachment));

  if (!io.temp_dir.empty()) (void)platform::create_dir_all(io.temp_dir);
  auto script = write_temp_script(io.temp_dir, kAttScriptName, att_script());
  if (!script.ok()) return mc::err(script.error());
  if (io.processes == nullptr) return mc::err(powershell_start_failure(kNoLauncher));
  auto run = PowerShellRun::start(
      *io.processes, powershell_argv(*script, {"-EntryId", *entry_id, "-Item", *item, "-OutDir", io.temp_dir}));
  if (!run.ok()) return mc::err(powershell_start_failure(run.error()->display()));
  (*run)->set_deadline(io.timeout);

  // Reading goes on past the bound, dropping the bytes, so the script cannot block on a full pipe.
  // If the script hangs, it is the deadline's kill that ends this loop.
  std::string out;
  if (auto pipe = (*run)->take_stdout()) {
    char buf[kReadBufferBytes];
    for (;;) {
      auto n = pipe->read(buf);
      if (!n.ok() || *n == 0) break;
      if (out.size() < kMaxAnswerBytes) out.append(buf, std::min(*n, kMaxAnswerBytes - out.size()));
    }
  }
  (void)(*run)->wait();
  // Checked before the output, because a script that was killed may have printed part of a path.
  if ((*run)->timed_out()) return mc::err(std::string(kNoResponse));

  const std::string decoded = extract::utf8_lossy(out);
  const std::string path(state::trim_unicode_whitespace(decoded));
  if (path.empty()) return mc::err(std::string(kNotSaved));
  return confined_path(io.temp_dir, path);
}

}  // namespace yelto::outlook
