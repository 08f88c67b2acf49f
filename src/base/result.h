// Result<T>: the value of an operation or the text of its failure.
//
// Bodies return Result<T>; the error is a plain sentence that callers either pass on
// (UBO_TRY, UBO_ASSIGN_OR_RETURN) or wrap in their own template ("parse {} failed: {}").
// Exceptions never stand in for it.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ubo {

struct Error {
  std::string message;
};

// Builds an Error from a fmt template, e.g. fail("read {} failed: {}", name, why).
template <class... Args>
Error fail(fmt::format_string<Args...> text, Args&&... args) {
  return Error{fmt::format(text, std::forward<Args>(args)...)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_).message;
  }
  // The failure as an Error, to return it from a function of another result type.
  Error take_error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(!ok());
    return error_->message;
  }
  Error take_error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace ubo

// Returns the failure of `expr` (a Result or Status) from the enclosing function, whose
// result type may be another Result; goes on when it succeeded.
#define UBO_TRY(expr)                                    \
  do {                                                   \
    if (auto ubo_try_result_ = (expr); !ubo_try_result_) \
      return std::move(ubo_try_result_).take_error();    \
  } while (false)

// `var` (a declaration such as `auto name`, or a variable) takes the value of `expr`, a
// Result; its failure is returned from the enclosing function instead. `expr` runs once.
// A statement of its own: it declares a hidden variable, so it is never the body of an if.
#define UBO_ASSIGN_OR_RETURN(var, expr) \
  UBO_ASSIGN_OR_RETURN_IMPL_(UBO_RESULT_CONCAT_(ubo_assign_result_, __LINE__), var, expr)

#define UBO_ASSIGN_OR_RETURN_IMPL_(result, var, expr) \
  auto result = (expr);                               \
  if (!result) return std::move(result).take_error(); \
  var = std::move(result).value()
#define UBO_RESULT_CONCAT_(a, b) UBO_RESULT_CONCAT_INNER_(a, b)
#define UBO_RESULT_CONCAT_INNER_(a, b) a##b
