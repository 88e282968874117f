#pragma once
// Errors are values: every expected failure travels as one user-facing text.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qv {

struct Err {
  std::string text;
};

inline Err err(std::string text) { return Err{std::move(text)}; }

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e.text)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

// A result with nothing to carry but success.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(Err e) : e_(std::move(e.text)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *e_; }

 private:
  std::optional<std::string> e_;
};

using Status = Result<void>;

}  // namespace qv

// Propagate an error out of the enclosing function returning a Result/Answer.
#define QV_TRY(var, expr)                        \
  auto var##_r = (expr);                         \
  if (!var##_r.ok()) return ::qv::Err{var##_r.error()}; \
  auto var = std::move(var##_r).value()

// Propagate a failed Status out of the enclosing function.
#define QV_CHECK(expr)                                                 \
  do {                                                                 \
    if (auto qv_status_ = (expr); !qv_status_.ok()) return ::qv::Err{qv_status_.error()}; \
  } while (0)
