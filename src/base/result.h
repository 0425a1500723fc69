// Failure values: the plain error value of the system and a small value-or-failure type.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace trellick::base {

// What a failure is, for callers that act on it: they decide on the kind and its code, never on
// the text, which is for people.
enum class FailureKind {
  Other,
  FileOpen,     // a file could not be opened; code: the errno value
  FileIO,       // reading, writing, flushing or replacing a file failed; code: the errno value
  NotStarted,   // a program could not be started
  ExitStatus,   // a program ended with a non-zero status; code: the status
  Signal,       // a program was killed; code: the signal
  Timeout,      // a program ran past its time and was killed with its process group; code: seconds
  Parse,        // text that is not of the expected form (JSON, YAML, numbers, addresses)
  Unreachable,  // a peer gave no answer (connection refused or failed, time-out, TLS failure)
  HttpStatus,   // a peer answered with a status that is not success; code: the status
};

// A plain underlying failure (a file, parse or command error): its text as the system words it,
// and its kind.
struct Failure {
  std::string text;
  FailureKind kind = FailureKind::Other;
  int code = 0;

  bool operator==(const Failure&) const = default;
};

// Absent on success.
using MaybeFailure = std::optional<Failure>;

inline Failure Fail(std::string text, FailureKind kind = FailureKind::Other, int code = 0) {
  return Failure{std::move(text), kind, code};
}

// A value or the failure that prevented it. E defaults to the plain failure; operations that
// report a coded failure use Result<T, Error>.
template <class T, class E = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace trellick::base
