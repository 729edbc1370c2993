// Environment variables as the platform layer reads them; tests hand in a map instead.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace yelto::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's bytes, or nothing when it is not set.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process's own environment (getenv).
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace yelto::platform
