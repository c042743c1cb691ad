#pragma once

// Telling Explorer that an item, or the contents of a folder, changed. The calls return at once:
// the shell handles the event later, and whether it does is not reported.

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace zx::skyfold::shellapi {

inline constexpr std::int32_t SHCNE_UPDATEITEM = 0x2000;
inline constexpr std::int32_t SHCNE_UPDATEDIR = 0x1000;
inline constexpr std::uint32_t SHCNF_PATHW = 5;

zx::Status NotifyShellUpdateItem(std::string_view path);
zx::Status NotifyShellUpdateDirContent(std::string_view path);
zx::Status notifyShellChange(std::int32_t eventID, std::string_view path);

}  // namespace zx::skyfold::shellapi
