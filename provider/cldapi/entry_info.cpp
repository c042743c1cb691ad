#include "provider/cldapi/entry_info.hpp"

#include <algorithm>

namespace zx::skyfold::cldapi {

bool EntryInfoRequest::LinkHasAccessToTrueRoot() const {
  return std::any_of(Info.RootDirUUID.begin(), Info.RootDirUUID.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace zx::skyfold::cldapi
