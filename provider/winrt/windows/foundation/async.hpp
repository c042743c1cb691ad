#pragma once

// Windows.Foundation.IAsyncAction and IAsyncOperation, and the await pattern by which the
// provider waits for one.

#include <cstdint>
#include <expected>
#include <functional>

#include "common/error.hpp"
#include "provider/winrt/call.hpp"
#include "provider/winrt/windows/foundation/completed_handler.hpp"

namespace zx::skyfold::winrt::foundation {

class IAsyncAction : public IInspectable {
 public:
  using IInspectable::IInspectable;
  zx::Status SetCompleted(const AsyncActionCompletedHandler& handler) const;
  zx::Status GetResults() const;
};

class IAsyncOperation : public IInspectable {
 public:
  using IInspectable::IInspectable;
  zx::Status SetCompleted(const AsyncOperationCompletedHandler& handler) const;
  // The delegate that is set, owned by the caller (null when none).
  zx::Result<void*> GetCompleted() const;
  // The result object, owned by the caller.
  zx::Result<void*> GetResults() const;
};

inline constexpr std::int32_t AsyncStatusCompleted = 1;

// Where an await failed, for callers that word each step their own way.
enum class AwaitStep { kStart, kSetCompleted, kResults, kStatus };

struct AwaitFailure {
  AwaitStep step;
  zx::Error error;
  std::int32_t status = 0;  // the final status, for kStatus
};

// Starts an action or an operation (the function gives its interface address, owned by the
// waiter), hands it a completion delegate and waits, without a time limit, until Windows calls
// the delegate. An operation's result belongs to the caller.
std::expected<void, AwaitFailure> AwaitAction(const std::function<zx::Result<void*>()>& start);
std::expected<void*, AwaitFailure> AwaitOperation(const GUID& handlerIID,
                                                  const std::function<zx::Result<void*>()>& start);

}  // namespace zx::skyfold::winrt::foundation
