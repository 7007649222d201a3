// Result<T, E>: a value or an error, never both, in the shape of std::expected.
//
// The one error model: every fallible call of the library returns CPResult<T> (that is
// Result<T, CPErrorInfo>) or another alias of this one template (etcd::EtcdResult<T> is
// Result<T, etcd::Error>; Schema::parse gives Result<Schema, Diagnostics>). Bad input is
// never an exception. Every error type prints through render_diagnostic
// (<varnelle/diagnostics.hpp>): a CPErrorInfo directly, a schema Diagnostic through its
// overloads in <varnelle/schema.hpp>, an etcd::Error through Error::info().
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <concepts>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace varnelle {

/// Wraps an error so that it converts into any Result with that error type:
/// `CPResult<int> r = Failure{e};`.
template <class E>
struct Failure {
  /// The error the Result will hold.
  E error;
};
/// `Failure{e}` deduces its error type from e.
template <class E>
Failure(E) -> Failure<E>;

/// Thrown by Result::value() when the result holds an error.
class BadResultAccess : public std::logic_error {
 public:
  BadResultAccess() : std::logic_error("varnelle::Result::value() called on an error") {}
};

template <class T, class E>
class Result;

namespace detail {
template <class R>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E> > : std::true_type {};
template <class R>
struct is_failure : std::false_type {};
template <class E>
struct is_failure<Failure<E> > : std::true_type {};
}  // namespace detail

/// Holds either a T (success) or an E (failure). There is no default constructor, so
/// `return {};` cannot pass for success; build a failure with `Failure{e}`.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  /// The type of the value.
  using value_type = T;
  /// The type of the error.
  using error_type = E;

  /// A success holding value (converted to T).
  template <class U = T>
  requires(
      std::is_constructible_v<T, U&&> && !detail::is_result<std::remove_cvref_t<U> >::value &&
      !detail::is_failure<std::remove_cvref_t<U> >::value) constexpr explicit(!std::is_convertible_v<U&&, T>)
      Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  ///@{
  /// A failure holding the error of failure.
  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr Result(const Failure<G>& failure) : v_(std::in_place_index<1>, failure.error) {}

  template <class G>
  requires std::is_constructible_v<E, G&&>
  constexpr Result(Failure<G>&& failure) : v_(std::in_place_index<1>, std::move(failure.error)) {}
  ///@}

  ///@{
  /// Whether this holds a value.
  [[nodiscard]] constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  ///@}

  ///@{
  /// The value; throws BadResultAccess when this holds an error. On a temporary it returns
  /// the value itself, moved out, so `for (auto& x : f().value())` iterates over an object
  /// that lives as long as the loop (a reference into the temporary would dangle).
  constexpr T& value() & {
    check();
    return *std::get_if<0>(&v_);
  }
  constexpr const T& value() const& {
    check();
    return *std::get_if<0>(&v_);
  }
  constexpr T value() && {
    check();
    return std::move(*std::get_if<0>(&v_));
  }
  ///@}

  ///@{
  /// The error. Undefined when this holds a value. On a temporary, the error itself,
  /// moved out, for the same reason as value().
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E error() && noexcept(std::is_nothrow_move_constructible_v<E>) {
    return std::move(*std::get_if<1>(&v_));
  }
  ///@}

  ///@{
  /// The value without a check. Undefined when this holds an error.
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  ///@}

  ///@{
  /// The value's members without a check. Undefined when this holds an error. Not on a
  /// temporary: `f()->parser()` would give a reference into a Result that is gone at the
  /// end of the statement; write `f().value().parser()` (or keep the Result in a variable).
  constexpr T* operator->() & noexcept { return std::get_if<0>(&v_); }
  constexpr const T* operator->() const& noexcept { return std::get_if<0>(&v_); }
  T* operator->() && = delete;
  const T* operator->() const&& = delete;
  ///@}

  ///@{
  /// The value, or `fallback` when this holds an error (whatever the error).
  template <class U>
  [[nodiscard]] constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  [[nodiscard]] constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }
  ///@}

  ///@{
  /// Calls f(value), which returns a Result with the same error type; an error passes on.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F, const T&> >;
    static_assert(detail::is_result<R>::value, "and_then: f must return a Result");
    if (has_value()) return std::invoke(std::forward<F>(f), **this);
    return R(Failure<E>{error()});
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F, T&&> >;
    static_assert(detail::is_result<R>::value, "and_then: f must return a Result");
    if (has_value()) return std::invoke(std::forward<F>(f), std::move(**this));
    return R(Failure<E>{std::move(*this).error()});
  }
  ///@}

  ///@{
  /// Maps the value with f; an error passes on.
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = std::remove_cvref_t<std::invoke_result_t<F, const T&> >;
    if (has_value()) return Result<U, E>(std::invoke(std::forward<F>(f), **this));
    return Result<U, E>(Failure<E>{error()});
  }
  template <class F>
  constexpr auto transform(F&& f) && {
    using U = std::remove_cvref_t<std::invoke_result_t<F, T&&> >;
    if (has_value()) return Result<U, E>(std::invoke(std::forward<F>(f), std::move(**this)));
    return Result<U, E>(Failure<E>{std::move(*this).error()});
  }
  ///@}

  ///@{
  /// Calls f(error), which returns a Result with the same value type; a value passes on.
  template <class F>
  constexpr auto or_else(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F, const E&> >;
    static_assert(detail::is_result<R>::value, "or_else: f must return a Result");
    if (has_value()) return R(**this);
    return std::invoke(std::forward<F>(f), error());
  }
  template <class F>
  constexpr auto or_else(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F, E&&> >;
    static_assert(detail::is_result<R>::value, "or_else: f must return a Result");
    if (has_value()) return R(std::move(**this));
    return std::invoke(std::forward<F>(f), std::move(*this).error());
  }
  ///@}

  /// Equal when both hold equal values or both hold equal errors.
  friend constexpr bool operator==(
      const Result& a, const Result& b) requires std::equality_comparable<T> && std::equality_comparable<E> {
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() ? *a == *b : a.error() == b.error();
  }

 private:
  constexpr void check() const {
    if (!has_value()) throw BadResultAccess();
  }
  std::variant<T, E> v_;
};

}  // namespace varnelle

#endif  // C++20
