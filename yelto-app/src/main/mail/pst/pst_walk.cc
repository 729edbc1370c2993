#include "yelto-app/src/main/mail/pst/pst_walk.h"

#include <unordered_set>
#include <vector>

namespace yelto::mail::pst {

namespace {

// Explicit stack: a deep tree cannot exhaust the thread's stack.
struct Pending {
  std::uint32_t node;
  std::string parent_path;
  std::size_t depth;
};

template <class Visit>
void walk(StoreHandle& store, std::uint32_t root, Visit&& visit) {
  std::unordered_set<std::uint32_t> seen;
  std::vector<Pending> stack;
  stack.push_back(Pending{root, {}, 0});
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    if (p.depth >= kMaxFolderDepth || !seen.insert(p.node).second) continue;
    auto folder = store.open_folder(p.node);
    if (!folder.ok()) continue;
    std::string path = visit(p.parent_path, **folder);
    const std::vector<std::uint32_t> children = (*folder)->subfolders();
    // Pushed in reverse so that the first subfolder is walked first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      stack.push_back(Pending{*it, path, p.depth + 1});
    }
  }
}

}  // namespace

void count_pst_messages(StoreHandle& store, std::uint32_t node_id, std::uint64_t& total) {
  walk(store, node_id, [&](const std::string&, FolderHandle& folder) {
    total += folder.message_rows();
    return std::string();
  });
}

void walk_pst_folders(StoreHandle& store, std::uint32_t node_id,
                      const std::function<void(const std::string& path, FolderHandle& folder)>& visit) {
  walk(store, node_id, [&](const std::string& parent, FolderHandle& folder) {
    std::string path = join_folder_path(parent, folder.display_name().value_or(std::string()));
    visit(path, folder);
    return path;
  });
}

}  // namespace yelto::mail::pst
