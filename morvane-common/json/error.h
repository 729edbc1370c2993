// The one error type of the JSON reader, the record helpers and the writer.
//
// A reading error carries the message and, when it comes from text, the position where reading
// stopped: the line counted from 1 and the column counted in bytes from 1 (the column of the last
// byte read; 0 when the error lies before the first byte of a line, as at the end of an empty text).
// Errors found in an already parsed value carry no position (line 0).
#pragma once

#include <cstddef>
#include <string>

namespace morvane::common::json {

// What kind of fault stopped reading; callers that map JSON failures to I/O kinds need Eof apart.
enum class Category : unsigned char {
  Syntax,  // the text is not well-formed JSON
  Data,    // well-formed JSON of the wrong shape: a type, value, length or field fault
  Eof,     // the text ended inside a value
  Write,   // the writer was handed something that has no JSON form
};

struct Error {
  std::string message;
  std::size_t line = 0;    // 0: no position
  std::size_t column = 0;
  Category category = Category::Data;

  bool has_position() const { return line != 0; }

  // "{message} at line {line} column {column}", or the message alone when there is no position.
  std::string to_string() const;

  // Error("{message}", line: {line}, column: {column}), the message in debug quoting; the form
  // that error texts embed when they show a JSON failure in debug form.
  std::string debug_string() const;

  bool operator==(const Error&) const = default;
};

// fmt.h support: format("{}", error) writes to_string().
void append_display(std::string& out, const Error& error);

}  // namespace morvane::common::json
