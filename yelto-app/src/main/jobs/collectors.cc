#include "yelto-app/src/main/jobs/collectors.h"

#include <algorithm>

namespace yelto::jobs {

std::vector<extract::SourceFile> collect_changed_files(std::span<const extract::SourceFile> scanned,
                                                       const state::MtimesMap& stored,
                                                       const std::unordered_set<std::string>* live) {
  std::vector<extract::SourceFile> changed;
  for (const extract::SourceFile& f : scanned) {
    auto it = stored.find(f.id);
    if (it == stored.end() || it->second != state::file_signature(f.modified_ms, f.size) ||
        (live != nullptr && !live->contains(f.id)))
      changed.push_back(f);
  }
  return changed;
}

std::vector<std::string> collect_removed_keys(const state::MtimesMap& stored, std::span<const std::string> roots,
                                              const std::unordered_set<std::string>& scanned_keys,
                                              const std::unordered_set<std::string>* live) {
  const auto gone = [&](const std::string& key) {
    return !scanned_keys.contains(key) && std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
      return state::is_key_under_folder(key, root);
    });
  };
  std::vector<std::string> removed;
  for (const auto& row : stored) {
    if (gone(row.first)) removed.push_back(row.first);
  }
  if (live != nullptr) {
    for (const std::string& key : *live) {
      if (!stored.contains(key) && gone(key)) removed.push_back(key);
    }
  }
  return removed;
}

}  // namespace yelto::jobs
