// Result<T, E>: the return type of every fallible operation, a [[nodiscard]] std::expected.
// Propagate errors with TRY(expr) in ordinary functions; drop one on purpose with
// ignore_error(result, "why").
#pragma once

#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

namespace support {

template <typename T, typename E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}        // NOLINT: implicit by design
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT: implicit by design

  // Converts the error with `f` (E -> E2), keeping a value as it is.
  template <typename F>
  auto map_err(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    using E2 = std::invoke_result_t<F, E&&>;
    if (!this->has_value()) return std::unexpected<E2>(f(std::move(*this).error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return Result<T, E2>(std::in_place, std::move(*this).value());
    }
  }
};

// The error of a Result, for `return err(...)`.
template <typename E>
auto err(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Drops a result whose failure is of no interest here; `why` documents the choice at the
// call site.
template <typename R>
void ignore_error(R&& result, std::string_view why) {
  (void)result;
  (void)why;
}

}  // namespace support

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing function
// (converted to that function's error type), otherwise yields the value.
#define TRY(expr)                                                    \
  ({                                                                 \
    auto&& vz_try_result_ = (expr);                                  \
    if (!vz_try_result_.has_value())                                 \
      return ::std::unexpected(::std::move(vz_try_result_).error()); \
    ::std::move(vz_try_result_).value();                             \
  })
