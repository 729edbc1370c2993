// InvertedIndexSerializer and FieldSerializer: write a segment's ".term", ".idx" and ".pos"
// composite files field by field and term by term, feeding each field's term dictionary.
//
// Postings section of a field: u64 total token count of the field, then every term's postings
// (postings_serializer.h) in term order; positions section: every term's positions, same order.
// A term's TermInfo ranges count from the first byte after the u64, resp. from the section start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "morvane-fst/fst.h"
#include "morvane/src/directory/composite_file.h"
#include "morvane/src/fieldnorm/reader.h"
#include "morvane/src/postings/postings_serializer.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/termdict/term_dictionary.h"

namespace morvane::postings {

using IoStatus = common::Status<common::IoErrorPtr>;

class FieldSerializer {
 public:
  FieldSerializer(FieldSerializer&&) noexcept = default;
  FieldSerializer& operator=(FieldSerializer&&) noexcept = default;

  // `term`: the term's value bytes (without the 5-byte field and type header). Terms come in
  // strictly increasing byte order. A term still open is a caller error (fatal).
  IoStatus new_term(std::span<const uint8_t> term, uint32_t term_doc_freq, bool record_term_freq);
  // Documents strictly increasing within the term. In a positions field term_freq must equal the
  // number of deltas (fatal otherwise); writers without frequencies pass 0 and no deltas.
  void write_doc(uint32_t doc, uint32_t term_freq, std::span<const uint32_t> position_deltas);
  IoStatus close_term();
  // Closes the open term and finishes the field's term dictionary.
  IoStatus close();

 private:
  friend class InvertedIndexSerializer;
  // The term dictionary writes through the terms section's counting writer.
  struct Sink final : fst::raw::ByteSink {
    explicit Sink(directory::CountingWriter& w) : writer(&w) {}
    common::Status<common::IoErrorPtr> write(std::span<const uint8_t> bytes) override {
      return writer->write_all(bytes);
    }
    common::Status<common::IoErrorPtr> flush() override { return writer->flush(); }
    directory::CountingWriter* writer;
  };
  FieldSerializer(schema::IndexRecordOption mode, std::optional<fieldnorm::FieldNormReader> norms,
                  uint64_t total_num_tokens, directory::CountingWriter& postings,
                  directory::CountingWriter& positions);

  PostingsSerializer postings_serializer_;
  std::optional<PositionSerializer> positions_serializer_;
  directory::CountingWriter* postings_write_;
  directory::CountingWriter* positions_write_;
  std::unique_ptr<Sink> term_sink_;
  std::optional<termdict::TermDictionaryBuilder> term_dictionary_;
  std::vector<uint8_t> buffer_;
  termdict::TermInfo current_;
  uint64_t postings_written_ = 0;
  uint64_t positions_written_ = 0;
  bool term_open_ = false;
};

class InvertedIndexSerializer {
 public:
  // The three component files of the segment, opened for writing in this order.
  InvertedIndexSerializer(schema::Schema schema, directory::BufferedWriter terms,
                          directory::BufferedWriter postings, directory::BufferedWriter positions);

  // Starts the field's sections in the three files (a field opened twice is fatal), writes the
  // token total and creates the field's term dictionary builder.
  common::Result<FieldSerializer, common::IoErrorPtr> open_field(
      schema::Field field, uint64_t total_num_tokens,
      std::optional<fieldnorm::FieldNormReader> norms);
  // Closes the three composite files.
  IoStatus close() &&;

 private:
  schema::Schema schema_;
  std::unique_ptr<directory::CompositeWrite> terms_;
  std::unique_ptr<directory::CompositeWrite> postings_;
  std::unique_ptr<directory::CompositeWrite> positions_;
};

}  // namespace morvane::postings
