// Error values returned by every operation that can fail. No exception crosses a component's
// interface: operations return Result<T> (a value or an Error) or Status (success or an Error).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kelpo::platform {

// What a caller may branch on. Most errors are Other and are only reported.
enum class ErrorKind {
  Other,
  NoRows,           // a single-row read found nothing
  UniqueViolation,  // an insert or update broke a unique key
  Timeout,
  NotFound,
  Canceled,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for `return Fail("...")` in functions returning Result<T> or Status.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace kelpo::platform

namespace kelpo {
using platform::Error;
using platform::ErrorKind;
using platform::Fail;
using platform::Result;
using platform::Status;
}  // namespace kelpo
