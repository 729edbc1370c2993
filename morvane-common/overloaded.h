// kel:facade
// Overloaded: a visitor built from lambdas, for std::visit over the variants that error and value
// types hold:
//   std::visit(Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, v);
#pragma once

namespace morvane::common {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace morvane::common
