// In-memory postings writers: record (document, term, position) occurrences of one segment into
// the indexing term hash map, and replay them into the field serializers when the segment is
// flushed (serialize_postings).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "morvane-stacker/stacker.h"
#include "morvane/src/fieldnorm/readers.h"
#include "morvane/src/postings/recorder.h"
#include "morvane/src/schema/json_indexing.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/schema/term.h"
#include "morvane/src/tokenizer/token.h"

namespace morvane::postings {

// The longest token text that is indexed: 65,535 - 5, the room a term key leaves after its header.
inline constexpr size_t MAX_TOKEN_LEN = 65530;

// The in-memory index of one segment writer: term key → recorder (term index, with its own arena)
// and the recorders' byte lists (postings arena). Owned by one indexing thread.
struct IndexingContext {
  stacker::OwnedArenaHashMap term_index;
  stacker::MemoryArena arena;

  IndexingContext() = default;
  explicit IndexingContext(size_t table_capacity)
      : term_index(stacker::OwnedArenaHashMap::with_capacity(table_capacity)) {}
  size_t mem_usage() const { return term_index.mem_usage() + arena.mem_usage(); }
};

// One term of a field as the flush hands it to the field's writer.
struct TermEntry {
  uint32_t field = 0;
  uint32_t path_id = 0;                // ordered JSON path id; 0 outside JSON fields
  std::span<const uint8_t> term;       // the key after the 5-byte header (after the path id for JSON)
  std::span<const uint8_t> full_key;   // the whole key
  stacker::Addr recorder = stacker::kNullAddr;
};

// Logs that a token longer than MAX_TOKEN_LEN was left out.
void warn_dropped_token(size_t len);

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;
  // Records one occurrence of the term `key` (full term bytes) in `doc`.
  virtual void subscribe(uint32_t doc, uint32_t position, std::span<const uint8_t> key,
                         IndexingContext& ctx) = 0;
  // Replays every term of the field, in the given order, into `serializer`.
  // `ordered_paths` lists the segment's JSON paths in byte order (index = ordered id).
  virtual IoStatus serialize(std::span<const TermEntry> entries,
                             std::span<const std::string_view> ordered_paths,
                             const OldToNew* mapping, const IndexingContext& ctx,
                             FieldSerializer& serializer) = 0;
  // Records every token of one text value; `term_buffer` holds the header (and any JSON path
  // prefix), which is kept. Tokens longer than MAX_TOKEN_LEN are dropped with a warning.
  virtual void index_text(uint32_t doc, tokenizer::TokenStream& tokens, schema::Term& term_buffer,
                          IndexingContext& ctx, schema::IndexingPosition& position);
  // The number of subscribe() calls so far.
  virtual uint64_t total_num_tokens() const = 0;
};

// The writer of one recorder kind.
template <class Recorder>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(uint32_t doc, uint32_t position, std::span<const uint8_t> key,
                 IndexingContext& ctx) override {
    ++total_num_tokens_;
    subscribe_term<Recorder>(doc, position, key, ctx);
  }
  IoStatus serialize(std::span<const TermEntry> entries,
                     std::span<const std::string_view> ordered_paths, const OldToNew* mapping,
                     const IndexingContext& ctx, FieldSerializer& serializer) override {
    ReplayBuffers buffers;
    for (const TermEntry& e : entries) {
      KEL_TRY_STATUS(serialize_term<Recorder>(e.term, e.recorder, mapping, ctx, serializer, buffers));
    }
    return common::Unit{};
  }
  uint64_t total_num_tokens() const override { return total_num_tokens_; }

  // The same postings as PostingsWriter::index_text, with the term table looked up a few tokens
  // behind the analyzer: the table's slots and entries of the coming terms are requested from
  // memory while the current one is recorded. Text indexing waits on those loads more than on
  // anything else.
  void index_text(uint32_t doc, tokenizer::TokenStream& tokens, schema::Term& term_buffer,
                  IndexingContext& ctx, schema::IndexingPosition& position) override;

 private:
  // A token between the analyzer and the table: its whole key, position and hash.
  struct PendingToken {
    std::vector<uint8_t> key;
    uint32_t position = 0;
    uint32_t hash = 0;
  };
  // Tokens in flight; the entry of a token is prefetched half way through.
  static constexpr size_t kAhead = 8;

  void record(uint32_t doc, const PendingToken& t, IndexingContext& ctx) {
    ++total_num_tokens_;
    ctx.term_index.map().mutate_or_create_hashed<Recorder>(
        ctx.term_index.arena(), t.key, t.hash, [&](const Recorder* current) { return next_value(current, doc, t.position, ctx); });
  }

  uint64_t total_num_tokens_ = 0;
  PendingToken pending_[kAhead];
};

