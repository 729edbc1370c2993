/*
 * Walks a JSON value depth first and hands each leaf that has a term form to the sink as a term,
 * while numbering the key paths it meets. The walk shares one path writer and one term buffer
 * through the context: objects push and pop keys around their members, and each leaf rewrites the
 * buffer after its header. The caller must have set up the buffer, path and positions before the
 * walk. Path numbers follow first sight, and the ordering methods later relate them to byte order.
 */
#include "morvane/src/schema/json_indexing.h"

#include <algorithm>
#include <numeric>

#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"

namespace morvane::schema {

// Looks up the cleaned path, so "a\0b" and "a0b" get the same number. The scratch string is reused
// between calls to spare an allocation per leaf.
std::uint32_t PathToUnorderedId::get_or_allocate_unordered_id(std::string_view path) {
  scratch_.assign(path);
  std::replace(scratch_.begin(), scratch_.end(), '\0', '0');
  const auto it = ids_.find(scratch_);
  if (it != ids_.end()) return it->second;
  // Keeps the next number within 32 bits, the width it has inside a term.
  KEL_ASSERT(paths_.size() < UINT32_MAX);
  const auto id = static_cast<std::uint32_t>(paths_.size());
  const auto inserted = ids_.emplace(scratch_, id).first;
  // Keys of an unordered_map stay at their address when it rehashes, so the stored pointer remains
  // good as more paths arrive.
  paths_.push_back(&inserted->first);
  return id;
}

// Sorts the numbers by path, then inverts that list. Paths "c", "a", "b" numbered 0, 1, 2 sort to
// 1, 2, 0, and the result is {2, 0, 1}: "c" has rank 2.
std::vector<std::uint32_t> PathToUnorderedId::unordered_id_to_ordered_id() const {
  std::vector<std::uint32_t> by_rank(paths_.size());
  std::iota(by_rank.begin(), by_rank.end(), 0u);
  std::sort(by_rank.begin(), by_rank.end(), [&](std::uint32_t a, std::uint32_t b) { return *paths_[a] < *paths_[b]; });
  std::vector<std::uint32_t> out(paths_.size());
  for (std::uint32_t rank = 0; rank < by_rank.size(); ++rank) out[by_rank[rank]] = rank;
  return out;
}

// Sorts by the same byte order as unordered_id_to_ordered_id, so a rank from there indexes this
// list. The views refer to the keys of ids_ and must not outlive this object.
std::vector<std::string_view> PathToUnorderedId::ordered_paths() const {
  std::vector<std::string_view> out;
  out.reserve(paths_.size());
  for (const std::string* p : paths_) out.emplace_back(*p);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Cuts the term buffer to its header and appends the path number and the leaf type code.
void start_leaf(JsonIndexingContext& ctx, std::uint32_t path_id, Type leaf) {
  Term& t = *ctx.term_buffer;
  // Removes what the previous leaf left behind; the header with the field stays.
  t.truncate(kTermHeaderLen);
  std::uint8_t bytes[5];
  common::store_be<std::uint32_t>(bytes, path_id);
  bytes[4] = static_cast<std::uint8_t>(leaf);
  t.append_bytes(bytes);
}

void number_leaf(JsonIndexingContext& ctx, Type leaf, std::uint64_t encoded) {
  const std::uint32_t path_id = ctx.paths->get_or_allocate_unordered_id(ctx.path->as_bytes());
  start_leaf(ctx, path_id, leaf);
  ctx.term_buffer->append_u64(encoded);
  // Non-text leaves are all reported at position 0.
  ctx.sink->subscribe(ctx.doc, 0, *ctx.term_buffer);
}

}  // namespace

void index_json_object(JsonIndexingContext& ctx, const ValueObject& object) {
  for (const auto& [name, value] : object) {
    // The pop after each value restores the parent's path for the next member.
    ctx.path->push(name);
    index_json_value(ctx, value.as_value());
    ctx.path->pop();
  }
}

void index_json_value(JsonIndexingContext& ctx, ValueView value) {
  using Leaf = ValueView::LeafKind;
  switch (value.shape()) {
    case ValueView::Shape::Object:
      index_json_object(ctx, value.object());
      return;
    case ValueView::Shape::Array:
      // No key is pushed for an element, so all elements share one path and, for texts, one
      // running position.
      for (const OwnedValue& e : value.array()) index_json_value(ctx, e.as_value());
      return;
    case ValueView::Shape::Leaf:
      break;
  }
  switch (value.leaf_kind()) {
    case Leaf::Null:
      return;
    case Leaf::U64:
      number_leaf(ctx, Type::U64, value.as_u64());
      return;
    case Leaf::I64:
      number_leaf(ctx, Type::I64, i64_to_u64(value.as_i64()));
      return;
    case Leaf::F64:
      number_leaf(ctx, Type::F64, f64_to_u64(value.as_f64()));
      return;
    case Leaf::Bool:
      number_leaf(ctx, Type::Bool, value.as_bool() ? 1 : 0);
      return;
    case Leaf::Date: {
      const std::int64_t secs = value.as_date().into_timestamp_secs();
      // Dates are indexed in whole seconds, expressed as nanoseconds: 2 s becomes 2'000'000'000.
      // Fractions of a second do not reach the term.
      number_leaf(ctx, Type::Date, i64_to_u64(secs * 1'000'000'000));
      return;
    }
    case Leaf::Str: {
      auto tokens = ctx.analyzer->box_token_stream(value.as_str());
      const std::uint32_t path_id = ctx.paths->get_or_allocate_unordered_id(ctx.path->as_bytes());
      start_leaf(ctx, path_id, Type::Str);
      // Creates a zeroed entry at the first text of this path; later texts in the same field and
      // document find the counts already advanced by the sink.
      IndexingPosition& position = (*ctx.positions)[path_id];
      ctx.sink->index_text(ctx.doc, *tokens, *ctx.term_buffer, position);
      return;
    }
    case Leaf::Facet:
    case Leaf::Bytes:
    case Leaf::IpAddr:
    case Leaf::PreTokStr:
      return;  // no term form inside a JSON field
  }
}

}  // namespace morvane::schema
