/*
 * Turns the cursor calls of a Source into typed reads of scalars, lists, maps, named variants and
 * records, and builds the error texts for input that does not fit. The readers peek first, so a
 * value of the wrong kind is refused while still unread and can be described from the source
 * itself. The array, map and record readers drive the begin/next cycle and hand each value to a
 * callback through a function pointer and an untyped context. That callback must consume exactly
 * one value per call, or the next step of the cycle starts in the wrong place.
 */
#include "morvane-common/json/record.h"

#include <cfloat>
#include <cstdint>

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace morvane::common::json {

JsonResult<std::string> describe_next(Source& src) {
  const Kind k = KEL_TRY(src.peek());
  switch (k) {
    case Kind::Null: KEL_TRY_STATUS(src.read_null()); return std::string("null");
    case Kind::Bool: return format("boolean `{}`", KEL_TRY(src.read_bool()));
    case Kind::Number: return describe_number(KEL_TRY(src.read_number()));
    case Kind::String: return "string " + debug_str(KEL_TRY(src.read_string()));
    case Kind::Array: return std::string("sequence");
    case Kind::Object: return std::string("map");
  }
  return std::string();
}

Error invalid_type(Source& src, std::string_view expected) {
  auto found = describe_next(src);
  // Peeking does not prove that a value is well-formed, so reading it for the description can
  // still fail; that error then takes precedence.
  if (!found.ok()) return std::move(found).error();
  // Built after the description, so a scalar is reported from the position behind it, an array or
  // object from the position before it.
  return src.error(format("invalid type: {}, expected {}", *found, expected));
}

Error invalid_value(const Source& src, std::string_view found, std::string_view expected) {
  return src.error(format("invalid value: {}, expected {}", found, expected));
}

Error invalid_length(const Source& src, std::size_t length, std::string_view expected) {
  return src.error(format("invalid length {}, expected {}", length, expected));
}

Error missing_field(const Source& src, std::string_view key) {
  return src.error(format("missing field `{}`", key));
}

Error duplicate_field(const Source& src, std::string_view key) {
  return src.error(format("duplicate field `{}`", key));
}

std::string expected_variants(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "no variants";
    case 1: return format("`{}`", names[0]);
    case 2: return format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    format_append(out, "`{}`", names[i]);
  }
  return out;
}

Error unknown_variant(const Source& src, std::string_view found, std::span<const std::string_view> names) {
  return src.error(format("unknown variant `{}`, expected {}", found, expected_variants(names)));
}

JsonResult<std::string> read_string(Source& src) {
  if (KEL_TRY(src.peek()) != Kind::String) return err(invalid_type(src, "a string"));
  // Copied into an owned string because the view dies with the next call on the source.
  return std::string(KEL_TRY(src.read_string()));
}

JsonResult<bool> read_bool(Source& src) {
  if (KEL_TRY(src.peek()) != Kind::Bool) return err(invalid_type(src, "a boolean"));
  return src.read_bool();
}

namespace {

// Reads an integer for a type named `expected` whose range is [min, max] as (negative, magnitude).
JsonResult<Number> read_integer(Source& src, std::string_view expected) {
  if (KEL_TRY(src.peek()) != Kind::Number) return err(invalid_type(src, expected));
  const Number n = KEL_TRY(src.read_number());
  // The number is already consumed here, so invalid_type would describe whatever follows it; the
  // same text is built from n instead. For 1.5 read as u32 it gives "invalid type: floating point
  // `1.5`, expected u32".
  if (!n.is_integer()) {
    return err(src.error(format("invalid type: {}, expected {}", describe_number(n), expected)));
  }
  return n;
}

}  // namespace

JsonResult<std::uint32_t> read_u32(Source& src) {
  const Number n = KEL_TRY(read_integer(src, "u32"));
  // The class test comes first, so the magnitude is looked at only for a non-negative integer.
  // Both -1 and 4294967296 end up here as invalid values.
  if (n.number_class() != NumberClass::U64 || n.u64_value() > UINT32_MAX) {
    return err(invalid_value(src, describe_number(n), "u32"));
  }
  return static_cast<std::uint32_t>(n.u64_value());
}

JsonResult<std::uint64_t> read_u64(Source& src) {
  const Number n = KEL_TRY(read_integer(src, "u64"));
  if (n.number_class() != NumberClass::U64) return err(invalid_value(src, describe_number(n), "u64"));
  return n.u64_value();
}

JsonResult<std::int64_t> read_i64(Source& src) {
  const Number n = KEL_TRY(read_integer(src, "i64"));
  // Covers both integer classes: negatives pass, while an unsigned value such as
  // 18446744073709551615 has no signed counterpart and is refused.
  const auto v = n.as_i64();
  if (!v) return err(invalid_value(src, describe_number(n), "i64"));
  return *v;
}

JsonResult<float> read_f32(Source& src) {
  if (KEL_TRY(src.peek()) != Kind::Number) return err(invalid_type(src, "f32"));
  float f = 0;
  // The returned Number is dropped on purpose. The result is what the source stored in f, because
  // narrowing the Number's double could round a second time.
  KEL_TRY(src.read_number(&f));
  return f;
}

JsonResult<double> read_f64(Source& src) {
  if (KEL_TRY(src.peek()) != Kind::Number) return err(invalid_type(src, "f64"));
  return KEL_TRY(src.read_number()).as_f64();
}

JsonResult<std::vector<std::string>> read_string_list(Source& src) {
  std::vector<std::string> out;
  KEL_TRY_STATUS(read_array(src, [&](Source& s) -> JsonStatus {
    out.push_back(KEL_TRY(read_string(s)));
    return Unit{};
  }));
  return out;
}

