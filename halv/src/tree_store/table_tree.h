// The table catalogue: a B-tree from table name ("&str") to stored table definition.
//
// A read transaction looks tables up in a `TableTree` over the user-data root of its snapshot. A
// write transaction holds one `MutableTableTree` per namespace (user tables, system tables): it
// creates and deletes tables in the catalogue at once, keeps the new roots of closed tables in
// `pending_table_updates`, and writes them into the catalogue at commit. Record layout: TABLES.md.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halv/src/tree_store/btree.h"
#include "halv/src/tree_store/table_tree_base.h"

namespace halv::tree_store {

using TransactionId = page_store::TransactionId;
using PageSet = std::unordered_set<PageNumber, page_store::PageNumberHash>;

TreeKind catalogue_kind();
TreeKind page_list_kind();         // TransactionIdWithPagination -> PageList (and the legacy freed tree)
TreeKind allocator_state_kind();   // AllocatorStateKey -> "&[u8]"
TreeKind kind_of(const StoredTableDefinition& definition, KeyCompare compare);

template <class K, class V>
TreeKind kind_for() {
  return TreeKind{K::fixed_width(), V::fixed_width(), &K::compare};
}

// Every page of a table: its tree, and for a multimap table also its value subtrees.
Status<StorageError> visit_all_pages(const StoredTableDefinition& definition, const std::shared_ptr<PageManager>& mem,
                                     const PageVisitor& visitor);
// Whether every page checksum of a table verifies.
Result<bool, StorageError> verify_table_checksums(const StoredTableDefinition& definition,
                                                  const std::shared_ptr<PageManager>& mem);

class TableTree {
 public:
  static Result<TableTree, StorageError> open(std::optional<BtreeHeader> root, TransactionGuardRef guard,
                                              std::shared_ptr<PageManager> mem);
  // The decoded definition with the table-type check; none when the name is absent.
  Result<std::optional<StoredTableDefinition>, TableError> get_table_untyped(const std::string& name,
                                                                             TableType type) const;
  template <class K, class V>
  Result<std::optional<StoredTableDefinition>, TableError> get_table(const std::string& name, TableType type) const {
    auto d = KEL_TRY(get_table_untyped(name, type));
    if (d) KEL_TRY_STATUS((d->check_types<K, V>(name)));
    return d;
  }
  // Every (name, definition) in name order.
  Result<std::vector<std::pair<std::string, StoredTableDefinition>>, StorageError> list() const;

 private:
  explicit TableTree(Btree tree) : tree_(std::move(tree)) {}
  Btree tree_;
};

// Files a transaction's pages into the page-list tables; the commit gives it to the allocator-state
// save, which must file freed pages between its reserve and save steps.
using StoreFreedPages = std::function<Status<StorageError>()>;

class MutableTableTree {
 public:
  MutableTableTree(std::optional<BtreeHeader> root, TransactionGuardRef guard, std::shared_ptr<PageManager> mem,
                   std::shared_ptr<FreedPageList> freed_pages, std::shared_ptr<PageTracker> allocated_pages);
  MutableTableTree(const MutableTableTree&) = delete;
  MutableTableTree& operator=(const MutableTableTree&) = delete;
  // Unless unwinding: the allocated-pages tracker must hold no page (fatal otherwise).
  ~MutableTableTree();

  // Lookup with the pending override: a staged root and length replace the stored ones.
  Result<std::optional<StoredTableDefinition>, TableError> get_table_untyped(const std::string& name,
                                                                             TableType type) const;
  template <class K, class V>
  Result<std::optional<StoredTableDefinition>, TableError> get_table(const std::string& name, TableType type) const {
    auto d = KEL_TRY(get_table_untyped(name, type));
    if (d) KEL_TRY_STATUS((d->check_types<K, V>(name)));
    return d;
  }
  // (root, length) of the table, creating it empty in the catalogue when absent.
  template <class K, class V>
  Result<std::pair<std::optional<BtreeHeader>, uint64_t>, TableError> get_or_create_table(const std::string& name,
                                                                                          TableType type) {
    auto found = KEL_TRY((get_table<K, V>(name, type)));
    if (found) return std::pair{found->table_root, found->table_length};
    KEL_TRY_STATUS(insert_definition(name, StoredTableDefinition::new_empty<K, V>(type)));
    return std::pair{std::optional<BtreeHeader>(), uint64_t{0}};
  }
  // Whether the table existed; its pages go to freed_pages.
  Result<bool, TableError> delete_table(const std::string& name, TableType type);
  void stage_update_table_root(const std::string& name, std::optional<BtreeHeader> root, uint64_t length);
  // Writes every staged change into the catalogue tree.
  Status<StorageError> flush_table_root_updates();
  struct Closed {
    std::optional<BtreeHeader> root;
    PageSet allocated;
    std::vector<PageNumber> freed;
  };
  Result<Closed, StorageError> flush_and_close();
  void clear_root_updates_and_close();
  Result<bool, StorageError> verify_checksums() const;
  // The catalogue root after finalising its own dirty checksums.
  Result<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums() { return tree_.finalize_dirty_checksums(); }

  // Empties `pages` into the named page-list table in chunks of 200 without staging a root.
  Status<StorageError> write_page_list_in_place(const std::string& name, FreedPageList& pages,
                                                TransactionId transaction_id, uint64_t& pagination);
  // Creates "allocator_state" (absent on entry) and fills it with the allocator state.
  Status<StorageError> save_allocator_state_in_place(const std::string& name, TransactionId transaction_id,
                                                     const StoreFreedPages& store_freed_pages);

  bool has_pending_updates() const { return !pending_table_updates_.empty(); }
  const std::shared_ptr<PageManager>& mem() const { return mem_; }
  const TransactionGuardRef& guard() const { return guard_; }
  const std::shared_ptr<FreedPageList>& freed_pages() const { return freed_pages_; }
  const std::shared_ptr<PageTracker>& allocated_pages() const { return allocated_pages_; }

 private:
  Result<std::optional<StoredTableDefinition>, StorageError> lookup(const std::string& name) const;
  Status<StorageError> insert_definition(const std::string& name, const StoredTableDefinition& definition);

  MutableBtree tree_;
  std::map<std::string, std::pair<std::optional<BtreeHeader>, uint64_t>> pending_table_updates_;
  TransactionGuardRef guard_;
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<FreedPageList> freed_pages_;
  std::shared_ptr<PageTracker> allocated_pages_;
};

// Closes a page tracker and takes its set (empty when it ignored allocations); an already closed
// tracker is fatal ("Page tracker is closed").
PageSet close_page_tracker(PageTracker& tracker);

}  // namespace halv::tree_store
