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

// Answers the folders it could not reach.
template <class Visit>
std::uint64_t walk(StoreHandle& store, std::uint32_t root, Visit&& visit) {
  std::unordered_set<std::uint32_t> seen;
  std::vector<Pending> stack;
  std::uint64_t unreachable = 0;
  stack.push_back(Pending{root, {}, 0});
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    if (seen.contains(p.node)) continue;
    if (p.depth >= kMaxFolderDepth) {
      ++unreachable;
      continue;
    }
    seen.insert(p.node);
    auto folder = store.open_folder(p.node);
    if (!folder.ok()) {
      ++unreachable;
      continue;
    }
    std::string path = visit(p.parent_path, **folder);
    const Subfolders children = (*folder)->subfolders();
    unreachable += children.unreadable;
    // Pushed in reverse so that the first subfolder is walked first.
    for (auto it = children.ids.rbegin(); it != children.ids.rend(); ++it) {
      stack.push_back(Pending{*it, path, p.depth + 1});
    }
  }
  return unreachable;
}

}  // namespace

void count_pst_messages(StoreHandle& store, std::uint32_t node_id, std::uint64_t& total) {
  // What the count cannot reach, the indexing walk that follows it finds and reports.
  walk(store, node_id, [&](const std::string&, FolderHandle& folder) {
    total += folder.message_rows().value_or(0);
    return std::string();
  });
}

std::uint64_t walk_pst_folders(StoreHandle& store, std::uint32_t node_id,
                               const std::function<void(const std::string& path, FolderHandle& folder)>& visit) {
  return walk(store, node_id, [&](const std::string& parent, FolderHandle& folder) {
    std::string path = join_folder_path(parent, folder.display_name().value_or(std::string()));
    visit(path, folder);
    return path;
  });
}

}  // namespace yelto::mail::pst
