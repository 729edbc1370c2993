/*
 * Supplies the settings of a fresh installation and decides whether a document key lies in a
 * folder that is switched on. default_config assembles the tree section by section, taking the
 * indexing, language and page values from their own functions. The folder check reads just the
 * Indexing passed in and keeps no state.
 */
#include "yelto-state/src/lib/config.h"

#include <algorithm>

#include "yelto-state/src/lib/document_keys.h"

namespace yelto::state {

Indexing default_indexing() {
  Indexing i;
  i.file_types.assign(std::begin(kDefaultFileTypes), std::end(kDefaultFileTypes));
  i.polling_interval_sec = 300;
  i.debounce_ms = 300;
  i.commit_every_sec = 5;
  i.commit_every_docs = 5000;
  i.writer_heap_mb = 512;
  return i;
}

LanguageCfg default_language() {
  LanguageCfg l;
  l.ui = "es";
  l.content = {"es", "en"};
  l.default_language = "es";
  return l;
}

SortDefault default_sort() { return SortDefault{"relevance", "desc"}; }

Ui default_ui() {
  Ui u;
  u.theme = "system";
  u.density = "comfortable";
  u.hotkey = "Alt+Space";
  u.view = "list";
  u.preview = PreviewPrefs{true, "right", 0.42f, 0.3f};
  u.sort_default = default_sort();
  return u;
}

bool in_enabled_folder(const Indexing& indexing, std::string_view key) {
  for (const std::string& folder : indexing.paths) {
    if (!is_key_under_folder(key, folder)) continue;
    // A switched-off entry is passed over, not a veto: with paths A and A/B and only A disabled, a
    // key under A/B still matches through A/B. Entries are compared by exact text.
    if (std::find(indexing.disabled_paths.begin(), indexing.disabled_paths.end(), folder) ==
        indexing.disabled_paths.end())
      return true;
  }
  return false;
}

Config default_config() {
  Config c;
  c.version = 1;
  c.indexing = default_indexing();
  c.mail = Mail{};  // disabled, no account, Outlook off, cursor 0, no folders
  c.language = default_language();
  c.ui = default_ui();
  c.cache = Cache{512, 512, 8};
  c.searches = Searches{};
  return c;
}

}  // namespace yelto::state
