/*
 * Builds error values as a chain: each wrap puts a new text on top and keeps a copy of the wrapped
 * error as its cause. Kind, status and detail stay on the level where they were set, and lookups
 * walk from the outermost error inwards. The stack is captured once, by the constructors that take
 * a text or a kind, and shared by every wrapper.
 */
#include "common/error.hpp"

#include <boost/stacktrace.hpp>
#include <sstream>

namespace zx {

struct StackCapture {
  boost::stacktrace::stacktrace frames;
};

namespace {
std::shared_ptr<const StackCapture> capture_stack() {
  // Skip this helper and the Error constructor so the first frame is the caller.
  return std::make_shared<const StackCapture>(StackCapture{boost::stacktrace::stacktrace(2, 64)});
}
}  // namespace

Error::Error(std::string text) : text_(std::move(text)), stack_(capture_stack()) {}

Error::Error(const ErrorKind& kind) : Error(kind, std::string(kind.text)) {}

Error::Error(const ErrorKind& kind, std::string text)
    : text_(std::move(text)), kind_(&kind), stack_(capture_stack()) {}

Error Error::wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + text_.size());
  text.append(context).append(": ").append(text_);
  return wrap_as(std::move(text));
}

Error Error::wrap_as(std::string text) const {
  // The copy brings the stack pointer along, so the wrapper still reports where the innermost
  // error was made.
  Error outer = *this;
  outer.text_ = std::move(text);
  outer.cause_ = std::make_shared<const Error>(*this);
  // Cleared because the cause still holds them: is() and status() find them one step down.
  outer.kind_ = nullptr;
  outer.status_.reset();
  outer.detail_.reset();
  return outer;
}

Error& Error::with_status(int status) & {
  status_ = status;
  return *this;
}
// Inside this overload *this is an lvalue, so the call goes to the & version and does not recurse.
Error&& Error::with_status(int status) && { return std::move(with_status(status)); }

Error& Error::with_kind(const ErrorKind& kind) & {
  kind_ = &kind;
  return *this;
}
Error&& Error::with_kind(const ErrorKind& kind) && { return std::move(with_kind(kind)); }

Error& Error::with_detail(std::shared_ptr<const ErrorDetail> detail) & {
  detail_ = std::move(detail);
  return *this;
}
Error&& Error::with_detail(std::shared_ptr<const ErrorDetail> detail) && {
  return std::move(with_detail(std::move(detail)));
}

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

std::optional<int> Error::status() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->status_) return e->status_;
  }
  return std::nullopt;
}

std::string Error::stack() const {
  // A moved-from error has no capture left.
  if (!stack_) return {};
  std::ostringstream out;
  out << stack_->frames;
  return out.str();
}

}  // namespace zx
