/*
 * Feeds tokens into the in-memory term index and, at flush, writes that index out field by field.
 * index_text appends each token to a shared term buffer and passes the key to subscribe, while the
 * factories choose a writer for each schema field. serialize_postings collects the index entries,
 * sorts them, and hands each field's run to the writer that recorded it, since that writer knows
 * how its recorders are laid out.
 */
#include "morvane/src/postings/postings_writer.h"

#include <algorithm>

#include "morvane-common/byte_order.h"
#include "morvane-common/log.h"
#include "morvane/src/postings/json_postings_writer.h"

namespace morvane::postings {

void warn_dropped_token(size_t len) {
  KEL_LOG_WARN("morvane::postings::postings_writer",
               "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN "
               "in the documentation for more information.",
               len, MAX_TOKEN_LEN);
}

void PostingsWriter::index_text(uint32_t doc, tokenizer::TokenStream& tokens,
                                schema::Term& term_buffer, IndexingContext& ctx,
                                schema::IndexingPosition& position) {
  // What the buffer holds on entry is the key prefix shared by all tokens. It is restored for each
  // token and again at the end, so the caller can go on using the buffer.
  const size_t prefix_len = term_buffer.serialized().size();
  uint32_t num_tokens = 0;
  uint32_t end = position.end_position;
  while (tokens.advance()) {
    const tokenizer::Token& token = tokens.token();
    if (token.text.size() > MAX_TOKEN_LEN) {
      warn_dropped_token(token.text.size());
      // A dropped token is not counted and does not move end, yet later tokens keep their places
      // because token.position comes from the stream.
      continue;
    }
    term_buffer.truncate(prefix_len);
    term_buffer.append_text(token.text);
    // Token positions count from the start of this value, so the base must not change inside the
    // loop. Three tokens at 0, 1, 2 of length 1 give end = 3 and store 4; the next value then
    // starts at 4, leaving 3 empty.
    const uint32_t start = position.end_position + static_cast<uint32_t>(token.position);
    end = std::max<uint32_t>(end, start + static_cast<uint32_t>(token.position_length));
    subscribe(doc, start, term_buffer.serialized(), ctx);
    ++num_tokens;
  }
  // One empty position between two values of the same field in a document.
  position.end_position = end + 1;
  position.num_tokens += num_tokens;
  term_buffer.truncate(prefix_len);
}

std::unique_ptr<PostingsWriter> postings_writer_for_option(schema::IndexRecordOption option) {
  switch (option) {
    case schema::IndexRecordOption::Basic: return std::make_unique<DocsPostingsWriter>();
    case schema::IndexRecordOption::WithFreqs: return std::make_unique<FreqsPostingsWriter>();
    case schema::IndexRecordOption::WithFreqsAndPositions:
      return std::make_unique<PositionsPostingsWriter>();
  }
  // Reached by a value outside the enumerators, which gets the docs-only writer.
  return std::make_unique<DocsPostingsWriter>();
}

std::unique_ptr<PostingsWriter> postings_writer_for_field(const schema::FieldEntry& entry) {
  const schema::FieldType& type = entry.field_type();
  switch (type.kind()) {
    case schema::FieldKind::Str:
      // A type without text indexing settings falls back to recording documents alone.
      return postings_writer_for_option(type.text_indexing() ? type.text_indexing()->record
                                                             : schema::IndexRecordOption::Basic);
    case schema::FieldKind::JsonObject: {
      const auto option = type.text_indexing() ? type.text_indexing()->record
                                               : schema::IndexRecordOption::Basic;
      return std::make_unique<JsonPostingsWriter>(option);
    }
    default:
      return std::make_unique<DocsPostingsWriter>();
  }
}

PerFieldPostingsWriter PerFieldPostingsWriter::for_schema(const schema::Schema& schema) {
  PerFieldPostingsWriter w;
  // One writer per schema entry, pushed in the order of the schema's fields.
  for (const schema::FieldEntry& entry : schema.fields()) w.writers_.push_back(postings_writer_for_field(entry));
  return w;
}

common::Status<EngineError> serialize_postings(const IndexingContext& ctx,
                                               const schema::Schema& schema,
                                               PerFieldPostingsWriter& writers,
                                               const schema::PathToUnorderedId& json_paths,
                                               const fieldnorm::FieldNormReaders* norms,
                                               const OldToNew* mapping,
                                               InvertedIndexSerializer& serializer) {
  const std::vector<uint32_t> unordered_to_ordered = json_paths.unordered_id_to_ordered_id();
  const std::vector<std::string_view> ordered_paths = json_paths.ordered_paths();
  std::vector<TermEntry> entries;
  entries.reserve(ctx.term_index.len());
  // Entries hold spans into the index's keys and addresses of its recorders, not copies, so ctx
  // must stay unchanged until the last field is written.
  ctx.term_index.for_each([&](std::span<const uint8_t> key, stacker::Addr value) {
    TermEntry e;
    e.full_key = key;
    e.recorder = value;
    e.field = common::load_be<uint32_t>(key.data());
    const bool json = e.field < schema.num_fields() &&
                      schema.get_field_entry(schema::Field{e.field}).field_type().kind() ==
                          schema::FieldKind::JsonObject;
    // A JSON key has 4 bytes of field, 1 of type and 4 of path number, so the leaf type begins at
    // byte 9.
    if (json && key.size() >= 9) {
      const uint32_t unordered = common::load_be<uint32_t>(key.data() + 5);
      // Path numbers were given out in order of arrival; the mapped number also indexes
      // ordered_paths, which is passed to the writers.
      e.path_id = unordered < unordered_to_ordered.size() ? unordered_to_ordered[unordered] : unordered;
      e.term = key.subspan(9);
    } else {
      // Skips the field number and the type code; the min keeps a shorter key from cutting past
      // its end.
      e.term = key.subspan(std::min<size_t>(5, key.size()));
    }
    entries.push_back(e);
  });
  // Sorting by field first makes each field one contiguous run, and by path next puts a JSON
  // path's terms side by side. Terms compare as unsigned bytes, a prefix before its extensions.
  std::sort(entries.begin(), entries.end(), [](const TermEntry& a, const TermEntry& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.path_id != b.path_id) return a.path_id < b.path_id;
    return std::lexicographical_compare(a.term.begin(), a.term.end(), b.term.begin(), b.term.end());
  });
  // Each pass takes one run. With entries of fields 0, 0, 2 the runs are 0..2 and 2..3, and field
  // 1, having no terms, is not opened.
  for (size_t start = 0; start < entries.size();) {
    const uint32_t field = entries[start].field;
    size_t end = start;
    while (end < entries.size() && entries[end].field == field) ++end;
    PostingsWriter& writer = writers.get_for_field(schema::Field{field});
    std::optional<fieldnorm::FieldNormReader> field_norms;
    // Stays empty when the caller has no norms, in which case the postings are written without
    // computed block-max data.
    if (norms) field_norms = KEL_TRY(norms->get_field(field));
    FieldSerializer fs = KEL_TRY(serializer.open_field(schema::Field{field},
                                                       writer.total_num_tokens(), field_norms));
    KEL_TRY_STATUS(writer.serialize(std::span(entries).subspan(start, end - start), ordered_paths,
                                    mapping, ctx, fs));
    // Closed before the next field is opened; an error in any step ends the whole flush.
    KEL_TRY_STATUS(fs.close());
    start = end;
  }
  return common::Unit{};
}

}  // namespace morvane::postings
