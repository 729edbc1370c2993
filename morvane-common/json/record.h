// Typed reading on a json::Source, with the system's fixed error texts:
//   "invalid type: {found}, expected {expectation}"    a value of the wrong JSON kind
//   "invalid value: {found}, expected {expectation}"   an integer outside the type's range
//   "invalid length {n}, expected {expectation}"       a positional record that is too short
//   "missing field `{key}`", "duplicate field `{key}`"
//   "unknown variant `{text}`, expected {names}"
// {found} describes the offending value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map". A text source appends the position
// (error.h); a value source adds none.
//
// Records are read by read_record from either form: an object (keys matched exactly; keys the
// record does not declare are skipped with their values; a declared key seen twice fails before its
// value is read; after the object the first required key not seen, in declared order, is missing)
// or a positional array (the values in declared order; the array may end early only where every
// remaining field may be absent; surplus elements fail as the source says). Fields that may be
// absent keep whatever the caller put there before, so initialise the record with its defaults.
//
//   static constexpr json::Field kSortFields[] = {{"field"}, {"dir"}};
//   static constexpr json::RecordShape kSortSpecShape{"SortSpec", kSortFields};
//   SortSpec s;
//   KEL_TRY_STATUS(json::read_record(src, kSortSpecShape, [&](std::size_t i, json::Source& in) -> json::JsonStatus {
//     switch (i) {
//       case 0: s.field = KEL_TRY(json::read_string(in)); break;
//       case 1: s.dir = KEL_TRY(json::read_string(in)); break;
//     }
//     return Unit{};
//   }));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "morvane-common/json/reader.h"

namespace morvane::common::json {

// --- Error texts -----------------------------------------------------------------------------

// The description of the next value. A scalar is consumed; an array or object is left unread.
JsonResult<std::string> describe_next(Source& src);
// "invalid type: {description of the next value}, expected {expected}" at the source's position.
// The next value is consumed when it is a scalar. A syntax error met while describing is returned
// instead.
Error invalid_type(Source& src, std::string_view expected);
Error invalid_value(const Source& src, std::string_view found, std::string_view expected);
Error invalid_length(const Source& src, std::size_t length, std::string_view expected);
Error missing_field(const Source& src, std::string_view key);
Error duplicate_field(const Source& src, std::string_view key);
// "unknown variant `{found}`, expected {expected_variants(names)}".
Error unknown_variant(const Source& src, std::string_view found, std::span<const std::string_view> names);
// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more; "no variants" for none.
std::string expected_variants(std::span<const std::string_view> names);

// --- Scalars ----------------------------------------------------------------------------------
// Each expects its JSON kind and fails with an invalid type naming the expectation in quotes.

JsonResult<std::string> read_string(Source& src);   // "a string"
JsonResult<bool> read_bool(Source& src);            // "a boolean"
// Integers: a number with a fraction or an exponent (or beyond the 64-bit classes) is an invalid
// type; an integer outside the width is an invalid value.
JsonResult<std::uint32_t> read_u32(Source& src);    // "u32"
JsonResult<std::uint64_t> read_u64(Source& src);    // "u64"
JsonResult<std::int64_t> read_i64(Source& src);     // "i64"
// Any number, rounded to the nearest float (infinite beyond the float range).
JsonResult<float> read_f32(Source& src);            // "f32"
JsonResult<double> read_f64(Source& src);           // "f64"
JsonResult<std::vector<std::string>> read_string_list(Source& src);  // "a sequence" / "a string"

// --- Containers -------------------------------------------------------------------------------

using ElementFn = JsonStatus (*)(void* ctx, Source& src);
using EntryFn = JsonStatus (*)(void* ctx, std::string&& key, Source& src);
using FieldFn = JsonStatus (*)(void* ctx, std::size_t index, Source& src);
JsonStatus read_array_impl(Source& src, ElementFn fn, void* ctx);
JsonStatus read_map_impl(Source& src, EntryFn fn, void* ctx);

// An array ("a sequence" otherwise); `element(Source&)` reads each element.
template <class F>
JsonStatus read_array(Source& src, F&& element) {
  using Fn = std::remove_reference_t<F>;
  return read_array_impl(
      src, [](void* ctx, Source& s) -> JsonStatus { return (*static_cast<Fn*>(ctx))(s); },
      const_cast<void*>(static_cast<const void*>(&element)));
}

// An object ("a map" otherwise); `entry(std::string&& key, Source&)` reads each value. Keys come in
// the source's order (text order, or byte order from a value); repeated keys are all delivered.
template <class F>
JsonStatus read_map(Source& src, F&& entry) {
  using Fn = std::remove_reference_t<F>;
  return read_map_impl(
      src,
      [](void* ctx, std::string&& key, Source& s) -> JsonStatus {
        return (*static_cast<Fn*>(ctx))(std::move(key), s);
      },
      const_cast<void*>(static_cast<const void*>(&entry)));
}

// null gives nullopt (consumed); anything else is read by `read(Source&) -> JsonResult<T>`.
template <class F>
auto read_nullable(Source& src, F&& read)
    -> JsonResult<std::optional<typename std::invoke_result_t<F&, Source&>::value_type>> {
  using T = typename std::invoke_result_t<F&, Source&>::value_type;
  if (KEL_TRY(src.peek()) == Kind::Null) {
    KEL_TRY_STATUS(src.read_null());
    return std::optional<T>();
  }
  return std::optional<T>(KEL_TRY(read(src)));
}

// --- Named values (enums) ----------------------------------------------------------------------

enum class VariantForm : unsigned char {
  String,                  // only a JSON string naming the variant
  StringOrMap,             // or an object with one key naming it, whose value is null
  StringOrMapOrEmptyMap,   // ... whose value is null or an empty object
};

// Index of the named variant. Wrong kinds fail with "invalid type: {}, expected string or map"
// (with String: "expected a string"); an object with zero or several keys with
// "invalid value: map, expected map with a single key"; an unknown name with unknown_variant; a
// variant object's value that is not allowed with "invalid type: {}, expected unit".
JsonResult<std::size_t> read_variant(Source& src, std::span<const std::string_view> names,
                                     VariantForm form = VariantForm::String);

// --- Records ----------------------------------------------------------------------------------

enum class Presence : unsigned char {
  Required,        // must be present in both forms
  Optional,        // may be absent in both forms (the caller's default stays)
  ObjectOptional,  // may be absent from the object form; required in the positional form
};

struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
};

