/*
 * Streams one field at a time into three composite files. open_field starts the field's sections
 * and returns a FieldSerializer, which takes new_term, write_doc per document and close_term for
 * each term, then close. Postings and positions are encoded in memory and written out at
 * close_term, when the byte ranges become known and go into the term dictionary as the term's
 * value. The dictionary gets a key in new_term and its value in close_term, so the two calls must
 * pair up.
 */
#include "morvane/src/postings/serializer.h"

#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"

namespace morvane::postings {

using schema::IndexRecordOption;

FieldSerializer::FieldSerializer(IndexRecordOption mode,
                                 std::optional<fieldnorm::FieldNormReader> norms,
                                 uint64_t total_num_tokens, directory::CountingWriter& postings,
                                 directory::CountingWriter& positions)
    : postings_serializer_(mode, std::move(norms), total_num_tokens),
      postings_write_(&postings),
      positions_write_(&positions) {
  if (mode == IndexRecordOption::WithFreqsAndPositions) positions_serializer_.emplace();
}

IoStatus FieldSerializer::new_term(std::span<const uint8_t> term, uint32_t term_doc_freq,
                                   bool record_term_freq) {
  if (term_open_) common::fatal("Called new_term, while the previous term was not closed.");
  term_open_ = true;
  postings_serializer_.new_term(term_doc_freq, record_term_freq);
  // The ranges start empty at the bytes written so far, and doc_freq starts at 0 because write_doc
  // counts it; term_doc_freq goes only to the postings serializer and may be 0, as for a docs-only
  // recorder.
  current_ = termdict::TermInfo{0, {postings_written_, postings_written_},
                                {positions_written_, positions_written_}};
  return term_dictionary_->insert_key(term);
}

void FieldSerializer::write_doc(uint32_t doc, uint32_t term_freq,
                                std::span<const uint32_t> position_deltas) {
  ++current_.doc_freq;
  postings_serializer_.write_doc(doc, term_freq);
  if (positions_serializer_) {
    // A docs-only term in a positions field passes, since 0 equals the size of its empty deltas.
    KEL_ASSERT(term_freq == position_deltas.size());
    positions_serializer_->write_positions_delta(position_deltas);
  }
}

IoStatus FieldSerializer::close_term() {
  // Lets close() call this unconditionally, even for a field with no terms or whose last term is
  // already closed.
  if (!term_open_) return common::Unit{};
  buffer_.clear();
  postings_serializer_.close_term(current_.doc_freq, buffer_);
  KEL_TRY_STATUS(postings_write_->write_all(buffer_));
  // If the first term takes 10 bytes, its range is 0 to 10 and the next term starts at 10.
  postings_written_ += buffer_.size();
  current_.postings_range.end = postings_written_;
  if (positions_serializer_) {
    // The buffer is shared, so the postings bytes must be written and counted before it is reused
    // here.
    buffer_.clear();
    positions_serializer_->close_term(buffer_);
    KEL_TRY_STATUS(positions_write_->write_all(buffer_));
    positions_written_ += buffer_.size();
    current_.positions_range.end = positions_written_;
  }
  term_dictionary_->insert_value(current_);
  term_open_ = false;
  return common::Unit{};
}

IoStatus FieldSerializer::close() {
  KEL_TRY_STATUS(close_term());
  return term_dictionary_->finish();
}

InvertedIndexSerializer::InvertedIndexSerializer(schema::Schema schema,
                                                 directory::BufferedWriter terms,
                                                 directory::BufferedWriter postings,
                                                 directory::BufferedWriter positions)
    : schema_(std::move(schema)),
      terms_(std::make_unique<directory::CompositeWrite>(directory::CompositeWrite::wrap(std::move(terms)))),
      postings_(std::make_unique<directory::CompositeWrite>(directory::CompositeWrite::wrap(std::move(postings)))),
      positions_(std::make_unique<directory::CompositeWrite>(directory::CompositeWrite::wrap(std::move(positions)))) {}

common::Result<FieldSerializer, common::IoErrorPtr> InvertedIndexSerializer::open_field(
    schema::Field field, uint64_t total_num_tokens,
    std::optional<fieldnorm::FieldNormReader> norms) {
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  // Text and JSON fields keep what their indexing asks for; every other field only documents.
  const IndexRecordOption mode = entry.field_type().index_record_option();
  directory::CountingWriter& term_write = terms_->for_field(field.id);
  directory::CountingWriter& postings_write = postings_->for_field(field.id);
  directory::CountingWriter& positions_write = positions_->for_field(field.id);
  uint8_t tokens[8];
  common::store_le<uint64_t>(tokens, total_num_tokens);
  // Written directly to the section, so these 8 bytes never enter postings_written_ and term
  // ranges start at 0 after them.
  KEL_TRY_STATUS(postings_write.write_all(tokens));
  FieldSerializer s(mode, std::move(norms), total_num_tokens, postings_write, positions_write);
  // Held on the heap so that the sink's address stays the same when the FieldSerializer is moved
  // to the caller.
  s.term_sink_ = std::make_unique<FieldSerializer::Sink>(term_write);
  s.term_dictionary_.emplace(KEL_TRY(termdict::TermDictionaryBuilder::create(*s.term_sink_)));
  return s;
}

IoStatus InvertedIndexSerializer::close() && {
  // The first failure returns at once, leaving the remaining files unclosed by this call.
  KEL_TRY_STATUS(std::move(*terms_).close());
  KEL_TRY_STATUS(std::move(*postings_).close());
  return std::move(*positions_).close();
}

}  // namespace morvane::postings
