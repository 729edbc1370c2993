/*
 * Keeps an object's members in one vector ordered by key, so lookups are binary searches.
 * insert_or_assign maintains that order one member at a time, while ObjectBuilder gathers members
 * unsorted and build sorts them once, then puts the finished vector straight into the Object as
 * its friend. Each typed accessor of Value tests kind() before reading the variant, so a mismatch
 * reaches fatal with the expected type in its message.
 */
#include "morvane-common/json/value.h"

#include <algorithm>

#include "morvane-common/fatal.h"

namespace morvane::common::json {

namespace {
// Compares a member with a bare key, so a search needs no temporary Member. This order must agree
// with the one build sorts by, or the binary searches would miss keys.
struct KeyLess {
  bool operator()(const Member& m, std::string_view key) const { return std::string_view(m.key) < key; }
};
}  // namespace

Object::Object() = default;
Object::~Object() = default;
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;

Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  // lower_bound stops at the first key not less than the one sought: with keys a and c, a search
  // for b lands on c, so equality still has to be tested. The returned pointer goes stale once an
  // insertion shifts or reallocates the vector.
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

void Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  // Here `it` is the first greater key or the end, so inserting before it keeps the order.
  members_.insert(it, Member{std::move(key), std::move(value)});
}

std::size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }
Object::const_iterator Object::begin() const { return members_.begin(); }
Object::const_iterator Object::end() const { return members_.end(); }
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

Object ObjectBuilder::build() && {
  // Stable sort keeps text order among equal keys; then the last of each run survives.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  std::vector<Member> unique;
  unique.reserve(members_.size());
  for (auto& m : members_) {
    // Equal keys are adjacent after the sort. Members b:1, a:2, b:3 sort to a:2, b:1, b:3, and the
    // last overwrites 1, leaving a:2, b:3.
    if (!unique.empty() && unique.back().key == m.key) {
      unique.back().value = std::move(m.value);
    } else {
      unique.push_back(std::move(m));
    }
  }
  Object o;
  o.members_ = std::move(unique);
  return o;
}

bool Value::as_bool() const {
  if (kind() != Kind::Bool) fatal("json::Value is not a bool");
  return std::get<bool>(v_);
}
const Number& Value::as_number() const {
  if (kind() != Kind::Number) fatal("json::Value is not a number");
  return std::get<Number>(v_);
}
const std::string& Value::as_string() const {
  if (kind() != Kind::String) fatal("json::Value is not a string");
  return std::get<std::string>(v_);
}
std::string& Value::as_string() {
  if (kind() != Kind::String) fatal("json::Value is not a string");
  return std::get<std::string>(v_);
}
const Array& Value::as_array() const {
  if (kind() != Kind::Array) fatal("json::Value is not an array");
  return std::get<Array>(v_);
}
Array& Value::as_array() {
  if (kind() != Kind::Array) fatal("json::Value is not an array");
  return std::get<Array>(v_);
}
const Object& Value::as_object() const {
  if (kind() != Kind::Object) fatal("json::Value is not an object");
  return std::get<Object>(v_);
}
Object& Value::as_object() {
  if (kind() != Kind::Object) fatal("json::Value is not an object");
  return std::get<Object>(v_);
}

// The variant compares the held alternative first, so values of different kinds are unequal.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

}  // namespace morvane::common::json
