// The binary document form kept by the document store: see binary_document_format.md.
#pragma once

#include <cstdint>
#include <vector>

#include "morvane-common/byte_reader.h"
#include "morvane-common/io_error.h"
#include "morvane-common/result.h"
#include "morvane/src/error/deserialize_error.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/schema/value.h"

namespace morvane::schema {

// Arrays and objects nested deeper than this are neither written nor read, so that damaged data
// cannot drive the reader's recursion arbitrarily deep.
inline constexpr std::size_t kMaxValueNesting = 256;

// Appends the document's stored values (fields whose options say stored, in document order). A
// pre-tokenized string at the top level is written as its plain text. Errors (kind Other): a
// pre-tokenized string whose JSON cannot be made, nesting deeper than kMaxValueNesting.
common::Status<common::IoErrorPtr> serialize_doc(const Schema& schema, const Document& doc,
                                                 std::vector<std::uint8_t>& out);

// Appends one value: its type code, then its payload.
common::Status<common::IoErrorPtr> serialize_value(ValueView value, std::vector<std::uint8_t>& out);

// Reading a document is Document::deserialize_binary (value.h), defined with the writer here.

// Reads one value (type code and payload).
common::Result<OwnedValue, DeserializeError> deserialize_value(common::ByteReader& in);

}  // namespace morvane::schema
