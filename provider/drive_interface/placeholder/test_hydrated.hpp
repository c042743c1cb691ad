#pragma once

// For tests: a file whose content is all on disk, converted in sync as a finished upload leaves
// it.

#include <string>

#include <gtest/gtest.h>

#include "platform/cfapi/cfapi.h"
#include "platform/fs/fs.hpp"
#include "platform/win32/file.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/osutil/open.hpp"

namespace zx::skyfold::placeholder::testing {

inline void MakeHydrated(const std::string& path, const std::string& content, const cldapi::EntryInfoRequest& e) {
  EXPECT_TRUE(platform::fs::WriteFile(path, content).has_value());
  auto bytes = identity::Marshal(e);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  auto handle = osutil::OpenForAttributes(path);
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(
      cldapi::ConvertToPlaceholder(*handle, *bytes, platform::cfapi::CF_CONVERT_FLAG_MARK_IN_SYNC, {}).has_value());
  platform::win32::CloseHandle(*handle);
}

}  // namespace zx::skyfold::placeholder::testing
