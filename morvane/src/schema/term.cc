// Value encodings (all big-endian, so byte order is value order):
//   u  the value;  i  the value with bit 63 inverted;  o  0 or 1 as u;
//   f  the IEEE bits with bit 63 set when the sign is clear, all bits inverted when it is set;
//   d  the nanoseconds truncated toward zero to whole seconds, encoded as i;
//   s  UTF-8 bytes; b raw bytes; h the facet's encoded path; p the 16 IPv6 bytes;
//   j  path (keys joined by 0x01), 0x00, leaf type code, leaf value.
// Example: u64 5 in field 2 is 00 00 00 02 75 00 00 00 00 00 00 00 05.
#include "morvane/src/schema/term.h"

#include <bit>
#include <cstring>

#include "morvane-common/byte_order.h"
#include "morvane-common/date_time.h"
#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/utf8.h"

namespace morvane::schema {

namespace {

// Shared by type_name, Term::typ and the JSON leaf branch of append_typed_value, so a bad code
// ends in the same message wherever it is found.
constexpr char kInvalidType[] = "The term has an invalid type code";

}  // namespace

// The cast happens only after the byte has matched a listed code, so a Type obtained here can go
// to type_name without reaching its fatal call. A new type code has to be added here as well as to
// the enum.
std::optional<Type> type_from_code(std::uint8_t code) {
  switch (code) {
    case 's':
    case 'u':
    case 'i':
    case 'f':
    case 'o':
    case 'd':
    case 'h':
    case 'b':
    case 'j':
    case 'p':
      return static_cast<Type>(code);
    default:
      return std::nullopt;
  }
}

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Str: return "Str";
    case Type::U64: return "U64";
    case Type::I64: return "I64";
    case Type::F64: return "F64";
    case Type::Bool: return "Bool";
    case Type::Date: return "Date";
    case Type::Facet: return "Facet";
    case Type::Bytes: return "Bytes";
    case Type::Json: return "Json";
    case Type::IpAddr: return "IpAddr";
  }
  // The switch has no default, so control gets here only for a Type holding a byte outside the
  // enumerators, which an unchecked cast can produce.
  common::fatal(kInvalidType);
}

std::uint64_t f64_to_u64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  // Setting the top bit lifts non-negative numbers above all negative ones, and inverting the
  // negative ones makes larger magnitudes sort lower. -2.0 gives 3FFFFFFFFFFFFFFF, -1.0 gives
  // 400FFFFFFFFFFFFF and 1.0 gives BFF0000000000000. The two zeros stay distinct: -0.0 gives
  // 7FFFFFFFFFFFFFFF, directly below 8000000000000000 for 0.0.
  return (bits & (1ULL << 63)) == 0 ? bits | (1ULL << 63) : ~bits;
}

double u64_to_f64(std::uint64_t v) {
  // In the image a set top bit means the sign was clear, the reverse of IEEE. The mapping is
  // undone bit for bit, so NaN payloads and the sign of zero survive.
  return std::bit_cast<double>((v & (1ULL << 63)) != 0 ? v & ~(1ULL << 63) : ~v);
}

// Inverting the sign bit makes negative numbers sort first as unsigned bytes: -1 becomes 7F
// followed by seven FF, and 0 becomes 80 followed by seven 00.
std::vector<std::uint8_t> encode_i64_value(std::int64_t v) {
  std::vector<std::uint8_t> out;
  common::append_be<std::uint64_t>(out, i64_to_u64(v));
  return out;
}

std::vector<std::uint8_t> encode_u64_value(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  common::append_be<std::uint64_t>(out, v);
  return out;
}

// The header is present from construction on, and the other methods rely on that when they read or
// cut at kTermHeaderLen. Byte 4 needs a real code because typ() is fatal on a zero byte.
Term::Term() : bytes_(kTermHeaderLen, 0) { bytes_[4] = static_cast<std::uint8_t>(Type::Str); }

Term Term::from_field_text(Field field, std::string_view text) {
  Term t;
  // Cutting the vector back to its header in the next call keeps the capacity, so the text is
  // appended without another allocation.
  t.bytes_.reserve(kTermHeaderLen + text.size());
  t.set_field_and_type(field, Type::Str);
  t.append_text(text);
  return t;
}

Term Term::from_field_number(Field field, std::uint64_t value) {
  Term t;
  t.set_field_and_type(field, Type::U64);
  t.set_u64(value);
  return t;
}

