/*
 * Counts the documents added to a segment and writes a columnar file that records this count as
 * its rows and holds no column. The serializer reaches the segment file through a small sink that
 * forwards its writes and flushes.
 */
#include "morvane/src/indexer/fast_fields.h"

#include "morvane-columnar/columnar.h"

namespace morvane::indexer {

namespace {
// The columnar serializer's sink over a segment file writer.
class WriterSink final : public fst::raw::ByteSink {
 public:
  explicit WriterSink(directory::BufferedWriter& writer) : writer_(writer) {}
  common::Status<common::IoErrorPtr> write(std::span<const std::uint8_t> bytes) override {
    return writer_.write_all(bytes);
  }
  common::Status<common::IoErrorPtr> flush() override { return writer_.flush(); }

 private:
  // Held by reference: the writer must outlive the sink.
  directory::BufferedWriter& writer_;
};
}  // namespace

common::Result<FastFieldsWriter, EngineError> FastFieldsWriter::from_schema(
    const schema::Schema& schema, const tokenizer::TokenizerManager& fast_field_tokenizers) {
  return FastFieldsWriter();
}

common::Status<EngineError> FastFieldsWriter::add_document(const schema::Document& document) {
  // This count becomes the file's row count, and a merge refuses a segment whose row count differs
  // from its documents.
  ++num_docs_;
  return common::Unit{};
}

std::vector<std::uint32_t> FastFieldsWriter::sort_order(std::string_view column, std::uint32_t num_docs,
                                                        bool reversed) const {
  return {};
}

// Without columns the rows look alike in any order, so the file is the same with or without
// `old_to_new`.
common::Status<common::IoErrorPtr> FastFieldsWriter::serialize(directory::BufferedWriter& output,
                                                               const std::vector<std::uint32_t>* old_to_new) && {
  return write_columnar_without_columns(output, num_docs_);
}

common::Status<common::IoErrorPtr> write_columnar_without_columns(directory::BufferedWriter& output,
                                                                  std::uint32_t num_rows) {
  WriterSink sink(output);
  columnar::ColumnarSerializer serializer(sink);
  return serializer.finalize(num_rows);
}

}  // namespace morvane::indexer
