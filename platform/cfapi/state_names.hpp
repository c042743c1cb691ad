#pragma once

// The names of the placeholder state bits, for people reading a state.

#include <string>

#include "platform/cfapi/cfapi.h"

namespace zx::platform::cfapi {

// The CF_PLACEHOLDER_STATE_* names of the bits set, joined with " | ", lowest bit first;
// "CF_PLACEHOLDER_STATE_NO_STATES" for 0.
std::string PlaceholderStateNames(CF_PLACEHOLDER_STATE state);

}  // namespace zx::platform::cfapi
