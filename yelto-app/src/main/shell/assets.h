// The page and its assets, compiled into the program Brotli-compressed (see
// yelto-app/tools/embed_assets.cc) and decompressed per request.
//
// Keys are paths below the application origin: "/index.html", "/fonts/manrope.woff2". A request's
// path becomes a key this way: percent-escapes decoded, one trailing "/" removed; an empty path and
// "/" mean "/index.html"; any other path is its non-empty components joined by "/" after a leading
// "/". The entry with exactly that key answers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace yelto::app {

struct AssetEntry {
  std::string_view key;
  std::string_view brotli;  // one Brotli stream
  std::size_t size;         // bytes once decompressed
};

struct AssetTable {
  const AssetEntry* entries = nullptr;  // sorted by key (byte order)
  std::size_t count = 0;
  // The page's content-security policy, sent as a header with the page.
  std::string_view page_policy;

  const AssetEntry* find(std::string_view key) const;
  // The decompressed body; nothing when the key is unknown or the body does not decompress.
  std::optional<std::string> get(std::string_view key) const;
};

inline constexpr const char* kPageKey = "/index.html";

// The key a request path names; nothing when an escape is malformed.
std::optional<std::string> asset_key(std::string_view request_path);

// The content type served for a file name, by its extension (lower-cased).
std::string content_type_for(std::string_view name);

// The table compiled into the executable (a generated source file defines it).
const AssetTable& embedded_assets();

}  // namespace yelto::app
