// Errors met while reading the bytes of one of an index's files, named after that file and, where
// the reader knows it, the field, the term or the document.
//
// A failing system call stays an I/O error (the error carries the system's code), and so does a
// failed allocation. Every other I/O error of a reader was found in the file's bytes (InvalidData,
// UnexpectedEof, a range outside the file, a transducer or a frame that does not decode, ...): it
// is DataCorruption in the file, its comment "<place>: <the reader's message>". The display then
// reads, for example:
//   Data corrupted: 'Data corruption (in file `"3f…c1.idx"`): field "body", term "apple":
//   corrupted postings: bit width above 32.'
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "morvane-common/io_error.h"
#include "morvane/src/error/engine_error.h"

namespace morvane {

// `field "body"`.
std::string field_place(std::string_view field);
// `field "body", term "apple"`; a term that is not UTF-8 shows its bytes: `term [0, 1, 255]`.
std::string term_place(std::string_view field, std::span<const uint8_t> term);
// `document 7`.
std::string document_place(uint32_t doc);

// The error of reading `path` (empty: a file without a name, in memory), at `place` (may be empty).
// An I/O error as described above. A DataCorruption naming no file gets `path` and the place; a
// stored document that does not read back (DeserializeError) is DataCorruption too. Every other
// error passes unchanged.
EngineError damaged_file(const common::IoErrorPtr& e, std::string_view path, std::string_view place = {});
EngineError damaged_file(EngineError e, std::string_view path, std::string_view place = {});

}  // namespace morvane
