// Walks of the mail folder tree of a PST store: the counting walk and the folder walk of the
// indexing job (a folder's messages before its subfolders, depth first, in table order).
//
// The tree comes from the file: a damaged file can name a folder as its own descendant or nest
// folders without end. A folder already visited in this walk is not entered again and the walk
// goes at most kMaxFolderDepth levels deep, so every walk ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "yelto-app/src/main/mail/pst/pst_reader.h"

namespace yelto::mail::pst {

inline constexpr std::size_t kMaxFolderDepth = 256;

// Adds the contents-table rows of the folder `node_id` and of every folder below it to `total`.
// A folder that does not open, or whose contents cannot be read, adds nothing.
void count_pst_messages(StoreHandle& store, std::uint32_t node_id, std::uint64_t& total);

// Calls `visit(folder_path, folder)` for the folder `node_id` and then, depth first, for every
// folder below it. The path is the parent path joined with the folder's display name ("" when it
// cannot be read). A folder that does not open is skipped with everything below it. Answers how
// many folders the walk could not reach: folders that did not open or lay deeper than the bound,
// and subfolder rows that could not be read (a folder met again is no loss: it was walked).
std::uint64_t walk_pst_folders(StoreHandle& store, std::uint32_t node_id,
                               const std::function<void(const std::string& path, FolderHandle& folder)>& visit);

}  // namespace yelto::mail::pst
