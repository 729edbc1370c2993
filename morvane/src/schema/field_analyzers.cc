/*
 * Looks up the text analyzers that a schema's fields name in a registry, so that an unregistered
 * name is reported as an error.
 */
#include "morvane/src/schema/field_analyzers.h"

#include "morvane-common/fmt.h"

namespace morvane::schema {

// The result is in the order of schema.fields(), one analyzer per field whatever its type, so a
// single unregistered name fails the whole call.
common::Result<std::vector<tokenizer::TextAnalyzer>, EngineError> resolve_field_analyzers(
    const Schema& schema, const tokenizer::TokenizerManager& registry) {
  std::vector<tokenizer::TextAnalyzer> out;
  out.reserve(schema.num_fields());
  for (const FieldEntry& entry : schema.fields()) {
    auto analyzer = registry.get(entry.field_type().analyzer_name());
    if (!analyzer) return common::err(EngineError::schema_error("Error getting tokenizer for field: " + entry.name()));
    out.push_back(std::move(*analyzer));
  }
  return out;
}

// An empty optional means the field is neither text nor JSON, or its fast options name no
// tokenizer; a name missing from the registry is an error instead.
common::Result<std::optional<tokenizer::TextAnalyzer>, EngineError> resolve_fast_field_analyzer(
    const FieldEntry& entry, const tokenizer::TokenizerManager& fast_field_registry) {
  const FieldType& type = entry.field_type();
  const FastFieldTextOptions* fast = nullptr;
  if (type.kind() == FieldKind::Str) fast = &type.text_options().fast;
  if (type.kind() == FieldKind::JsonObject) fast = &type.json_object_options().fast;
  if (fast == nullptr || fast->tokenizer() == nullptr) return std::optional<tokenizer::TextAnalyzer>();
  auto analyzer = fast_field_registry.get(*fast->tokenizer());
  if (!analyzer) {
    return common::err(
        EngineError::invalid_argument(common::format("Tokenizer {} not found", common::debug_str(*fast->tokenizer()))));
  }
  return std::optional<tokenizer::TextAnalyzer>(std::move(*analyzer));
}

}  // namespace morvane::schema
