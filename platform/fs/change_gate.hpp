#pragma once

// A gate that this program's removals and renames pass before they happen, for a layer above
// that must be asked first (the cloud-files layer asks a sync provider before its files go, as
// Windows' filter does). The gate's error fails the change and is returned as it stands.

#include <functional>
#include <string>

#include "common/error.hpp"

namespace zx::platform::fs {

enum class GatedChange { kRemove, kRename };

// The Linux paths of the item and, for a rename, of its target.
using ChangeGate = std::function<Status(GatedChange change, const std::string& from, const std::string& to)>;

// Replaces the gate; an empty one lets every change through.
void SetChangeGate(ChangeGate gate);
Status PassChangeGate(GatedChange change, const std::string& from, const std::string& to = {});

}  // namespace zx::platform::fs
