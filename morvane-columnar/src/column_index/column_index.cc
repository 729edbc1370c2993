/*
 * Translates between documents and value rows for the four kinds of index, and reads and writes
 * their bytes. ColumnIndex switches on its kind and leaves the optional and multi-valued work to
 * the classes it holds. A range search uses it in two steps: the document range becomes a row
 * range, the values are searched there, and the rows found are turned back into documents in the
 * same vector.
 */
#include "morvane-columnar/src/column_index/column_index.h"

#include "morvane-columnar/src/column_values/u64_codecs.h"

namespace morvane::columnar {

// There is one more entry than documents, and the last one is the total. The starts 0, 2, 2, 5
// describe 3 documents and 5 rows, with document 1 empty.
MultiValueIndex::MultiValueIndex(ColumnValuesPtr<uint32_t> start_index) : start_index_(std::move(start_index)) {
  const uint32_t n = start_index_->num_vals();
  KEL_ASSERT(n > 0);
  num_docs_ = n - 1;
  total_ = start_index_->get_val(num_docs_);
}

common::Result<MultiValueIndex, IoErrorPtr> MultiValueIndex::open(common::OwnedBytes bytes) {
  ColumnValuesPtr<uint32_t> starts = KEL_TRY(open_u64_column_values<uint32_t>(std::move(bytes)));
  // Turned into an error here because the constructor asserts at least one entry; with none, its n
  // - 1 would wrap around.
  if (starts->num_vals() == 0) return common::err(invalid_data("multi-valued index without row starts"));
  return MultiValueIndex(std::move(starts));
}

RowRange MultiValueIndex::value_row_ids(uint32_t doc) const {
  if (doc >= num_docs_) return {total_, total_};
  const uint32_t s = start(doc);
  // The maximum keeps damaged starts from giving a reversed range. With starts 0, 4, 2, 5,
  // document 1 yields the empty range [4, 4).
  return {s, std::max(s, start(doc + 1))};
}

RowRange MultiValueIndex::doc_range_to_row_range(RowRange docs) const {
  if (num_docs_ == 0) return {0, 0};
  // The end is taken one document further where there is one. For starts 0, 2, 2, 5 and documents
  // [0, 1), e is 2 and the rows are [0, 2). The minimum keeps e at or below num_docs_, the last
  // entry, and needs num_docs_ to be nonzero, hence the early return.
  const uint32_t e = std::min(docs.end, num_docs_ - 1) + 1;
  const uint32_t s = std::min(docs.start, e);
  const uint32_t row_start = start(s);
  return {row_start, std::max(row_start, start(e))};
}

// Walks rows and starts forward together, so the rows must be increasing. With starts 0, 2, 2, 5,
// the rows 0, 1, 3 become documents 0 and 2.
void MultiValueIndex::rows_to_docs_in_place(uint32_t docid_start, std::vector<uint32_t>& rows) const {
  if (num_docs_ == 0) {
    rows.clear();
    return;
  }
  uint32_t d = std::min(docid_start, num_docs_ - 1);
  size_t written = 0;
  for (const uint32_t r : rows) {
    while (d + 1 < num_docs_ && start(d + 1) <= r) ++d;
    // At most one document is written for each row read, so writing never overtakes reading and no
    // second vector is needed. Comparing with the last one written is enough to drop repeats,
    // since d never goes back.
    if (written == 0 || rows[written - 1] != d) rows[written++] = d;
  }
  rows.resize(written);
}

common::Result<ColumnIndex, IoErrorPtr> ColumnIndex::deserialize(common::OwnedBytes bytes) {
  // Has to precede the slice and the read of the kind byte, both of which assume at least one
  // byte.
  if (bytes.is_empty()) return common::err(unexpected_eof("Failed to deserialize column index. Empty buffer."));
  common::OwnedBytes payload = bytes.slice(1, bytes.len());
  switch (bytes[0]) {
    case 0: return ColumnIndex::full();
    case 1: return ColumnIndex(KEL_TRY(OptionalIndex::open(std::move(payload))));
    case 2: return ColumnIndex(KEL_TRY(MultiValueIndex::open(std::move(payload))));
    default: return common::err(invalid_data("Invalid data"));
  }
}

uint32_t ColumnIndex::num_docs(uint32_t num_vals) const {
  switch (kind()) {
    case Kind::Empty: return std::get<EmptyIndex>(v_).num_docs;
    case Kind::Full: return num_vals;
    case Kind::Optional: return optional()->num_rows();
    case Kind::Multivalued: return multivalued()->num_docs();
  }
  return 0;
}

RowRange ColumnIndex::value_row_ids(uint32_t doc) const {
  switch (kind()) {
    case Kind::Empty: return {};
    case Kind::Full: return {doc, doc + 1};
    case Kind::Optional: {
      // A document's row is its rank, the number of documents with a value before it.
      const std::optional<uint32_t> r = optional()->rank_if_exists(doc);
      return r ? RowRange{*r, *r + 1} : RowRange{};
    }
    case Kind::Multivalued: return multivalued()->value_row_ids(doc);
  }
  return {};
}

RowRange ColumnIndex::doc_range_to_row_range(RowRange docs) const {
  switch (kind()) {
    case Kind::Empty: return {};
    case Kind::Full: return docs;
    // If documents 1, 4 and 6 have values, the range [2, 6) gives ranks 1 and 2, so just row 1. A
    // reversed input range is treated as empty.
    case Kind::Optional: return {optional()->rank(docs.start), optional()->rank(std::max(docs.start, docs.end))};
    case Kind::Multivalued: return multivalued()->doc_range_to_row_range(docs);
  }
  return {};
}

void ColumnIndex::rows_to_docs_in_place(uint32_t docid_start, std::vector<uint32_t>& rows) const {
  switch (kind()) {
    case Kind::Empty: rows.clear(); return;
    case Kind::Full: return;
    case Kind::Optional: {
      // One cursor serves the whole vector, relying on the rows being increasing. Each row belongs
      // to a different document, so the length stays the same.
      OptionalIndex::SelectCursor cursor = optional()->select_cursor();
      for (uint32_t& r : rows) r = cursor.select(r);
      return;
    }
    case Kind::Multivalued: multivalued()->rows_to_docs_in_place(docid_start, rows); return;
  }
}

bool ColumnIndex::has_value(uint32_t doc) const {
  switch (kind()) {
    case Kind::Empty: return false;
    case Kind::Full: return true;
    case Kind::Optional: return optional()->contains(doc);
    case Kind::Multivalued: return !multivalued()->value_row_ids(doc).empty();
  }
  return false;
}

namespace {

// The row starts widened to u64 for the codecs.
class WidenedSource final : public ColumnValueSource<uint64_t> {
 public:
  // Keeps only a reference, so the inner source must outlive this object.
  explicit WidenedSource(const ColumnValueSource<uint32_t>& inner) : inner_(inner) {}
  std::unique_ptr<ValueChunks<uint64_t>> iter_values() const override {
    struct Chunks final : ValueChunks<uint64_t> {
      explicit Chunks(std::unique_ptr<ValueChunks<uint32_t>> in) : in_(std::move(in)) {}
      std::span<const uint64_t> next_chunk() override {
        // The inner chunk is used up before the next is fetched, since pending_ only points into
        // it. An empty chunk from the inner source passes through as an empty result.
        if (pending_.empty()) pending_ = in_->next_chunk();
        // Large chunks are widened in pieces to bound the buffer: 10000 values come out as 4096,
        // 4096 and 1808. The returned span points into buf_ and is overwritten by the next call.
        const size_t n = std::min<size_t>(pending_.size(), 4096);
        buf_.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        pending_ = pending_.subspan(n);
        return buf_;
      }
      std::unique_ptr<ValueChunks<uint32_t>> in_;
      std::span<const uint32_t> pending_;
      std::vector<uint64_t> buf_;
    };
    return std::make_unique<Chunks>(inner_.iter_values());
  }

 private:
  const ColumnValueSource<uint32_t>& inner_;
};

}  // namespace

common::Result<uint32_t, IoErrorPtr> serialize_column_index(const SerializableColumnIndex& index, ByteSink& sink) {
  // Counting starts before the kind byte, so the result covers the whole index. A full index
  // writes nothing else and returns 1.
  fst::raw::CountingSink out(sink);
  const uint8_t kind = static_cast<uint8_t>(index.cardinality);
  KEL_TRY_STATUS(out.write(std::span<const uint8_t>(&kind, 1)));
  switch (index.cardinality) {
    case Cardinality::Full: break;
    case Cardinality::Optional:
      KEL_ASSERT(index.rows != nullptr);
      (void)KEL_TRY(serialize_optional_index(*index.rows, index.num_docs, out));
      break;
    case Cardinality::Multivalued:
      KEL_ASSERT(index.rows != nullptr);
      KEL_TRY_STATUS(serialize_u64_based_column_values(WidenedSource(*index.rows), kRowStartCodecs, out));
      break;
  }
  return static_cast<uint32_t>(out.count());
}

}  // namespace morvane::columnar
