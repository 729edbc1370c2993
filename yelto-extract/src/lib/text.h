// Text decoding and HTML stripping: turning the bytes of a text file into UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace yelto::extract {

// Decodes the bytes of a text file: a byte-order mark decides the encoding (EF BB BF UTF-8,
// FF FE UTF-16 little-endian, FE FF UTF-16 big-endian; the mark is removed); without one, bytes
// that are valid UTF-8 are UTF-8, and anything else is decoded by the character-set detector's
// guess over all the bytes. Malformed sequences become U+FFFD; never fails.
std::string decode_text(std::string_view bytes);

// The text of an HTML document: every tag (comments and stray "<" included) becomes one space,
// script and style elements are dropped whole (an unclosed one drops the rest), then the entities
// &nbsp; &amp; &lt; &gt; &quot; &#39; &apos; are replaced in that order; no other entity is decoded.
std::string html_to_text(std::string_view text);

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace yelto::extract