Term Term::wrap(std::span<const std::uint8_t> bytes) {
  // Only the length is checked. An unknown type byte is accepted here and becomes fatal later, in
  // typ() or debug().
  KEL_ASSERT(bytes.size() >= kTermHeaderLen);
  Term t;
  t.bytes_.assign(bytes.begin(), bytes.end());
  return t;
}

void Term::set_field_and_type(Field field, Type type) {
  KEL_ASSERT(bytes_.size() >= kTermHeaderLen);
  // Any earlier value is dropped, so this call has to come before the set_ or append_ call that
  // writes the new value.
  bytes_.resize(kTermHeaderLen);
  common::store_be<std::uint32_t>(bytes_.data(), field.id);
  bytes_[4] = static_cast<std::uint8_t>(type);
}

void Term::truncate(std::size_t len) {
  KEL_ASSERT(len >= kTermHeaderLen);
  // A term already shorter than len is left alone; an unconditional resize would pad it with zero
  // bytes and change the key.
  if (bytes_.size() > len) bytes_.resize(len);
}

void Term::set_u64(std::uint64_t v) {
  // Cutting first makes a repeated call replace the value, where append_u64 alone would add eight
  // more bytes. It also removes a JSON path, so a leaf value after a path needs append_u64.
  truncate(kTermHeaderLen);
  append_u64(v);
}

void Term::append_u64(std::uint64_t v) { common::append_be<std::uint64_t>(bytes_, v); }
void Term::set_i64(std::int64_t v) { set_u64(i64_to_u64(v)); }
void Term::set_f64(double v) { set_u64(f64_to_u64(v)); }
void Term::set_bool(bool v) { set_u64(v ? 1 : 0); }
// Integer division drops the fraction toward zero: 1'999'999'999 becomes 1'000'000'000 and
// -1'500'000'000 becomes -1'000'000'000. The product cannot overflow, since its magnitude never
// exceeds the input's.
void Term::set_date_nanos(std::int64_t nanos) { set_i64(nanos / 1'000'000'000 * 1'000'000'000); }

void Term::set_ip_addr(const std::array<std::uint8_t, 16>& address) {
  truncate(kTermHeaderLen);
  bytes_.insert(bytes_.end(), address.begin(), address.end());
}

void Term::set_bytes(std::span<const std::uint8_t> b) {
  truncate(kTermHeaderLen);
  append_bytes(b);
}

void Term::set_text(std::string_view text) {
  truncate(kTermHeaderLen);
  append_text(text);
}

void Term::append_bytes(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }

void Term::append_text(std::string_view text) {
  bytes_.insert(bytes_.end(), reinterpret_cast<const std::uint8_t*>(text.data()),
                reinterpret_cast<const std::uint8_t*>(text.data()) + text.size());
}

Field Term::field() const {
  return Field{common::load_be<std::uint32_t>(bytes_.data())};
}

Type Term::typ() const {
  const auto t = type_from_code(bytes_[4]);
  if (!t) common::fatal(kInvalidType);
  return *t;
}

namespace {

// The result is a view of the same bytes, so it must not outlive the term or buffer behind the
// span.
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The RFC 5952 text of an IPv6 address: lower-case hex groups without leading zeros, the longest
// run of two or more zero groups (the first of equal runs) written "::", and an IPv4-mapped
// address as ::ffff:a.b.c.d. (The C library's formatter also writes ::a.b.c.d for the deprecated
// IPv4-compatible form, so that ::1:2 would print as ::0.1.0.2.)
void append_ipv6(std::string& out, std::span<const std::uint8_t> a) {
  std::uint16_t g[8];
  // The span must hold 16 bytes, which the IpAddr branch checks before calling. Each pair is
  // joined high byte first, so 20 01 becomes 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
    common::format_append(out, "::ffff:{}.{}.{}.{}", unsigned{a[12]}, unsigned{a[13]}, unsigned{a[14]}, unsigned{a[15]});
    return;
  }
  int best = -1, best_len = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and the starting length of 1
    // rules out a lone zero group.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  auto group = [&](std::uint16_t x) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (x >> shift) & 0xF;
      // Leading zeros are skipped, but the last digit is always written: 0x0DB8 gives "db8" and 0
      // gives "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
  };
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's own increment this moves to the first group after the run.
      i += best_len - 1;
      continue;
    }
    // The "::" already separates the group that follows it. For 1:0:0:2:0:0:0:3 the run is best 4
    // with length 3, so group 7 gets no colon and the text is 1:0:0:2::3. Without a run, best +
    // best_len is 0 and every group after the first gets its colon.
    if (i > 0 && i != best + best_len) out.push_back(':');
    group(g[i]);
  }
}

