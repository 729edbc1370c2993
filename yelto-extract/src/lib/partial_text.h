// What a reader read of a file when it could not read all of it. A reader that stops part way (a
// part whose XML stops being readable, a sheet or a page it cannot read, a document cut short, the
// text limit) keeps the text before that point; the words after it are never found, so the file is
// told as read in part, with why, where a file whose text was not read at all is told. The reasons
// are the user's words (Spanish), in the style of the readers' own error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yelto::extract {

// A reader's text and, when it read the file only in part, why the rest is missing.
struct ReaderText {
  std::string text;
  std::optional<std::string> partial;  // none: the whole file was read

  bool operator==(const ReaderText&) const = default;
};

// Why a reader stopped short, gathered as it reads: the first reason met is told, and how many
// more followed it ("ppt/slides/slide2.xml: XML ilegible a partir de un punto (y 2 más)"), so a file
// with many damaged parts gives one short reason.
class PartialNote {
 public:
  void add(std::string why);
  bool empty() const { return count_ == 0; }
  std::optional<std::string> why() const;

 private:
  std::string first_;
  std::uint64_t count_ = 0;
};

// Why the text of a part of an Office file ends where its XML stops being readable (damaged, or
// past what the XML reader takes: xml.h).
std::string xml_stopped_reason(std::string_view part);
// Why a text ends at the document text limit of `limit` bytes (limits.h).
std::string text_limit_reason(std::uint64_t limit);

// At most this many bytes of a reason travel with a text (helper_protocol.h); longer ones are cut
// after their last whole character that fits.
inline constexpr std::size_t kMaxPartialReason = 1024;

}  // namespace yelto::extract
