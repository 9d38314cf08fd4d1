// One visitor from several lambdas, for std::visit over a value's kinds:
//
//   std::visit(Overloaded{[](bool b) { ... }, [](int64_t n) { ... }}, v);
#pragma once

namespace korv::foundation {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace korv::foundation
