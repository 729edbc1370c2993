// The settings tree: plain records with the root Config, stored as one JSON text (config_json.h).
//
// A value-initialised record holds what a reader puts into every key that may be absent (empty
// lists and texts, false, 0, no account); the fresh-installation values come from the default_*
// functions. The two differ on purpose: the defaults are never merged into a stored tree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/json.h"
#include "morvane-common/result.h"

namespace yelto::state {

struct Indexing {
  std::vector<std::string> paths;
  std::vector<std::string> disabled_paths;  // entries of `paths` that are switched off
  std::vector<std::string> pst_paths;
  std::vector<std::string> excluded;
  std::vector<std::string> file_types;  // lower case, without a dot
  std::vector<std::string> cloud_opt_in;
  std::uint64_t polling_interval_sec = 0;
  std::uint64_t debounce_ms = 0;
  std::uint64_t commit_every_sec = 0;
  std::uint64_t commit_every_docs = 0;
  std::uint64_t writer_heap_mb = 0;
  // Where each listed folder and PST file led (every link in its path followed) when it was
  // listed, by its text as listed; a listed entry that leads elsewhere since is not reached. An
  // entry without one (listed before this was kept) is taken where it leads. Optional in the text.
  std::map<std::string, std::string> listed_leads;
  bool operator==(const Indexing&) const = default;
};

struct Mail {
  bool enabled = false;
  std::optional<std::string> account;
  bool outlook_enabled = false;
  std::int64_t outlook_cursor_ms = 0;  // milliseconds since 1970; next sync takes mail from here
  std::vector<std::string> outlook_folders;
  bool operator==(const Mail&) const = default;
};

struct LanguageCfg {
  std::string ui;
  std::vector<std::string> content;
  std::string default_language;  // JSON key "default"
  bool operator==(const LanguageCfg&) const = default;
};

struct PreviewPrefs {
  bool visible = false;
  std::string position;
  float split_right = 0;
  float split_bottom = 0;
  bool operator==(const PreviewPrefs&) const = default;
};

struct SortDefault {
  std::string field;
  std::string dir;
  bool operator==(const SortDefault&) const = default;
};

// Column widths chosen by the page: view name -> column name -> width. std::map over std::string
// orders keys by their bytes taken as unsigned, the order the JSON form needs.
using ColumnWidths = std::map<std::string, std::map<std::string, std::uint32_t>>;

struct Ui {
  std::string theme;
  std::string density;
  std::string hotkey;
  std::string view;
  PreviewPrefs preview;
  ColumnWidths column_widths;
  SortDefault sort_default;
  bool operator==(const Ui&) const = default;
};

struct Cache {
  std::uint64_t preview_mb = 0;
  std::uint64_t extracted_text_mb = 0;
  std::uint32_t prefetch_n = 0;
  bool operator==(const Cache&) const = default;
};

struct SavedSearch {
  std::string name;
  std::string query;
  std::vector<std::string> types;
  std::string scope;
  std::string search_in;
  bool operator==(const SavedSearch&) const = default;
};

struct Searches {
  std::vector<std::string> recent;
  std::vector<SavedSearch> saved;
  bool operator==(const Searches&) const = default;
};

struct Config {
  // The stored text (config_format.md); fails only for a float that is not finite or a text that
  // is not valid UTF-8, neither of which a tree read from JSON can hold.
  morvane::common::Result<std::string, morvane::common::json::Error> to_json() const;
  // Reads a stored text; errors carry their line and column.
  static morvane::common::Result<Config, morvane::common::json::Error> from_json(
      std::string_view text);

  std::uint32_t version = 0;
  Indexing indexing;
  Mail mail;
  LanguageCfg language;
  Ui ui;
  Cache cache;
  Searches searches;
  bool operator==(const Config&) const = default;
};

// The file types indexed in a fresh installation, in their fixed order.
inline constexpr const char* kDefaultFileTypes[] = {
    "pdf", "docx", "xlsx", "xlsm", "xls", "pptx", "txt", "csv", "md",  "markdown", "html",
    "htm", "png",  "jpg",  "jpeg", "gif", "webp", "bmp", "svg", "ico", "tif",      "tiff",
};

// Whether a document of the folder file with key `key` may be in the index: the key is an entry of
// `paths` that is not switched off, or lies below one (the folder boundary of document_keys.h).
// Every write of a file's document asks this under the engine lock, with the settings of that
// moment, so a folder removed or switched off after its file was found gets nothing back.
bool in_enabled_folder(const Indexing& indexing, std::string_view key);

// Fresh-installation values.
Config default_config();
Indexing default_indexing();
LanguageCfg default_language();
Ui default_ui();
SortDefault default_sort();

}  // namespace yelto::state
