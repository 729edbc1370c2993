/*
 * Turns in-memory test documents into real segment files and index metadata. content_of gathers
 * terms, postings, lengths and stored documents per segment, and write_segment passes them to the
 * serializers for each component file. The SegmentMeta it returns can go through write_deletes,
 * which writes an alive set and gives back an updated meta. Nothing is listed in the index's
 * metadata until commit saves the metas it is given, so it comes last.
 */
#include "morvane/src/core/testing/test_segments.h"

#include <algorithm>

#include "morvane-common/bitset.h"
#include "morvane/src/directory/composite_file.h"
#include "morvane/src/directory/ram_directory.h"
#include "morvane/src/fastfield/writer.h"
#include "morvane/src/fieldnorm/code.h"
#include "morvane/src/fieldnorm/writer.h"
#include "morvane/src/index/alive_bitset.h"
#include "morvane/src/postings/serializer.h"
#include "morvane/src/schema/term.h"
#include "morvane/src/store/writer.h"

namespace morvane::core::testing {

using common::err;
using index::SegmentComponent;

namespace {

// The path is derived from the meta passed in, so the caller decides which version of the
// segment's meta names the file.
Result<directory::BufferedWriter, EngineError> open_write(const index::Index& index, const index::SegmentMeta& meta,
                                                          SegmentComponent c) {
  auto w = index.directory().open_write(meta.relative_path(c));
  if (!w.ok()) return err(EngineError(std::move(w).error()));
  return std::move(w).value();
}

// Converts an I/O status to the engine's error type, so that KEL_TRY_STATUS can return it from the
// functions below.
Status<EngineError> io(common::Status<common::IoErrorPtr> s) {
  if (!s.ok()) return err(EngineError(std::move(s).error()));
  return common::ok_unit;
}

// Compares with the last entry alone, so documents must be added in increasing order. For the
// tokens "a b a" in document 4, "a" ends up with one entry of term_freq 2 and positions 0 and 2.
void add_posting(TestField& field, std::vector<uint8_t> value, uint32_t doc, uint32_t position) {
  std::vector<TestPosting>& list = field.terms[std::move(value)];
  if (list.empty() || list.back().doc != doc) list.push_back({doc, 0, {}});
  list.back().term_freq += 1;
  list.back().positions.push_back(position);
}

// Adds to the length already there, so a field with two numeric values in one document gets length
// 2. Skipped documents are filled with 0: a first call for document 2 with length 3 gives 0, 0, 3.
void set_length(TestField& field, uint32_t doc, uint32_t length) {
  if (field.lengths.size() <= doc) field.lengths.resize(doc + 1, 0);
  field.lengths[doc] += length;
}

}  // namespace

// The bytes become the term unchanged; no tokenizer or case folding is applied.
std::vector<uint8_t> text_value(std::string_view text) { return {text.begin(), text.end()}; }

// A document's id is its index in `docs`. Text tokens get their index as position, while each
// numeric value is a single token at position 0. Equal numbers in the same document therefore
// raise term_freq and repeat position 0.
SegmentContent content_of(std::span<const TestDocument> docs) {
  SegmentContent content;
  content.max_doc = static_cast<uint32_t>(docs.size());
  for (uint32_t doc = 0; doc < docs.size(); ++doc) {
    const TestDocument& d = docs[doc];
    for (const auto& [field, tokens] : d.text) {
      TestField& f = content.fields[field.id];
      for (uint32_t i = 0; i < tokens.size(); ++i) add_posting(f, text_value(tokens[i]), doc, i);
      set_length(f, doc, static_cast<uint32_t>(tokens.size()));
    }
    for (const auto& [field, v] : d.u64s) {
      TestField& f = content.fields[field.id];
      add_posting(f, schema::encode_u64_value(v), doc, 0);
      set_length(f, doc, 1);
    }
    for (const auto& [field, v] : d.i64s) {
      TestField& f = content.fields[field.id];
      add_posting(f, schema::encode_i64_value(v), doc, 0);
      set_length(f, doc, 1);
    }
    // Pushed once per document, also when nothing is stored, so that the index in `stored` matches
    // the document id.
    content.stored.push_back(d.stored);
  }
  return content;
}

Result<index::Index, EngineError> create_ram_index(schema::Schema schema) {
  return index::Index::open_or_create(directory::RamDirectory(), std::move(schema));
}

Result<index::SegmentMeta, EngineError> write_segment(const index::Index& index, std::span<const TestDocument> docs) {
  return write_segment(index, content_of(docs));
}

// Writes the files of a new segment but does not add it to the index. Hand-built content may be
// uneven: `lengths` and `stored` can be shorter than max_doc, and the loops below fill in or skip
// accordingly.
Result<index::SegmentMeta, EngineError> write_segment(const index::Index& index, const SegmentContent& content) {
  const schema::Schema& schema = index.schema();
  const index::Segment segment = index.new_segment();
  const index::SegmentMeta& meta = segment.meta;

  // Field norms first: the postings serializer reads them to record block maxima.
  fieldnorm::FieldNormsWriter norms = fieldnorm::FieldNormsWriter::for_schema(schema);
  for (const auto& [field, f] : content.fields) {
    if (!norms.has_norms(field)) continue;
    // Lengths past max_doc are ignored. Zero lengths are not recorded, and the padding after the
    // loop brings the norms up to max_doc.
    for (uint32_t doc = 0; doc < f.lengths.size() && doc < content.max_doc; ++doc) {
      if (f.lengths[doc] != 0) norms.record(doc, field, f.lengths[doc]);
    }
  }
  norms.pad_to_max_doc(content.max_doc);

  {
    postings::InvertedIndexSerializer serializer(
        schema, KEL_TRY(open_write(index, meta, SegmentComponent::Terms)),
        KEL_TRY(open_write(index, meta, SegmentComponent::Postings)),
        KEL_TRY(open_write(index, meta, SegmentComponent::Positions)));
    for (const auto& [field, f] : content.fields) {
      // A field can be present without terms, for instance when its token list was empty. It gets
      // no section, and SegmentReader::inverted_index then answers with an empty reader.
      if (f.terms.empty()) continue;
      const schema::FieldEntry& entry = schema.get_field_entry(schema::Field{field});
      const schema::IndexRecordOption option = entry.field_type().index_record_option();
      // The comparison relies on the record options being ordered by how much they keep, so
      // positions imply frequencies.
      const bool with_freqs = option >= schema::IndexRecordOption::WithFreqs;
      const bool with_positions = option == schema::IndexRecordOption::WithFreqsAndPositions;
      std::optional<fieldnorm::FieldNormReader> field_norms;
      if (norms.has_norms(field)) {
        field_norms = fieldnorm::FieldNormReader::from_bytes(common::OwnedBytes(norms.section_bytes(field, nullptr)));
      }
      // Summed in 64 bits because many 32-bit lengths could overflow a smaller total. A given
      // total_num_tokens takes precedence over the sum.
      uint64_t total = 0;
      for (uint32_t n : f.lengths) total += n;
      auto fs = serializer.open_field(schema::Field{field}, f.total_num_tokens.value_or(total), field_norms);
      if (!fs.ok()) return err(EngineError(std::move(fs).error()));
      std::vector<uint32_t> deltas;
      for (const auto& [value, list] : f.terms) {
        // The list size is the number of documents with the term, since add_posting keeps one
        // entry per document.
        KEL_TRY_STATUS(io(fs->new_term(value, static_cast<uint32_t>(list.size()), with_freqs)));
        for (const TestPosting& p : list) {
          deltas.clear();
          if (with_positions) {
            // Positions are written as differences: 2, 5, 9 become 2, 3, 4. With no positions
            // given, a term_freq of 3 stands for 0, 1, 2 and becomes 0, 1, 1. Given positions must
            // number at least term_freq and must not decrease, as the subtraction is unsigned.
            uint32_t prev = 0;
            for (uint32_t i = 0; i < p.term_freq; ++i) {
              const uint32_t pos = p.positions.empty() ? i : p.positions[i];
              deltas.push_back(pos - prev);
              prev = pos;
            }
          }
          fs->write_doc(p.doc, with_freqs ? p.term_freq : 0, deltas);
        }
        KEL_TRY_STATUS(io(fs->close_term()));
      }
      KEL_TRY_STATUS(io(fs->close()));
    }
    KEL_TRY_STATUS(io(std::move(serializer).close()));
  }

  {
    directory::BufferedWriter w = KEL_TRY(open_write(index, meta, SegmentComponent::FieldNorms));
    // Serialized after the postings block, which still reads sections from `norms`.
    KEL_TRY_STATUS(io(norms.serialize(directory::CompositeWrite::wrap(std::move(w)), nullptr)));
  }

  {
    const index::IndexSettings& settings = index.settings();
    auto store = store::StoreWriter::create(KEL_TRY(open_write(index, meta, SegmentComponent::Store)),
                                            settings.docstore_compression,
                                            static_cast<uint32_t>(settings.docstore_blocksize), false);
    if (!store.ok()) return err(EngineError(std::move(store).error()));
    const schema::Document empty;
    // Each document id up to max_doc gets a record, an empty one where `stored` runs out, so that
    // ids and records stay aligned.
    for (uint32_t doc = 0; doc < content.max_doc; ++doc) {
      KEL_TRY_STATUS(io(store->store_document(schema, doc < content.stored.size() ? content.stored[doc] : empty)));
    }
    KEL_TRY_STATUS(io(std::move(*store).close()));
  }

  {
    auto fast_writer = KEL_TRY(fastfield::FastFieldsWriter::from_schema(schema, index.fast_field_tokenizers()));
    const schema::Document empty;
    // Fast values come from the stored documents, not from the terms in `fields`. Adding empty
    // documents for the rest matters here too: SegmentReader::open refuses a file whose row count
    // differs from max_doc.
    for (uint32_t doc = 0; doc < content.max_doc; ++doc) {
      KEL_TRY_STATUS(fast_writer.add_document(doc < content.stored.size() ? content.stored[doc] : empty));
    }
    directory::BufferedWriter fast = KEL_TRY(open_write(index, meta, SegmentComponent::FastFields));
    KEL_TRY_STATUS(io(std::move(fast_writer).serialize(fast, std::nullopt)));
    // serialize() borrows this writer, so it is still owned here and has to be terminated
    // separately.
    KEL_TRY_STATUS(io(fast.terminate()));
  }

  index::SegmentMeta finished = meta.with_max_doc(content.max_doc);
  finished.clear_temp_doc_store();
  return finished;
}

// Starts from a full set, so `deleted` must name all deleted documents, including those of an
// earlier call. The count is taken from the set: with 5 documents and the ids 1, 1, 3, three stay
// alive and num_deleted is 2. SegmentReader::open compares this number with the file.
Result<index::SegmentMeta, EngineError> write_deletes(const index::Index& index, const index::SegmentMeta& meta,
                                                      std::span<const uint32_t> deleted, index::Opstamp opstamp) {
  common::BitSet alive = common::BitSet::new_full(meta.max_doc());
  for (uint32_t doc : deleted) alive.remove(doc);
  const uint32_t num_deleted = meta.max_doc() - static_cast<uint32_t>(alive.len());
  index::SegmentMeta next = meta.with_delete_meta(num_deleted, opstamp);
  // The path is asked of `next`, the meta that a reader of the deletes will be opened with.
  directory::BufferedWriter w = KEL_TRY(open_write(index, next, SegmentComponent::Delete));
  KEL_TRY_STATUS(io(index::write_alive_bitset(alive, w)));
  return next;
}

// The saved metadata lists exactly the given segments. After write_deletes, pass the meta it
// returned in place of the older one, or the deletes will not be seen.
Status<EngineError> commit(const index::Index& index, const std::vector<index::SegmentMeta>& segments,
                           index::Opstamp opstamp) {
  index::IndexMeta meta;
  meta.index_settings = index.settings();
  meta.schema = index.schema();
  meta.segments = segments;
  meta.opstamp = opstamp;
  return index::save_metas(meta, index.directory());
}

}  // namespace morvane::core::testing