// Appends "type={}, " and the value form of one typed value.
void append_typed_value(std::string& out, Type type, std::span<const std::uint8_t> v) {
  // The type is written before the value is checked, so a value of the wrong length or with
  // invalid UTF-8 shows only its type instead of failing.
  common::format_append(out, "type={}, ", type_name(type));
  switch (type) {
    case Type::Str:
      if (common::utf8::is_valid(as_text(v))) out += common::debug_str(as_text(v));
      break;
    case Type::U64:
      if (v.size() == 8) common::format_append(out, "{}", common::load_be<std::uint64_t>(v.data()));
      break;
    case Type::I64:
      if (v.size() == 8) common::format_append(out, "{}", u64_to_i64(common::load_be<std::uint64_t>(v.data())));
      break;
    case Type::F64:
      if (v.size() == 8) {
        const double d = u64_to_f64(common::load_be<std::uint64_t>(v.data()));
        // Only NaN differs from itself. NaN and the infinities are handled before append_f64
        // because JSON has no number form for them.
        if (d != d) {
          out += "NaN";
        } else if (d == __builtin_inf() || d == -__builtin_inf()) {
          out += d > 0 ? "inf" : "-inf";
        } else {
          common::json::append_f64(out, d);
        }
      }
      break;
    case Type::Bool:
      if (v.size() == 8) out += common::load_be<std::uint64_t>(v.data()) != 0 ? "true" : "false";
      break;
    case Type::Date:
      if (v.size() == 8) out += common::DateTime::from_timestamp_nanos(u64_to_i64(common::load_be<std::uint64_t>(v.data()))).debug();
      break;
    case Type::Facet: {
      const std::string_view text = as_text(v);
      if (!common::utf8::is_valid(text)) break;
      out += "Facet(";
      out.push_back('/');
      // A zero byte separates the segments of an encoded facet, so a, 0, b prints as Facet(/a/b)
      // and an empty value as Facet(/).
      for (char c : text) {
        if (c == '\0') {
          out.push_back('/');
        } else if (c == '/' || c == '\\') {
          out += "\\/";
        } else {
          out.push_back(c);
        }
      }
      out += ")";
      break;
    }
    case Type::Bytes: {
      out.push_back('[');
      for (std::size_t i = 0; i < v.size(); ++i) common::format_append(out, i == 0 ? "{}" : ", {}", unsigned{v[i]});
      out.push_back(']');
      break;
    }
    case Type::IpAddr:
      if (v.size() == 16) append_ipv6(out, v);
      break;
    case Type::Json: {
      // The first zero byte ends the path; later ones may belong to the leaf, as in the leading
      // bytes of a small number.
      const auto* zero = static_cast<const std::uint8_t*>(std::memchr(v.data(), 0, v.size()));
      if (zero == nullptr) break;
      const std::size_t path_len = static_cast<std::size_t>(zero - v.data());
      out += "path=";
      for (std::size_t i = 0; i < path_len; ++i) out.push_back(v[i] == 0x01 ? '.' : static_cast<char>(v[i]));
      out += ", ";
      // A term holding only a path and its terminator has no leaf yet, so the output stops after
      // the path.
      if (path_len + 1 >= v.size()) break;
      const auto leaf = type_from_code(v[path_len + 1]);
      if (!leaf) common::fatal(kInvalidType);
      // The leaf is printed by the same function. For a, 01, b, 00, u and the number 5, path_len
      // is 3, the code is at 4 and the value starts at 5, giving "type=Json, path=a.b, type=U64,
      // 5". The check above keeps the subspan start within v, and each recursion drops at least
      // two bytes, so it ends.
      append_typed_value(out, *leaf, v.subspan(path_len + 2));
      break;
    }
  }
}

}  // namespace

std::string Term::debug() const {
  std::string out = common::format("Term(field={}, ", field().id);
  append_typed_value(out, typ(), value_bytes());
  out += ")";
  return out;
}

void append_display(std::string& out, const Term& t) { out += t.debug(); }

}  // namespace morvane::schema