// The recorder of a term after one more occurrence (`current`: nullptr for a new term).
template <class Recorder>
Recorder next_value(const Recorder* current, uint32_t doc, uint32_t position, IndexingContext& ctx) {
  Recorder r{};
  if (current == nullptr) {
    r.start_doc(doc, ctx.arena);
  } else {
    r = *current;
    if (r.current_doc() != doc) {
      r.end_doc(ctx.arena);
      r.start_doc(doc, ctx.arena);
    }
  }
  r.add_occurrence(position, ctx.arena);
  return r;
}

// Updates (or creates) the recorder of `key` for one occurrence.
template <class Recorder>
void subscribe_term(uint32_t doc, uint32_t position, std::span<const uint8_t> key,
                    IndexingContext& ctx) {
  ctx.term_index.mutate_or_create<Recorder>(
      key, [&](const Recorder* current) { return next_value(current, doc, position, ctx); });
}

template <class Recorder>
void SpecializedPostingsWriter<Recorder>::index_text(uint32_t doc, tokenizer::TokenStream& tokens,
                                                     schema::Term& term_buffer, IndexingContext& ctx,
                                                     schema::IndexingPosition& position) {
  const std::span<const uint8_t> prefix = term_buffer.serialized();
  const stacker::SharedArenaHashMap& table = ctx.term_index.map();
  const stacker::MemoryArena& entries = ctx.term_index.arena();
  // Tokens [recorded, analysed) wait in pending_[i % kAhead], oldest first.
  size_t analysed = 0, recorded = 0;
  uint32_t num_tokens = 0;
  uint32_t end = position.end_position;
  while (tokens.advance()) {
    const tokenizer::Token& token = tokens.token();
    if (token.text.size() > MAX_TOKEN_LEN) {
      warn_dropped_token(token.text.size());
      continue;
    }
    if (analysed - recorded == kAhead) record(doc, pending_[recorded++ % kAhead], ctx);
    PendingToken& t = pending_[analysed % kAhead];
    t.key.assign(prefix.begin(), prefix.end());
    t.key.insert(t.key.end(), token.text.begin(), token.text.end());
    t.hash = stacker::SharedArenaHashMap::hash_key(t.key);
    t.position = position.end_position + static_cast<uint32_t>(token.position);
    end = std::max<uint32_t>(end, t.position + static_cast<uint32_t>(token.position_length));
    table.prefetch_slot(t.hash);
    if (analysed >= kAhead / 2) table.prefetch_entry(entries, pending_[(analysed - kAhead / 2) % kAhead].hash);
    ++analysed;
    ++num_tokens;
  }
  while (recorded < analysed) record(doc, pending_[recorded++ % kAhead], ctx);
  // One empty position between two values of the same field in a document.
  position.end_position = end + 1;
  position.num_tokens += num_tokens;
}

// new_term, the recorder's replay, close_term.
template <class Recorder>
IoStatus serialize_term(std::span<const uint8_t> term, stacker::Addr addr, const OldToNew* mapping,
                        const IndexingContext& ctx, FieldSerializer& serializer,
                        ReplayBuffers& buffers) {
  const Recorder r = ctx.term_index.read<Recorder>(addr);
  KEL_TRY_STATUS(serializer.new_term(term, r.doc_count().value_or(0), Recorder::kRecordsFreqs));
  r.serialize(ctx.arena, mapping, serializer, buffers);
  return serializer.close_term();
}

using DocsPostingsWriter = SpecializedPostingsWriter<DocsRecorder>;
using FreqsPostingsWriter = SpecializedPostingsWriter<DocsAndFreqsRecorder>;
using PositionsPostingsWriter = SpecializedPostingsWriter<DocsFreqsPositionsRecorder>;

// The writer of a record option: docs-only, frequency or position.
std::unique_ptr<PostingsWriter> postings_writer_for_option(schema::IndexRecordOption option);

std::unique_ptr<PostingsWriter> postings_writer_for_field(const schema::FieldEntry& entry);

// One writer per schema field, in field order.
class PerFieldPostingsWriter {
 public:
  static PerFieldPostingsWriter for_schema(const schema::Schema& schema);
  PostingsWriter& get_for_field(schema::Field field) { return *writers_[field.id]; }
  const PostingsWriter& get_for_field(schema::Field field) const { return *writers_[field.id]; }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
};

// Flushes the in-memory index of a segment: every term, grouped by field in ascending field order
// and sorted by (JSON path, term bytes) within a field, replayed into the field's serializer.
// `json_paths`: the segment's JSON path table. A field without terms gets no section.
common::Status<EngineError> serialize_postings(const IndexingContext& ctx,
                                               const schema::Schema& schema,
                                               PerFieldPostingsWriter& writers,
                                               const schema::PathToUnorderedId& json_paths,
                                               const fieldnorm::FieldNormReaders* norms,
                                               const OldToNew* mapping,
                                               InvertedIndexSerializer& serializer);

}  // namespace morvane::postings
