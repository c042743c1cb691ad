#pragma once

// The population state of a folder of the sync root. Moves that depend on the current state are
// made by compare-and-swap, so two tasks racing for one folder see exactly one winner.

#include <string_view>

namespace zx::skyfold::usercontext {

enum class TransferState : int {
  Undefined = 0,
  Rescanned = 1,
  NodeGrantRefresh = 2,
  TransferQueued = 3,
  TransferInProgress = 4,
  TransferDone = 5,
  TransferDeleted = 6,
  TransferCanceled = 7,
  TransferErrored = 8,
};

// "Unknown" for a value outside the list.
std::string_view String(TransferState state);

// The outcome of a compare-and-set: the state now stored (or the one that refused the move).
struct DirStateChange {
  TransferState state = TransferState::Undefined;
  bool changed = false;
};

}  // namespace zx::skyfold::usercontext
