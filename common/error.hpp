#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zx {

// A named error condition that callers test for through any amount of wrapping. Kinds are
// compared by identity, so declare each once as an `inline constexpr` at namespace scope.
struct ErrorKind {
  std::string_view text;
};

struct StackCapture;

// Typed facts an error carries beside its text, for callers that look for them by type through
// any amount of wrapping (`Error::detail<T>()`). Derive one record type per kind of detail.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// An error value: its full text, an optional cause (the error it wraps), an optional kind,
// an optional status carried to whoever turns errors into answers, and the stack where the
// innermost error was made.
class Error {
 public:
  explicit Error(std::string text);
  explicit Error(const ErrorKind& kind);
  Error(const ErrorKind& kind, std::string text);

  // Adds context in front: the new text is "<context>: <this text>" and this error is the cause.
  [[nodiscard]] Error wrap(std::string_view context) const;
  // Wraps with a text the caller has already formatted around this error's text.
  [[nodiscard]] Error wrap_as(std::string text) const;

  Error& with_status(int status) &;
  Error&& with_status(int status) &&;
  Error& with_kind(const ErrorKind& kind) &;
  Error&& with_kind(const ErrorKind& kind) &&;
  Error& with_detail(std::shared_ptr<const ErrorDetail> detail) &;
  Error&& with_detail(std::shared_ptr<const ErrorDetail> detail) &&;

  const std::string& message() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorKind* kind() const { return kind_; }

  // True when this error or any error it wraps has the kind.
  bool is(const ErrorKind& kind) const;
  // The outermost detail of type T on this error or any error it wraps; nullptr when none.
  template <class T>
  const T* detail() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }
  // The outermost status set on this error or any error it wraps.
  std::optional<int> status() const;
  // The stack of the innermost error, one frame a line.
  std::string stack() const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  const ErrorKind* kind_ = nullptr;
  std::optional<int> status_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const StackCapture> stack_;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that gives nothing back but can fail.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(const ErrorKind& kind) { return std::unexpected(Error(kind)); }
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }

}  // namespace zx
