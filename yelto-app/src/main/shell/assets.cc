/*
 * Turns the path of a page request into an asset key, finds that key in a sorted table and returns
 * the decompressed body. A path has to go through asset_key first, because find compares keys byte
 * for byte and knows nothing of escapes or doubled slashes. get relies on find for the entry and
 * inflates its stream into a new string on each call, so nothing is cached or shared. A malformed
 * escape, an unknown key and a body that does not decompress all end as an empty optional.
 */
#include "yelto-app/src/main/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

#include "yelto-app/src/main/platform/paths.h"

namespace yelto::app {

const AssetEntry* AssetTable::find(std::string_view key) const {
  const AssetEntry* end = entries + count;
  const AssetEntry* it =
      std::lower_bound(entries, end, key, [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound may stop at a neighbour: "/b" looked up among "/a" and "/c" lands on "/c", which
  // this test turns into a miss.
  if (it == end || it->key != key) return nullptr;
  return it;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (e == nullptr) return std::nullopt;
  std::string out(e->size, '\0');
  std::size_t n = out.size();
  auto rc = BrotliDecoderDecompress(e->brotli.size(), reinterpret_cast<const std::uint8_t*>(e->brotli.data()),
                                    &n, reinterpret_cast<std::uint8_t*>(out.data()));
  // `n` went in as the room available and comes back as the bytes written, so a stream shorter
  // than the recorded size is refused too.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != e->size) return std::nullopt;
  return out;
}

std::optional<std::string> asset_key(std::string_view request_path) {
  auto decoded = platform::percent_decode(request_path);
  if (!decoded) return std::nullopt;
  std::string p = std::move(*decoded);
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return std::string(kPageKey);
  std::string key;
  std::size_t pos = 0;
  // Empty components are skipped: "/a//b" gives "/a/b".
  while (pos <= p.size()) {
    std::size_t next = p.find('/', pos);
    if (next == std::string::npos) next = p.size();
    if (next > pos) {
      key.push_back('/');
      key.append(p, pos, next - pos);
    }
    pos = next + 1;
  }
  // Reached by "//", say: one slash was removed above and the other holds no component.
  if (key.empty()) return std::string(kPageKey);
  return key;
}

std::string content_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  std::string ext;
  // A dot before the last slash belongs to a directory, so "/v1.2/readme" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    for (char c : name.substr(dot + 1)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  struct M {
    const char* ext;
    const char* type;
  };
  static constexpr M kTypes[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"}, {"md", "text/plain; charset=utf-8"},
      {"csv", "text/plain; charset=utf-8"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},                 {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
      {"webp", "image/webp"},               {"avif", "image/avif"},
      {"bmp", "image/bmp"},                 {"ico", "image/x-icon"},
      {"tif", "image/tiff"},                {"tiff", "image/tiff"},
      {"woff2", "font/woff2"},              {"woff", "font/woff"},
      {"ttf", "font/ttf"},                  {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},           {"xml", "application/xml"},
  };
  for (const M& m : kTypes)
    if (ext == m.ext) return m.type;
  return "application/octet-stream";
}

}  // namespace yelto::app