JsonStatus read_array_impl(Source& src, ElementFn fn, void* ctx) {
  if (KEL_TRY(src.peek()) != Kind::Array) return err(invalid_type(src, "a sequence"));
  KEL_TRY_STATUS(src.begin_array());
  while (KEL_TRY(src.next_element())) KEL_TRY_STATUS(fn(ctx, src));
  return Unit{};
}

JsonStatus read_map_impl(Source& src, EntryFn fn, void* ctx) {
  if (KEL_TRY(src.peek()) != Kind::Object) return err(invalid_type(src, "a map"));
  KEL_TRY_STATUS(src.begin_object());
  while (true) {
    auto key = KEL_TRY(src.next_key());
    if (!key) break;
    // The key is copied before the callback runs, since reading the value is a further call on the
    // source and ends the key's view.
    KEL_TRY_STATUS(fn(ctx, std::string(*key), src));
  }
  return Unit{};
}

JsonResult<std::size_t> read_variant(Source& src, std::span<const std::string_view> names, VariantForm form) {
  const Kind k = KEL_TRY(src.peek());
  auto lookup = [&](std::string_view name) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return err(unknown_variant(src, name, names));
  };
  // The plain string is accepted whatever the form, so this test must stay ahead of the two
  // refusals below.
  if (k == Kind::String) return lookup(KEL_TRY(src.read_string()));
  if (form == VariantForm::String) return err(invalid_type(src, "a string"));
  if (k != Kind::Object) return err(invalid_type(src, "string or map"));

  KEL_TRY_STATUS(src.begin_object());
  auto key = KEL_TRY(src.next_key());
  if (!key) return err(src.error("invalid value: map, expected map with a single key"));
  // Looked up before the value is touched: the key's view is still valid, and an unknown name is
  // reported ahead of an unsuitable value.
  const std::size_t index = KEL_TRY(lookup(*key));
  // The variant carries no data: null, or (when allowed) an empty object.
  const Kind vk = KEL_TRY(src.peek());
  if (vk == Kind::Null) {
    KEL_TRY_STATUS(src.read_null());
  } else if (vk == Kind::Object && form == VariantForm::StringOrMapOrEmptyMap) {
    KEL_TRY_STATUS(src.begin_object());
    // This call also closes the inner object when it is empty, which the outer next_key below
    // depends on.
    if (KEL_TRY(src.next_key())) return err(src.error("invalid type: map, expected unit"));
  } else {
    return err(invalid_type(src, "unit"));
  }
  // Needed on success too, because it consumes the closing brace. Input such as
  // {"a":null,"b":null} fails here with its second key already read.
  if (KEL_TRY(src.next_key())) return err(src.error("invalid value: map, expected map with a single key"));
  return index;
}

std::string record_expectation(const RecordShape& shape) { return format("struct {}", shape.name); }

std::string record_length_expectation(const RecordShape& shape) {
  return format("struct {} with {} element{}", shape.name, shape.fields.size(),
                shape.fields.size() == 1 ? "" : "s");
}

// Both forms deliver values through fn, which stores them as they arrive, so a failure part-way
// leaves the caller's record partly filled.
JsonStatus read_record_impl(Source& src, const RecordShape& shape, FieldFn fn, void* ctx) {
  const std::size_t n = shape.fields.size();
  // Each field gets one bit of the 64-bit seen mask, so a larger index would make the shifts below
  // undefined.
  KEL_ASSERT(n <= 64);
  const Kind k = KEL_TRY(src.peek());
  if (k == Kind::Array) {
    KEL_TRY_STATUS(src.begin_array());
    for (std::size_t i = 0; i < n; ++i) {
      if (!KEL_TRY(src.next_element())) {
        // The array ended: every remaining field must be one that may be absent.
        for (std::size_t j = i; j < n; ++j) {
          // ObjectOptional counts as required here. The length reported is the index of the first
          // field that may not be absent, not the number of elements read: if the array ends after
          // one element, fields 1 and 2 are Optional and field 3 is Required, the text says 3.
          if (shape.fields[j].presence != Presence::Optional) {
            return err(invalid_length(src, j, record_length_expectation(shape)));
          }
        }
        return Unit{};
      }
      KEL_TRY_STATUS(fn(ctx, i, src));
    }
    // Asking once more after the last field is what closes the array. A true answer leaves the
    // extra element unread, as surplus_elements expects.
    if (KEL_TRY(src.next_element())) return err(src.surplus_elements(n));
    return Unit{};
  }
  if (k != Kind::Object) return err(invalid_type(src, record_expectation(shape)));

  KEL_TRY_STATUS(src.begin_object());
  std::uint64_t seen = 0;
  while (true) {
    auto key = KEL_TRY(src.next_key());
    if (!key) break;
    // The value n stands for "not declared", as valid indexes end at n - 1.
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (shape.fields[i].key == *key) {
        index = i;
        break;
      }
    }
    if (index == n) {
      // The value must still be consumed to reach the next key. The mask is untouched, so an
      // undeclared key may repeat without being a duplicate.
      KEL_TRY_STATUS(src.skip_value());
      continue;
    }
    // The 64-bit one matters: shifting a plain int would overflow for high indexes. Field 2 gets
    // the value 4.
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return err(duplicate_field(src, shape.fields[index].key));
    seen |= bit;
    KEL_TRY_STATUS(fn(ctx, index, src));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (shape.fields[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i))) {
      return err(missing_field(src, shape.fields[i].key));
    }
  }
  return Unit{};
}

}  // namespace morvane::common::json
