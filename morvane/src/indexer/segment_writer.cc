/*
 * Builds one segment from a stream of documents and writes it out, renumbering the documents when
 * the index is sorted. for_segment creates the writers; add_document then sends each document to
 * the fast fields, to the postings and norms through index_document, and to the document store.
 * max_doc_ is the id of the document being added and grows once all of them have taken it.
 * finalize consumes the writer: it gets the order from the fast fields, writes norms, postings and
 * fast fields, rewrites the store if there is an order, and closes the serializer.
 */
#include "morvane/src/indexer/segment_writer.h"

#include <algorithm>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane/src/fieldnorm/readers.h"
#include "morvane/src/postings/json_postings_writer.h"
#include "morvane/src/schema/field_analyzers.h"
#include "morvane/src/schema/pre_tokenized.h"
#include "morvane/src/store/reader.h"
#include "morvane/src/tokenizer/facet_tokenizer.h"

namespace morvane::indexer {

using common::err;
using common::format;
using common::Result;
using common::Status;
using common::Unit;
using schema::FieldKind;
using schema::OwnedValue;

namespace {

constexpr char kTarget[] = "morvane::indexer::segment_writer";

// The facet tokenizer's stream as a token stream for the postings writer.
class FacetTokenStream final : public tokenizer::TokenStream {
 public:
  FacetTokenStream(tokenizer::FacetTokenizer& tokenizer, std::string_view encoded)
      : stream_(tokenizer.start(encoded)) {}
  bool advance() override { return stream_.advance(); }
  // The cast lets a const method reach the same token() that token_mut() uses. It is well defined
  // as long as the stream object itself is not declared const, as in index_document.
  const tokenizer::Token& token() const override { return const_cast<tokenizer::FacetTokenizer::Stream&>(stream_).token(); }
  tokenizer::Token& token_mut() override { return stream_.token(); }

