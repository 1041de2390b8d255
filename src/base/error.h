// Error values: a message, an optional cause that stays reachable, and an identity
// for fixed errors (ErrNoCertificate and the like) recognised with Is(), never by text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace base {

class Error {
 public:
  // A new error with an identity of its own.
  explicit Error(std::string message);
  // A new error whose text already holds the cause's text; the cause stays reachable.
  Error(std::string message, Error cause);

  const std::string& Message() const { return node_->message; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }
  // True when both are the very same error value (copies share their identity).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// True when err is target, or wraps it anywhere along its cause chain.
bool Is(const Error& err, const Error& target);

// A value or the error that stands in its place. [[nodiscard]], so that a result nobody
// looks at does not build: an error dropped on the floor is how failures go silent.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // Only a Status starts out as a success; any other Result is made from its value or error
  // (the deleted one also hides the default constructor the using-declaration brings in).
  Result()
    requires std::is_void_v<T>
  = default;
  Result()
    requires(!std::is_void_v<T>)
  = delete;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }

}  // namespace base

namespace base {

// Lets a result go on purpose, where no caller could act on it (a clean-up step whose failure
// changes nothing, a stop at exit). `why` is for the reader: it says why the result does not
// matter there, so that a dropped error is never silent in review. Use this instead of a
// bare (void) cast on a [[nodiscard]] result.
template <class T>
void Consume(Result<T>&& result, [[maybe_unused]] const char* why) noexcept {
  [[maybe_unused]] auto dropped = std::move(result);
}

}  // namespace base
