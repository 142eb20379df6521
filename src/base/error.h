// Error values, Result<T> and Status.
//
// An Error carries the text that is shown or logged, an optional kind that callers
// test, an optional errno, and the error it wraps. Errors are plain values: copying
// is cheap (the cause is shared) and they are safe to pass between threads.
//
// Result and Status cannot be dropped silently: a call whose outcome is ignored
// does not compile. Callers test the kind of an error, never its text. An error is
// passed up with `if (!r) return Fail(r.error());`, or `Fail(r.error().Wrap(...))`
// to add what was being done.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace veltrane::base {

// What callers test for; most errors are kOther.
enum class ErrorKind {
  kOther,
  kCanceled,     // "context canceled"
  kDeadline,     // "context deadline exceeded"
  kNotFound,     // a missing file or record
  kExists,       // something is already there
  kCrossDevice,  // rename across file systems
  kLeftBehind,   // a file changed under an operation; it was left as it is
  kClosed,       // a queue or connection was closed
  kInvalid,      // malformed input
  kEOF,          // input ended early
  kSuperseded,   // the record changed after the work was decided
  kNoSource,     // nobody has the content right now
  kWaiting,      // waiting for someone else to act first; retried later
  kChanged,      // the file changed while it was being read
  kQuota,        // a service's quota was reached
  kUnsupported,  // an action or request that does not exist
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther, int sys = 0)
      : text_(std::move(text)), kind_(kind), errno_(sys) {}

  // An error of a failed system call: "<what>: <strerror>", kind derived from errno.
  static Error FromErrno(std::string_view what, int err);

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  int Sys() const { return errno_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;

  // A new error whose text is "<context>: <text>", wrapping this one and keeping its kind.
  Error Wrap(std::string_view context) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:  // a std::expected of the same types converts implicitly, as its own conversions do
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};
using Status = Result<void>;

// Shorthand for returning an error from a function that returns Result or Status.
inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected(std::move(e));
}
inline std::unexpected<Error> FailErrno(std::string_view what, int err) {
  return std::unexpected(Error::FromErrno(what, err));
}

inline Status Ok() {
  return {};
}

}  // namespace veltrane::base
