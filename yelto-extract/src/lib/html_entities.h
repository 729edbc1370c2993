// HTML's named character references ("&aacute;", "&mdash;", "&nGt;"), as the HTML standard lists
// them: every name with its ";", and the older ones ("amp", "aacute", "nbsp", ...) also without.
#pragma once

#include <cstddef>
#include <string_view>

namespace yelto::extract {

struct NamedReference {
  std::string_view name;  // without the "&"; with the ";" where the name has one
  std::string_view utf8;  // the one or two characters it stands for
};

// The longest name, its ";" included.
inline constexpr std::size_t kLongestReferenceName = 32;
// The longest of the older names that also stand without their ";".
inline constexpr std::size_t kLongestNameWithoutSemicolon = 6;

// The reference named exactly `name`; null when the table has no such name.
const NamedReference* find_named_reference(std::string_view name);

}  // namespace yelto::extract
