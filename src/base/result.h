// Errors are values: every fallible operation returns a Result, and only
// main() decides how the process ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// A message, the system's error number beneath it (0 when the failure did
// not come from a system call), and the error it wraps, so a caller asks
// why a step failed, or what failed inside it, without reading the text.
class Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}
  const std::string& message() const { return message_; }
  // errno of the failed system call, carried through every wrap.
  int code() const { return code_; }
  // The error this one wraps, or nullptr; context() is the text before it.
  const Error* cause() const { return cause_.get(); }
  std::string_view context() const {
    return cause_ ? std::string_view(message_).substr(0, message_.size() - cause_->message_.size() - 2)
                  : std::string_view(message_);
  }

 private:
  friend Error wrap(std::string_view context, const Error& cause);
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// "context: cause", the one way a step adds its context to a cause.
inline Error wrap(std::string_view context, const Error& cause) {
  std::string m;
  m.reserve(context.size() + 2 + cause.message().size());
  m.append(context).append(": ").append(cause.message());
  Error e(std::move(m), cause.code());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace base
