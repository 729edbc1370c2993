// The local-file scheme: "yelto-file://localhost" + an absolute path with every byte outside
// [A-Za-z0-9/._~-] percent-encoded. Only what platform::admit_path admits for reading is served
// (inside a configured folder, a configured PST file, inside the private temporary folder; no
// "..", no link below a root).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yelto-app/src/main/platform/file_access.h"
#include "yelto-app/src/main/platform/webview.h"

namespace yelto::app {

inline constexpr std::string_view kFileUrlPrefix = "yelto-file://localhost";

std::string file_url(std::string_view absolute_path);
// The decoded path of a local-file URL (query and fragment dropped); nothing when the URL is not
// one of ours or its escapes are malformed.
std::optional<std::string> path_of_file_url(std::string_view url);

// Answers one request: 200 with the file, 403 outside the roots, 404 when missing.
platform::SchemeResponse serve_file_url(std::string_view url, const platform::AdmissionRoots& roots,
                                        const std::string& app_origin);

}  // namespace yelto::app
