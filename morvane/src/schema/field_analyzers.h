// Resolving the analyzers a schema's fields name, as segment and fast-field writers do when they
// are created.
#pragma once

#include <optional>
#include <vector>

#include "morvane-common/result.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/tokenizer/tokenizer_manager.h"

namespace morvane::schema {

// One analyzer per field, in field order, each the caller's own copy: the indexing tokenizer of an
// indexed text field or of a JSON object field with indexing, "default" for every other field. A
// name the registry lacks fails with SchemaError "Error getting tokenizer for field: {name}".
common::Result<std::vector<tokenizer::TextAnalyzer>, EngineError> resolve_field_analyzers(
    const Schema& schema, const tokenizer::TokenizerManager& registry);

// The fast-field analyzer of a text or JSON object field whose fast setting names one (none for
// other fields). A name the fast-field registry lacks fails with InvalidArgument
// "Tokenizer \"{name}\" not found".
common::Result<std::optional<tokenizer::TextAnalyzer>, EngineError> resolve_fast_field_analyzer(
    const FieldEntry& entry, const tokenizer::TokenizerManager& fast_field_registry);

}  // namespace morvane::schema