struct RecordShape {
  std::string_view name;           // "Filters": texts say "struct Filters"
  std::span<const Field> fields;   // declared order = positional order; at most 64
};

// "struct {name}" and "struct {name} with {n} elements" ("1 element").
std::string record_expectation(const RecordShape& shape);
std::string record_length_expectation(const RecordShape& shape);

JsonStatus read_record_impl(Source& src, const RecordShape& shape, FieldFn fn, void* ctx);

// Reads one record in object or positional form; `field(std::size_t index, Source&)` reads the
// value of the declared field `index` and returns JsonStatus.
template <class F>
JsonStatus read_record(Source& src, const RecordShape& shape, F&& field) {
  using Fn = std::remove_reference_t<F>;
  return read_record_impl(
      src, shape,
      [](void* ctx, std::size_t i, Source& s) -> JsonStatus { return (*static_cast<Fn*>(ctx))(i, s); },
      const_cast<void*>(static_cast<const void*>(&field)));
}

// --- Records bound by name -----------------------------------------------------------------------
// One table row per field of a record type R: its key, its presence and what reads its value into
// the record. Keeping the three in one row means a key cannot drift away from the member it fills,
// as it can between a list of keys and a switch over their positions.
//
//   static constexpr json::BoundField<DeleteMeta> kFields[] = {
//       {"num_deleted_docs", json::Presence::Required, json::member<&DeleteMeta::num_deleted_docs, json::read_u32>},
//       {"opstamp", json::Presence::Required, json::member<&DeleteMeta::opstamp, json::read_u64>}};
//   DeleteMeta out;
//   KEL_TRY_STATUS(json::read_bound_record(src, "DeleteMeta", kFields, out));

template <class R>
struct BoundField {
  std::string_view key;
  Presence presence;
  JsonStatus (*read)(R& record, Source& src);
};

namespace record_detail {
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};
}  // namespace record_detail

// A BoundField reader that stores `Read(Source&) -> JsonResult<T>` into the member M.
template <auto M, auto Read>
JsonStatus member(typename record_detail::MemberOf<decltype(M)>::Record& record, Source& src) {
  record.*M = KEL_TRY(Read(src));
  return Unit{};
}

// read_record over a bound table: the rows' order is the positional order; `name` as in
// RecordShape. Fields that may be absent keep what `out` held.
template <class R, std::size_t N>
JsonStatus read_bound_record(Source& src, std::string_view name, const BoundField<R> (&fields)[N], R& out) {
  static_assert(N <= 64, "a record has at most 64 fields");
  std::array<Field, N> keys{};
  for (std::size_t i = 0; i < N; ++i) keys[i] = Field{fields[i].key, fields[i].presence};
  const RecordShape shape{name, keys};
  return read_record(src, shape, [&](std::size_t i, Source& s) -> JsonStatus { return fields[i].read(out, s); });
}

// Reads a whole text: `read(Source&) -> JsonResult<T>` on a Reader, then only whitespace may follow
// ("trailing characters").
template <class F>
auto read_text(std::string_view text, F&& read, ReaderOptions options = {})
    -> std::invoke_result_t<F&, Source&> {
  Reader reader(text, options);
  auto value = KEL_TRY(read(static_cast<Source&>(reader)));
  KEL_TRY_STATUS(reader.finish());
  return value;
}

}  // namespace morvane::common::json
