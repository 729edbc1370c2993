// JsonPostingsWriter: the postings writer of a json_object field.
//
// In memory a JSON term is: field (4, BE) | 'j' | path number (4, BE) | leaf type | value. Text
// leaves (type 's') go to a writer with the field's record option, every other leaf to a docs-only
// writer. At flush the path number becomes the path itself:
//   dictionary key = path (each 0x00 written as '0') | 0x00 | leaf type | value
#pragma once

#include <memory>

#include "morvane/src/postings/postings_writer.h"
#include "morvane/src/schema/json_indexing.h"

namespace morvane::postings {

class JsonPostingsWriter final : public PostingsWriter {
 public:
  explicit JsonPostingsWriter(schema::IndexRecordOption option);

  void subscribe(uint32_t doc, uint32_t position, std::span<const uint8_t> key,
                 IndexingContext& ctx) override {
    non_text_.subscribe(doc, position, key, ctx);
  }
  IoStatus serialize(std::span<const TermEntry> entries,
                     std::span<const std::string_view> ordered_paths, const OldToNew* mapping,
                     const IndexingContext& ctx, FieldSerializer& serializer) override;
  void index_text(uint32_t doc, tokenizer::TokenStream& tokens, schema::Term& term_buffer,
                  IndexingContext& ctx, schema::IndexingPosition& position) override {
    text_->index_text(doc, tokens, term_buffer, ctx, position);
  }
  uint64_t total_num_tokens() const override {
    return text_->total_num_tokens() + non_text_.total_num_tokens();
  }

 private:
  schema::IndexRecordOption option_;
  std::unique_ptr<PostingsWriter> text_;
  DocsPostingsWriter non_text_;
};

// What the JSON walk of the schema layer feeds: the field's writer and the segment's context.
class JsonTermSinkForWriter final : public schema::JsonTermSink {
 public:
  JsonTermSinkForWriter(PostingsWriter& writer, IndexingContext& ctx) : writer_(writer), ctx_(ctx) {}
  void subscribe(uint32_t doc, uint32_t position, const schema::Term& term) override {
    writer_.subscribe(doc, position, term.serialized(), ctx_);
  }
  void index_text(uint32_t doc, tokenizer::TokenStream& tokens, schema::Term& term_buffer,
                  schema::IndexingPosition& position) override {
    writer_.index_text(doc, tokens, term_buffer, ctx_, position);
  }

 private:
  PostingsWriter& writer_;
  IndexingContext& ctx_;
};

}  // namespace morvane::postings
