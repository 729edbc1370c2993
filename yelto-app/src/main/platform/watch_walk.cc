#include "yelto-app/src/main/platform/watch_walk.h"

namespace yelto::platform {

namespace links = morvane::common::links;

std::optional<Reached> reach(const std::set<std::string>& roots, const std::string& path) {
  for (const std::string& root : roots) {
    const std::optional<std::string_view> part = links::part_below(root, path);
    if (!part) continue;
    auto root_fd = links::open_root(root, O_PATH | O_DIRECTORY);
    if (!root_fd.ok()) continue;
    auto folder = links::open_below(root_fd->get(), *part, O_PATH | O_DIRECTORY);
    if (!folder.ok()) continue;
    return Reached{root, std::move(root_fd).value(), std::move(folder).value()};
  }
  return std::nullopt;
}

}  // namespace yelto::platform
