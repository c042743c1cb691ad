#pragma once

// The open watches of the process, so that the test driver can reach them by folder.

#include <string>

#include "platform/dirchanges/dirchanges.hpp"

namespace zx::platform::dirchanges {

void Register(Watch::Impl* impl);
void Unregister(Watch::Impl* impl);

// Implemented beside Watch::Impl.
void InjectOverflowInto(Watch::Impl* impl);
const std::string& NativeFolderOf(const Watch::Impl* impl);

}  // namespace zx::platform::dirchanges
