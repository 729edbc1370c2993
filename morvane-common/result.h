// kel:facade
// Result<T, E>: the value of a fallible operation, either the result or one error.
// Expected failures travel as values; exceptions are kept for fatal errors (see fatal.h).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "morvane-common/fatal.h"

namespace morvane::common {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// Builds the error side of a Result: `return err(EngineError::...)`.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_ok(); return std::get<0>(v_); }
  const T& value() const& { check_ok(); return std::get<0>(v_); }
  T&& value() && { check_ok(); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { check_err(); return std::get<1>(v_); }
  const E& error() const& { check_err(); return std::get<1>(v_); }
  E&& error() && { check_err(); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_ok() const {
    if (!ok()) fatal("called value() on an error result");
  }
  void check_err() const {
    if (ok()) fatal("called error() on a successful result");
  }
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing but may fail.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class E>
using Status = Result<Unit, E>;

inline constexpr Unit ok_unit{};

}  // namespace morvane::common

// Propagates the error of a Result expression; otherwise yields its value.
// GNU statement expression: supported by g++ and clang.
#define KEL_TRY(expr)                                          \
  ({                                                           \
    auto kel_try_result_ = (expr);                             \
    if (!kel_try_result_.ok())                                 \
      return ::morvane::common::err(std::move(kel_try_result_).error()); \
    std::move(kel_try_result_).value();                        \
  })

// Propagates the error of a Status expression (no value wanted).
#define KEL_TRY_STATUS(expr)                                   \
  do {                                                         \
    auto kel_try_result_ = (expr);                             \
    if (!kel_try_result_.ok())                                 \
      return ::morvane::common::err(std::move(kel_try_result_).error()); \
  } while (0)
