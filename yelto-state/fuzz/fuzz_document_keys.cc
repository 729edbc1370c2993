// Keys come back from the page and titles, names and version files come from files and mail: any
// bytes. Whatever a key parser accepts must format back to the same key; the text helpers must
// stay inside their input and keep their own promises on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvane-common/fatal.h"
#include "yelto-state/src/lib/document_keys.h"
#include "yelto-state/src/lib/index_folder.h"
#include "yelto-state/src/lib/index_schema.h"
#include "yelto-state/src/lib/text_rules.h"

using namespace yelto::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto mail = parse_pst_mail_key(text)) KEL_ASSERT(pst_mail_key(mail->pst_path, mail->node_id) == text);
  if (auto att = parse_pst_attachment_key(text)) {
    KEL_ASSERT(pst_attachment_key(att->mail.pst_path, att->mail.node_id, att->position) == text);
  }
  if (auto id = parse_outlook_mail_key(text)) KEL_ASSERT(outlook_mail_key(*id) == text);
  if (auto att = parse_outlook_attachment_key(text)) {
    KEL_ASSERT(outlook_attachment_key(att->entry_id, att->position) == text);
  }
  if (auto parts = split_attachment_id(text)) {
    KEL_ASSERT(parts->first.size() + 5 + parts->second.size() == text.size());
  }
  if (auto prefix = folder_key_prefix(text)) KEL_ASSERT(is_key_under_folder(*prefix + "x", text));

  const std::string_view trimmed = trim_unicode_whitespace(text);
  KEL_ASSERT(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  KEL_ASSERT(schema_version_matches(text) == (trimmed == "7"));

  for (const std::string& word : query_words(text)) KEL_ASSERT(!word.empty());
  const std::string prefixes = title_prefixes(text);
  KEL_ASSERT(prefixes.empty() || prefixes.back() == ' ');
  const std::uint64_t key = sort_key(text);
  KEL_ASSERT((key == 0) == trimmed.empty() || (key >> 56) == 0);  // blank text, or a first byte of 0
  return 0;
}
