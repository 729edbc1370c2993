// Segment metadata: the record of one segment, the file names derived from it, and the inventory
// of the segment metas still in use in the process (garbage collection keeps every file that a
// live meta names).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "morvane/src/index/inventory.h"
#include "morvane/src/index/segment_component.h"
#include "morvane/src/index/segment_id.h"

namespace morvane::index {

using Opstamp = std::uint64_t;

struct DeleteMeta {
  std::uint32_t num_deleted_docs = 0;
  Opstamp opstamp = 0;
  bool operator==(const DeleteMeta&) const = default;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  std::uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  // Set while the segment's temporary document store may exist; shared by every handle of the
  // record, never written to meta.json.
  std::shared_ptr<std::atomic<bool>> include_temp_doc_store;
};

class SegmentMetaInventory;

// A shared, cheap-to-copy handle of one registered record. Copies see the same record.
class SegmentMeta {
 public:
  const SegmentId& id() const { return inner_->segment_id; }
  std::uint32_t max_doc() const { return inner_->max_doc; }
  std::uint32_t num_deleted_docs() const {
    return inner_->deletes ? inner_->deletes->num_deleted_docs : 0;
  }
  bool has_deletes() const { return num_deleted_docs() != 0; }
  std::uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  std::optional<Opstamp> delete_opstamp() const {
    if (!inner_->deletes) return std::nullopt;
    return inner_->deletes->opstamp;
  }
  const std::optional<DeleteMeta>& deletes() const { return inner_->deletes; }
  bool include_temp_doc_store() const { return inner_->include_temp_doc_store->load(); }

  // The file name of one component relative to the index folder.
  std::string relative_path(SegmentComponent component) const;
  // Every file name of the segment (".store.temp" only while the temporary store flag is set).
  std::set<std::string> list_files() const;

  // A finished segment: the record must have max_doc 0 and no deletes (a caller's contract).
  SegmentMeta with_max_doc(std::uint32_t max_doc) const;
  // New deletes up to `opstamp`; num_deleted_docs must not exceed max_doc (a caller's contract).
  SegmentMeta with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const;
  // Clears the temporary-store flag for every copy of this handle.
  void clear_temp_doc_store() const { inner_->include_temp_doc_store->store(false); }

  // Number of handles of this record that exist (for tests and diagnostics).
  long use_count() const { return inner_.use_count(); }

 private:
  friend class SegmentMetaInventory;
  SegmentMeta(std::shared_ptr<const InnerSegmentMeta> inner,
              std::shared_ptr<Inventory<InnerSegmentMeta>> inventory)
      : inner_(std::move(inner)), inventory_(std::move(inventory)) {}
  std::shared_ptr<const InnerSegmentMeta> inner_;
  std::shared_ptr<Inventory<InnerSegmentMeta>> inventory_;
};

// The live segment metas of one index; copies share the same inventory.
class SegmentMetaInventory {
 public:
  SegmentMetaInventory() : inventory_(std::make_shared<Inventory<InnerSegmentMeta>>()) {}

  SegmentMeta track(InnerSegmentMeta meta) const {
    return SegmentMeta(inventory_->track(std::move(meta)), inventory_);
  }
  // Every segment meta that still has a handle somewhere.
  std::vector<SegmentMeta> all() const;

 private:
  std::shared_ptr<Inventory<InnerSegmentMeta>> inventory_;
};

// A new record with a random id, max_doc 0, no deletes, temporary store flag set.
InnerSegmentMeta new_inner_segment_meta();

std::string debug_string(const DeleteMeta& d);
// InnerSegmentMeta { segment_id: Seg("0123abcd"), max_doc: 10, deletes: None,
// include_temp_doc_store: true }; deletes present are Some(DeleteMeta { ... }).
std::string debug_string(const InnerSegmentMeta& m);

}  // namespace morvane::index
