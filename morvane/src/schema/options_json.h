// The JSON form of field options records (the "options" of a schema entry). See schema_json.md.
#pragma once

#include "morvane-common/json.h"
#include "morvane/src/schema/field_type.h"

namespace morvane::schema {

// Writes the options record of `type` as one JSON object, keys in declared order; "indexing" of
// text options is left out when absent, "coerce" when false.
void write_options_json(common::json::Writer& out, const FieldType& type);

// Reads the options record of `kind` from the next value of `in` (an object, or an array in
// declared order). Errors carry the reader's position.
common::json::JsonResult<FieldType> read_options_json(FieldKind kind, common::json::Reader& in);

}  // namespace morvane::schema
