// The JSON document model: null, bool, number (with its integer class), string, array, object.
//
// An object holds each key once, its members in ascending byte order of their keys (the order
// std::string compares in); inserting a key that is present replaces its value. Parsing text into a
// Value therefore keeps, for a key repeated in the text, the value that came last. Readers that
// must see keys in text order or notice repeated keys read the text with a Reader (reader.h)
// instead of going through a Value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvane-common/json/number.h"

namespace morvane::common::json {

class Value;
struct Member;

enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };

using Array = std::vector<Value>;

class Object {
 public:
  using const_iterator = std::vector<Member>::const_iterator;

  // Copy, move and destruction live in value.cc, where Member is complete.
  Object();
  ~Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;

  // The value under `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets `key` to `value`, replacing a present value; keeps the byte order of keys.
  void insert_or_assign(std::string key, Value value);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  bool operator==(const Object& other) const;

 private:
  friend class ObjectBuilder;
  std::vector<Member> members_;
};

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(n) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  static Value from_u64(std::uint64_t v) { return Value(Number::from_u64(v)); }
  static Value from_i64(std::int64_t v) { return Value(Number::from_i64(v)); }
  static Value from_f64(double v) { return Value(Number::from_f64(v)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors of the held alternative; calling the wrong one is a programming error (fatal).
  bool as_bool() const;
  const Number& as_number() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  bool operator==(const Value& other) const;

 private:
  // Alternative order matches Kind.
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// Builds an object from members in text order: the members are sorted by key once at the end,
// and of members with equal keys the last one wins. Parsing uses it so that an object of n
// members costs O(n log n) instead of n sorted insertions.
class ObjectBuilder {
 public:
  void add(std::string key, Value value) { members_.push_back({std::move(key), std::move(value)}); }
  Object build() &&;

 private:
  std::vector<Member> members_;
};

}  // namespace morvane::common::json
