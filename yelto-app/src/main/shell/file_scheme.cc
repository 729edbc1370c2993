#include "yelto-app/src/main/shell/file_scheme.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "yelto-app/src/main/platform/file_access.h"
#include "yelto-app/src/main/platform/paths.h"
#include "yelto-app/src/main/shell/assets.h"

namespace yelto::app {

std::string file_url(std::string_view absolute_path) {
  return std::string(kFileUrlPrefix) + platform::percent_encode_path(absolute_path);
}

std::optional<std::string> path_of_file_url(std::string_view url) {
  if (url.substr(0, kFileUrlPrefix.size()) != kFileUrlPrefix) return std::nullopt;
  std::string_view rest = url.substr(kFileUrlPrefix.size());
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  return platform::percent_decode(rest);
}

namespace {

// What a document shown from the user's files may do: run no script and load nothing from
// elsewhere (see serve_file_url).
constexpr const char* kSandboxPolicy =
    "sandbox; default-src 'none'; img-src yelto-file: data: blob:; "
    "style-src 'unsafe-inline' yelto-file:; font-src yelto-file: data:";

// Refusals name the origin too, so the page sees their status instead of a failed load. A refusal
// may land in a frame as a document (the PDF frame among them, which goes without the policy when
// served): it is plain text that is not sniffed into anything else, under the sandbox policy.
platform::SchemeResponse refusal(int status, std::string text, const std::string& app_origin) {
  auto r = platform::SchemeResponse::text(status, std::move(text));
  r.headers = {{"Access-Control-Allow-Origin", app_origin},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"},
               {"Content-Security-Policy", kSandboxPolicy}};
  return r;
}

}  // namespace

platform::SchemeResponse serve_file_url(std::string_view url, const platform::AdmissionRoots& roots,
                                        const std::string& app_origin) {
  auto path = path_of_file_url(url);
  if (!path) return refusal(400, "bad local-file URL", app_origin);
  auto resolved = platform::admit_path(*path, roots, platform::Reach::Read);
  if (!resolved.ok()) {
    bool missing = resolved.error().reason == platform::AccessDenial::NotFound;
    return refusal(missing ? 404 : 403, resolved.error().display(), app_origin);
  }
  int fd = platform::open_resolved_file(*resolved);
  if (fd < 0) return refusal(403, "ruta no permitida: " + *path, app_origin);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return refusal(404, "no existe: " + *path, app_origin);
  }
  platform::SchemeResponse r;
  r.fd = fd;
  r.length = static_cast<std::uint64_t>(st.st_size);
  r.content_type = content_type_for(*resolved);
  // The length lets the page refuse a file too large for its preview before reading it.
  r.headers = {{"Access-Control-Allow-Origin", app_origin},
               {"Content-Length", std::to_string(r.length)},
               {"Access-Control-Expose-Headers", "Content-Length"},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"}};
  // A document shown from the user's files runs no script and loads nothing from elsewhere.
  // Whatever the page loads from here may end up as a document in a frame, and more types than
  // HTML carry script (SVG, any XML with an XHTML element or a style-sheet instruction), so every
  // answer gets the policy; only PDF goes without, since the view's own viewer shows it.
  if (r.content_type != "application/pdf") r.headers.emplace_back("Content-Security-Policy", kSandboxPolicy);
  return r;
}

}  // namespace yelto::app
