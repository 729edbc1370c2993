// Multimap tables as found in a file: this system never creates or writes one, but the walks over
// all tables (deleting a table, verifying checksums, repair, commit-time checksums) must handle
// them. A multimap table's main tree maps each key to a value whose byte 0 is a collection tag:
//   1  inline collection (the walks skip it whole)
//   3  subtree reference: 32-byte root record (page number u64, checksum u128, length u64)
// Other tags, and references shorter than 33 bytes, are Corrupted.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "halv/src/tree_store/btree.h"
#include "halv/src/tree_store/table_tree_base.h"

namespace halv {

// The subtree references of one page of a main tree, in entry order; none for a branch page.
morvane::common::Result<std::vector<BtreeHeader>, StorageError> multimap_parse(
    const tree_store::PageRef& page, std::optional<uint32_t> fixed_key, std::optional<uint32_t> fixed_value);

morvane::common::Status<StorageError> multimap_visit_pages(const tree_store::StoredTableDefinition& definition,
                                                           const std::shared_ptr<tree_store::PageManager>& mem,
                                                           const tree_store::PageVisitor& visitor);
morvane::common::Result<bool, StorageError> multimap_verify_checksums(
    const tree_store::StoredTableDefinition& definition, const std::shared_ptr<tree_store::PageManager>& mem);
// The main tree's new root after the checksums of its dirty pages and dirty subtrees are final.
morvane::common::Result<std::optional<BtreeHeader>, StorageError> multimap_finalize_dirty_checksums(
    const tree_store::StoredTableDefinition& definition, std::optional<BtreeHeader> root,
    const std::shared_ptr<tree_store::PageManager>& mem);

}  // namespace halv
