// Explanation: the tree that tells how a score came about. Each node has a value, a description,
// ordered children and ordered notes; copies are deep.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/src/error/engine_error.h"

namespace morvane::query {

class Explanation {
 public:
  Explanation(std::string description, float value)
      : value_(value), description_(std::move(description)) {}

  void add_child(Explanation child) {
    if (!details_) details_.emplace();
    details_->push_back(std::move(child));
  }
  void add_constant(std::string description, float value) {
    add_child(Explanation(std::move(description), value));
  }
  void add_note(std::string text) {
    if (!context_) context_.emplace();
    context_->push_back(std::move(text));
  }

  float value() const { return value_; }
  const std::string& description() const { return description_; }
  // Absent until the first child (or note) is added.
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

 private:
  float value_;
  std::string description_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

// What every explain returns for a document outside its scorer:
// InvalidArgument "Document #({doc}) does not match".
EngineError does_not_match(uint32_t doc);

}  // namespace morvane::query
