// A pull reader over an XML text that never loads or expands anything: a document with a DOCTYPE is
// refused (no part of an Office file has one; the parser is also stopped at a DOCTYPE should the
// first check miss one), no external resource is ever fetched, and entity references other than
// the predefined ones and character references are parse errors. Errors end the reading silently;
// nothing goes to standard error.
//
// The text is parsed in chunks as events are asked for, so memory stays bounded by one chunk's
// events, and every event before a parse error is still delivered. A start tag of more than 256
// attributes, or that brings the namespace declarations in scope past 256, is taken for a parse
// error before the parser sees it, at any depth of elements: the parser's work for each element
// grows with both, and Office parts hold a few dozen. So is a start tag that would open a 4097th
// element inside the others: the parser's memory grows with the depth.
//
// The parser reads UTF-8 only, and only the bytes that were checked: a part in UTF-16 (a byte-order
// mark, or "<?" in UTF-16) or that declares another encoding (encoding="ISO-8859-1") is converted
// to UTF-8 first, malformed sequences as U+FFFD, and its declaration then ignored. The converted
// copy is held by the reader beside the part, and a converter may write four bytes for each byte
// it reads: the copy keeps at most `kMaxConvertedText` bytes, and a part whose text goes on past
// them ends there in a parse error, after the events before it. A part that declares an encoding
// no converter knows is a parse error before its first event.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yelto::extract {

// What the reader's converted copy of a part may hold: a part read as it stands holds no more
// (what the helper inflates from one file is bounded by the same figure), and 256 MiB of XML hold
// far more text than a document keeps.
inline constexpr std::size_t kMaxConvertedText = 256ull << 20;

class XmlReader {
 public:
  enum class Event { Start, End, Text, Other };

  // `xml` must outlive the reader. `max_converted`: the bound of the converted copy (tests give a
  // smaller one).
  explicit XmlReader(std::string_view xml, std::size_t max_converted = kMaxConvertedText);
  ~XmlReader();
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // Moves to the next event; false at the end of the document or at the first parse error.
  // Text covers character data and white space (resolved escapes); a CDATA section is Other.
  bool next();
  // Whether the reading ended at a parse error (or a refused DOCTYPE) rather than at the end.
  bool failed() const { return failed_; }
  Event event() const { return current_.event; }
  // The element's local name (after the namespace prefix) for Start and End.
  std::string_view local_name() const { return current_.name; }
  // The text of a Text event (one text may come as several Text events).
  std::string_view text() const { return current_.text; }
  // Whether the Start event is an empty element (<a/>), which has no End event.
  bool is_empty_element() const { return current_.empty; }
  // The value of the current element's attribute with this local name (any namespace).
  std::optional<std::string> attribute(std::string_view local_name) const;

  struct Item {
    Event event = Event::Other;
    bool empty = false;
    std::string name;  // Start, End
    std::string text;  // Text
    std::vector<std::pair<std::string, std::string>> attributes;  // Start: (local name, value)
  };
  struct Parser;

 private:
  std::string converted_;  // the text in UTF-8 when it came in another encoding
  std::string_view input_;  // what the parser reads: UTF-8, checked
  std::size_t fed_ = 0;     // bytes of input handed to the parser
  std::unique_ptr<Parser> parser_;
  std::deque<Item> queue_;
  Item current_;
  bool failed_ = false;
  bool done_ = false;
  bool cut_ = false;  // the text is cut: before a crowded tag, or where the converted copy is full
};

// The text of the elements whose local name is "t" (Word's w:t, the slides' a:t), each run followed
// by one space; all other content is ignored. A parse error ends the reading and what was gathered
// so far is the result; `stopped`, when given, is set to whether it ended so.
std::string xml_text_runs(std::string_view xml, bool* stopped = nullptr);

}  // namespace yelto::extract
