/*
 * Writes the sorted terms of a JSON field, replacing the path number of each entry by the path
 * bytes. The key buffer keeps the current path as a prefix and swaps the term bytes behind it. The
 * first term byte, the leaf type, then picks the recorder that replays the entry, which has to
 * agree with the writer that took the term in.
 */
#include "morvane/src/postings/json_postings_writer.h"

#include <string_view>

#include "morvane-common/fatal.h"

namespace morvane::postings {

namespace {
// The view leaves out the literal's terminating zero, so a 0x00 byte is not accepted as a type
// code.
bool is_type_code(uint8_t c) { return std::string_view("suifodhbjp").find(static_cast<char>(c)) != std::string_view::npos; }
}  // namespace

JsonPostingsWriter::JsonPostingsWriter(schema::IndexRecordOption option)
    : option_(option), text_(postings_writer_for_option(option)) {}

IoStatus JsonPostingsWriter::serialize(std::span<const TermEntry> entries,
                                       std::span<const std::string_view> ordered_paths,
                                       const OldToNew* mapping, const IndexingContext& ctx,
                                       FieldSerializer& serializer) {
  ReplayBuffers buffers;
  std::vector<uint8_t> key;
  size_t path_end = 0;
  std::optional<uint32_t> current_path;
  for (const TermEntry& e : entries) {
    // True for the first entry too, as current_path starts empty. Entries of one path arrive side
    // by side, so the prefix is built once per path.
    if (current_path != e.path_id) {
      key.clear();
      const std::string_view path = e.path_id < ordered_paths.size() ? ordered_paths[e.path_id] : "";
      // Replacing 0x00 keeps the separator below the first zero byte of the key. The path bytes
      // 'a', 0x00, 'b' become 'a', '0', 'b', then 0x00, and path_end is 4.
      for (char c : path) key.push_back(c == '\0' ? '0' : static_cast<uint8_t>(c));
      key.push_back(0);
      path_end = key.size();
      current_path = e.path_id;
    }
    // Cuts off the previous entry's term but keeps the path and its separator.
    key.resize(path_end);
    key.insert(key.end(), e.term.begin(), e.term.end());
    if (e.term.empty() || !is_type_code(e.term[0])) common::fatal("The term has an invalid type code");
    if (e.term[0] != 's') {
      KEL_TRY_STATUS(serialize_term<DocsRecorder>(key, e.recorder, mapping, ctx, serializer, buffers));
      continue;
    }
    switch (option_) {
      case schema::IndexRecordOption::Basic:
        KEL_TRY_STATUS(serialize_term<DocsRecorder>(key, e.recorder, mapping, ctx, serializer, buffers));
        break;
      case schema::IndexRecordOption::WithFreqs:
        KEL_TRY_STATUS(
            serialize_term<DocsAndFreqsRecorder>(key, e.recorder, mapping, ctx, serializer, buffers));
        break;
      case schema::IndexRecordOption::WithFreqsAndPositions:
        KEL_TRY_STATUS(serialize_term<DocsFreqsPositionsRecorder>(key, e.recorder, mapping, ctx,
                                                                  serializer, buffers));
        break;
    }
  }
  return common::Unit{};
}

}  // namespace morvane::postings
