/*
 * Derives a segment's file names from its id and makes changed versions of its metadata. A change
 * does not edit the tracked record: with_max_doc and with_delete_meta build a new one with the
 * same id and track it in the same inventory, so the older record stays listed while someone still
 * holds it.
 */
#include "morvane/src/index/segment_meta.h"

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace morvane::index {

std::string SegmentMeta::relative_path(SegmentComponent component) const {
  std::string path = id().uuid_string();
  switch (component) {
    case SegmentComponent::Postings: return path + ".idx";
    case SegmentComponent::Positions: return path + ".pos";
    case SegmentComponent::FastFields: return path + ".fast";
    case SegmentComponent::FieldNorms: return path + ".fieldnorm";
    case SegmentComponent::Terms: return path + ".term";
    case SegmentComponent::Store: return path + ".store";
    case SegmentComponent::TempStore: return path + ".store.temp";
    // The stamp is part of the name, so deletes at a new stamp get a file of their own: stamp 7
    // gives "<id>.7.del". Without deletes the stamp is 0.
    case SegmentComponent::Delete:
      return common::format("{}.{}.del", path, delete_opstamp().value_or(0));
  }
  common::fatal("unknown segment component");
}

// Names the files a segment may have, without looking at the folder: the delete file is included
// even when nothing is deleted.
std::set<std::string> SegmentMeta::list_files() const {
  std::set<std::string> files;
  const bool with_temp = include_temp_doc_store();
  for (SegmentComponent c : kAllComponents) {
    if (c == SegmentComponent::TempStore && !with_temp) continue;
    files.insert(relative_path(c));
  }
  return files;
}

SegmentMeta SegmentMeta::with_max_doc(std::uint32_t max_doc) const {
  // Only a segment still at max_doc 0, as new_inner_segment_meta makes it, may be given its size.
  KEL_ASSERT(inner_->max_doc == 0);
  if (inner_->deletes) common::fatal("assertion failed: a finished segment has no deletes");
  InnerSegmentMeta next{inner_->segment_id, max_doc, std::nullopt,
                        std::make_shared<std::atomic<bool>>(true)};
  return SegmentMeta(inventory_->track(std::move(next)), inventory_);
}

SegmentMeta SegmentMeta::with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const {
  // Equality is allowed: every document may be deleted. The count replaces an earlier one and is
  // not added to it.
  if (num_deleted_docs > inner_->max_doc)
    common::fatal("There cannot be more deleted docs than there are docs.");
  InnerSegmentMeta next{inner_->segment_id, inner_->max_doc, DeleteMeta{num_deleted_docs, opstamp},
                        std::make_shared<std::atomic<bool>>(true)};
  return SegmentMeta(inventory_->track(std::move(next)), inventory_);
}

std::vector<SegmentMeta> SegmentMetaInventory::all() const {
  std::vector<SegmentMeta> out;
  // Each handle carries the inventory along, so that metas derived from it are tracked there too.
  for (auto& item : inventory_->list()) out.push_back(SegmentMeta(std::move(item), inventory_));
  return out;
}

InnerSegmentMeta new_inner_segment_meta() {
  return InnerSegmentMeta{SegmentId::generate_random(), 0, std::nullopt,
                          std::make_shared<std::atomic<bool>>(true)};
}

std::string debug_string(const DeleteMeta& d) {
  return common::format("DeleteMeta { num_deleted_docs: {}, opstamp: {} }", d.num_deleted_docs,
                        d.opstamp);
}

std::string debug_string(const InnerSegmentMeta& m) {
  const std::string deletes = m.deletes ? "Some(" + debug_string(*m.deletes) + ")" : "None";
  // A record built without a flag protects no temporary store: shown as false.
  const bool temp = m.include_temp_doc_store && m.include_temp_doc_store->load();
  return common::format(
      "InnerSegmentMeta { segment_id: {}, max_doc: {}, deletes: {}, include_temp_doc_store: {} }",
      debug_string(m.segment_id), m.max_doc, deletes, temp ? "true" : "false");
}

}  // namespace morvane::index
