// kel:facade
// format("text {} more {}", a, b): "{}" placeholders, "{{" and "}}" for literal braces.
//
// g++ 12 has no <format>; this covers what the project's message texts need. Integers are written in
// decimal, bool as true/false, floating-point values in their shortest round-trip form, strings as
// they are. Any other type takes part by an ADL function `void append_display(std::string&, const T&)`.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace morvane::common {

namespace fmt_detail {

template <class T>
void append_one(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else {
    append_display(out, v);
  }
}

inline void format_rest(std::string& out, std::string_view tpl) {
  for (size_t i = 0; i < tpl.size(); ++i) {
    char c = tpl[i];
    if ((c == '{' || c == '}') && i + 1 < tpl.size() && tpl[i + 1] == c) ++i;
    out += c;
  }
}

template <class T, class... Rest>
void format_rest(std::string& out, std::string_view tpl, const T& first, const Rest&... rest) {
  for (size_t i = 0; i < tpl.size(); ++i) {
    char c = tpl[i];
    if (c == '{' && i + 1 < tpl.size() && tpl[i + 1] == '}') {
      append_one(out, first);
      format_rest(out, tpl.substr(i + 2), rest...);
      return;
    }
    if ((c == '{' || c == '}') && i + 1 < tpl.size() && tpl[i + 1] == c) ++i;
    out += c;
  }
}

}  // namespace fmt_detail

template <class... Args>
std::string format(std::string_view tpl, const Args&... args) {
  std::string out;
  out.reserve(tpl.size() + 16 * sizeof...(Args));
  fmt_detail::format_rest(out, tpl, args...);
  return out;
}

template <class... Args>
void format_append(std::string& out, std::string_view tpl, const Args&... args) {
  fmt_detail::format_rest(out, tpl, args...);
}

// The debug form of a text or path: in double quotes, with backslash and double quote escaped by a
// backslash, and \t \r \n \0 and other control characters escaped (others as \u{XX}).
std::string debug_str(std::string_view text);

}  // namespace morvane::common