 private:
  tokenizer::FacetTokenizer::Stream stream_;
};

// The message names the type the schema gives the field, not the type of the value that was
// passed.
EngineError expected_a(const schema::FieldEntry& entry) {
  const auto type = schema::type_from_code(static_cast<std::uint8_t>(schema::field_kind_type_code(entry.field_type().kind())));
  return EngineError::schema_error(
      format("Expected a {} for field {}", schema::type_name(*type), common::debug_str(entry.name())));
}

}  // namespace

// The sizes rise with p, so the last one that passes the test is the largest. A budget of
// 15,000,000 has a third of 5,000,000; 8 x 2^19 = 4,194,304 is below it, which gives 524,288
// slots. At 24,578 the third is 8,192, equal to 8 x 2^10, so no size passes and the result is
// empty.
std::optional<std::size_t> initial_table_size(std::uint64_t budget) {
  const std::uint64_t third = budget / 3;
  std::optional<std::size_t> slots;
  for (unsigned p = 10; p <= 19; ++p) {
    if ((std::uint64_t{8} << p) < third) slots = std::size_t{1} << p;
  }
  return slots;
}

Result<SegmentWriter, EngineError> SegmentWriter::for_segment(std::uint64_t memory_budget, index::Segment segment) {
  const std::optional<std::size_t> slots = initial_table_size(memory_budget);
  if (!slots) {
    return err(EngineError::invalid_argument(format(
        "per thread memory budget (={}) is too small. Raise the memory budget or lower the number of threads.",
        memory_budget)));
  }
  // Bound before `segment` is moved into the serializer, because the tokenizers are still read
  // from the index after that.
  const index::Index& index = *segment.index;
  SegmentWriter w;
  w.schema_ = index.schema();
  w.settings_ = index.settings();
  w.serializer_.emplace(KEL_TRY(SegmentSerializer::for_segment(std::move(segment), false)));
  w.per_field_postings_.emplace(postings::PerFieldPostingsWriter::for_schema(w.schema_));
  w.analyzers_ = KEL_TRY(schema::resolve_field_analyzers(w.schema_, index.tokenizers()));
  // The table starts at the smallest size of any budget and doubles with the terms: a segment of
  // a few documents (one per commit of a single change) then clears and counts 8 KiB instead of
  // the 4 MiB a table sized for the budget would take, and the table of a large segment stays
  // small, and in cache, while its vocabulary is.
  w.ctx_ = postings::IndexingContext(std::min(*slots, kFirstTableSlots));
  w.fieldnorms_.emplace(fieldnorm::FieldNormsWriter::for_schema(w.schema_));
  w.fast_fields_.emplace(KEL_TRY(fastfield::FastFieldsWriter::from_schema(w.schema_, index.fast_field_tokenizers())));
  w.doc_opstamps_.reserve(1000);
  return w;
}

// Valid from for_segment until finalize() starts, since it dereferences the optionals. The stamps,
// the JSON path table and the reused buffers are not part of the sum.
std::size_t SegmentWriter::mem_usage() const {
  return ctx_.mem_usage() + fieldnorms_->mem_usage() + fast_fields_->mem_usage() + serializer_->mem_usage();
}

Status<EngineError> SegmentWriter::add_document(AddOperation operation) {
  doc_opstamps_.push_back(operation.opstamp);
  KEL_TRY_STATUS(fast_fields_->add_document(operation.document));
  KEL_TRY_STATUS(index_document(operation.document));
  if (auto s = serializer_->store_writer().store_document(schema_, operation.document); !s.ok())
    return err(EngineError(std::move(s).error()));
  // Last on purpose: index_document reads max_doc_ as the id of the current document, and a
  // document that failed on the way is not counted.
  ++max_doc_;
  return Unit{};
}

// Works field by field, not value by value, because text positions, JSON positions and norms run
// over all the values a document has in one field.
Status<EngineError> SegmentWriter::index_document(const schema::Document& document) {
  const std::uint32_t doc = max_doc_;
  grouped_.clear();
  // The pointers lead into `document` and are good for this call only; the clear() above drops
  // those of the document before.
  for (const schema::FieldValue& fv : document.field_values()) grouped_.emplace_back(fv.field.id, &fv.value);
  // Stability keeps the values of one field in document order, which the running text position
  // needs. Values of fields 2, 0, 2 become 0, 2, 2, with the two values of field 2 in their first
  // order.
  std::stable_sort(grouped_.begin(), grouped_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  for (std::size_t start = 0; start < grouped_.size();) {
    const std::uint32_t field_id = grouped_[start].first;
    std::size_t end = start;
    while (end < grouped_.size() && grouped_[end].first == field_id) ++end;
    const std::span values(grouped_.data() + start, end - start);
    // Moved on before the checks below, so that a skipped field cannot stall the loop.
    start = end;
    // An id the schema does not have is passed over without an error; the check must come before
    // the entry is looked up.
    if (field_id >= schema_.num_fields()) continue;
    const schema::Field field{field_id};
    const schema::FieldEntry& entry = schema_.get_field_entry(field);
    if (!entry.is_indexed()) continue;
    const FieldKind kind = entry.field_type().kind();
    const auto type = *schema::type_from_code(static_cast<std::uint8_t>(schema::field_kind_type_code(kind)));
    term_buffer_.set_field_and_type(field, type);
    postings::PostingsWriter& writer = per_field_postings_->get_for_field(field);

    switch (kind) {
      case FieldKind::Str: {
        // One position for all values of the field, so the second text carries on from the first
        // and the norm covers both. Values that are neither text nor pre-tokenized are skipped,
        // whereas the other field kinds return an error on a mismatch.
        schema::IndexingPosition position;
        for (const auto& [id, value] : values) {
          if (value->kind() == OwnedValue::Kind::Str) {
            auto tokens = analyzers_[field_id].box_token_stream(value->as_str());
            writer.index_text(doc, *tokens, term_buffer_, ctx_, position);
          } else if (value->kind() == OwnedValue::Kind::PreTokStr) {
            schema::PreTokenizedStream tokens(value->as_pre_tok_str());
            writer.index_text(doc, tokens, term_buffer_, ctx_, position);
          }
        }
        if (entry.has_fieldnorms()) fieldnorms_->record(doc, field_id, position.num_tokens);
        break;
      }
      case FieldKind::Facet: {
        tokenizer::FacetTokenizer facets;
        for (const auto& [id, value] : values) {
          if (value->kind() != OwnedValue::Kind::Facet) return err(expected_a(entry));
          FacetTokenStream tokens(facets, value->as_facet().encoded());
          // Each facet starts from a fresh position, unlike the values of a text field, and no
          // norm is recorded.
          schema::IndexingPosition position;
          writer.index_text(doc, tokens, term_buffer_, ctx_, position);
        }
        break;
      }
      case FieldKind::JsonObject: {
        // The path and positions buffers are shared by all JSON fields and documents, so they are
        // reset here, along with the dot setting of this field. json_paths_ is not reset: it
        // gathers the paths of the whole segment, and finalize() needs it to write the postings.
        json_path_.clear();
        json_path_.set_expand_dots(entry.field_type().json_object_options().expand_dots_enabled);
        json_positions_.clear();
        postings::JsonTermSinkForWriter sink(writer, ctx_);
        schema::JsonIndexingContext json;
        json.doc = doc;
        json.analyzer = &analyzers_[field_id];
        json.term_buffer = &term_buffer_;
        json.path = &json_path_;
        json.sink = &sink;
        json.paths = &json_paths_;
        json.positions = &json_positions_;
        for (const auto& [id, value] : values) {
          if (value->kind() != OwnedValue::Kind::Object) return err(expected_a(entry));
          index_json_object(json, value->as_object());
        }
        break;
      }
      default: {
        // Here the norm is the number of values: three numbers in one field record 3, and equal
        // values count each time.
        std::uint32_t num_values = 0;
        for (const auto& [id, value] : values) {
          switch (kind) {
            case FieldKind::U64:
              if (value->kind() != OwnedValue::Kind::U64) return err(expected_a(entry));
              term_buffer_.set_u64(value->as_u64());
              break;
            case FieldKind::I64:
              if (value->kind() != OwnedValue::Kind::I64) return err(expected_a(entry));
              term_buffer_.set_i64(value->as_i64());
              break;
            case FieldKind::F64:
              if (value->kind() != OwnedValue::Kind::F64) return err(expected_a(entry));
              term_buffer_.set_f64(value->as_f64());
              break;
            case FieldKind::Bool:
              if (value->kind() != OwnedValue::Kind::Bool) return err(expected_a(entry));
              term_buffer_.set_bool(value->as_bool());
              break;
            case FieldKind::Date:
              if (value->kind() != OwnedValue::Kind::Date) return err(expected_a(entry));
              term_buffer_.set_date_nanos(value->as_date().into_timestamp_nanos());
              break;
            case FieldKind::Bytes:
              if (value->kind() != OwnedValue::Kind::Bytes) return err(expected_a(entry));
              term_buffer_.set_bytes(value->as_bytes());
              break;
            case FieldKind::IpAddr:
              if (value->kind() != OwnedValue::Kind::IpAddr) return err(expected_a(entry));
              term_buffer_.set_ip_addr(value->as_ip_addr());
              break;
            default:
              break;
          }
          writer.subscribe(doc, 0, term_buffer_.serialized(), ctx_);
          ++num_values;
        }
        if (entry.has_fieldnorms()) fieldnorms_->record(doc, field_id, num_values);
        break;
      }
    }
  }
  return Unit{};
}

// Empty when the index has no sort field. With values 30, 10, 20 for documents 0, 1, 2 in
// ascending order, new_to_old is {1, 2, 0} and old_to_new is {2, 0, 1}.
Result<std::optional<DocIdMapping>, EngineError> SegmentWriter::sort_mapping() const {
  if (!settings_.sort_by_field) return std::optional<DocIdMapping>();
  const index::IndexSortByField& sort = *settings_.sort_by_field;
  if (!schema_.get_field(sort.field)) {
    return err(EngineError::invalid_argument(
        format("field to sort index by not found: {}", common::debug_str(sort.field))));
  }
  std::vector<std::uint32_t> new_to_old =
      fast_fields_->sort_order(sort.field, sort.order == index::Order::Desc);
  return std::optional<DocIdMapping>(DocIdMapping::from_new_to_old(std::move(new_to_old)));
}

Result<std::vector<Opstamp>, EngineError> SegmentWriter::finalize() && {
  fieldnorms_->pad_to_max_doc(max_doc_);
  // Must run before the fast fields are serialized, which consumes the writer the order is read
  // from.
  const std::optional<DocIdMapping> mapping = KEL_TRY(sort_mapping());
  if (mapping && mapping->num_new_doc_ids() != max_doc_) {
    // Every document must take part in the order; a sort column that missed documents would
    // lose them.
    return err(EngineError::internal_error(
        format("the sort order covers {} of {} documents", mapping->num_new_doc_ids(), max_doc_)));
  }
  // Norms and the store are written in new order and look up the old id; postings and fast fields
  // turn an old id into the new one. Both pointers lead into `mapping` and are null when there is
  // no sort.
  const std::vector<std::uint32_t>* new_to_old = mapping ? &mapping->new_to_old() : nullptr;
  const std::vector<std::uint32_t>* old_to_new = mapping ? &mapping->old_to_new() : nullptr;
  SegmentSerializer& serializer = *serializer_;

  KEL_LOG_DEBUG(kTarget, "remap-and-write");
  // The norms have to be written first, since they are opened again just below and handed to the
  // postings. Written through new_to_old, they already follow the new ids.
  if (std::optional<directory::CompositeWrite> composite = serializer.extract_fieldnorms_serializer()) {
    KEL_TRY_STATUS(fieldnorms_->serialize(std::move(*composite), new_to_old));
  }
  const common::FileSlice norms_file = KEL_TRY(serializer.segment().open_read(index::SegmentComponent::FieldNorms));
  const fieldnorm::FieldNormReaders norms = KEL_TRY(fieldnorm::FieldNormReaders::open(norms_file));
  KEL_TRY_STATUS(postings::serialize_postings(ctx_, schema_, *per_field_postings_, json_paths_, &norms, old_to_new,
                                              serializer.postings_serializer()));
  KEL_TRY_STATUS(check_read_back(serializer.segment(), index::SegmentComponent::FieldNorms, norms_file));

  KEL_LOG_DEBUG(kTarget, "fastfield-serialize");
  std::optional<std::span<const std::uint32_t>> fast_order;
  if (old_to_new != nullptr) fast_order = std::span<const std::uint32_t>(*old_to_new);
  KEL_TRY_STATUS(std::move(*fast_fields_).serialize(serializer.fast_field_write(), fast_order));

  if (mapping) {
    KEL_LOG_DEBUG(kTarget, "resort-docstore");
    const index::Segment& segment = serializer.segment();
    directory::BufferedWriter store_file = KEL_TRY(segment.open_write(index::SegmentComponent::Store));
    store::StoreWriter sorted = KEL_TRY(store::StoreWriter::create(
        std::move(store_file), settings_.docstore_compression,
        static_cast<uint32_t>(std::min<uint64_t>(settings_.docstore_blocksize, UINT32_MAX)),
        settings_.docstore_compress_dedicated_thread));
    // The documents so far lie in TempStore in the order they were added. The writer on Store
    // takes over, and the old one is closed before its file is opened, so that the file is
    // complete when it is read.
    store::StoreWriter temp = serializer.replace_store_writer(std::move(sorted));
    KEL_TRY_STATUS(std::move(temp).close());
    const common::FileSlice temp_file = KEL_TRY(segment.open_read(index::SegmentComponent::TempStore));
    const store::StoreReader reader = KEL_TRY(store::StoreReader::open(temp_file, 1));
    // Copies the stored bytes without rebuilding the documents. With new_to_old {1, 2, 0}, old
    // document 1 is written first and becomes document 0.
    for (std::uint32_t old_id : mapping->new_to_old()) {
      const common::OwnedBytes bytes = KEL_TRY(reader.get_document_bytes(old_id));
      KEL_TRY_STATUS(serializer.store_writer().store_bytes(bytes.as_span()));
    }
    KEL_TRY_STATUS(check_read_back(segment, index::SegmentComponent::TempStore, temp_file));
  }

  KEL_LOG_DEBUG(kTarget, "serializer-close");
  // The sorted store must be filled by now, as its writer belongs to the serializer that is closed
  // here.
  KEL_TRY_STATUS(std::move(serializer).close());
  serializer_.reset();
  // The stamps were collected in the order of adding, so they need the same mapping as the
  // documents.
  return reorder_doc_opstamps(std::move(doc_opstamps_), mapping ? &*mapping : nullptr);
}

}  // namespace morvane::indexer
