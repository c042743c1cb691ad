#pragma once

// For tests: a temporary volume C: with its own state folder, and wide-text paths into it.

#include <stdlib.h>

#include <string>
#include <string_view>

#include "platform/fs/testing.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::win32::testing {

// GetProcAddress then fails for the procedure, as for a library of an older system.
void HideExport(std::u16string_view library, std::string_view name);
void ShowAllExports();

// Call before the test starts threads: it sets ZX_WINDOWS_STATE_DIR, and ZX_VOLUME_C for the
// programs that the test starts.
class TempWindows {
 public:
  TempWindows() {
    std::filesystem::create_directories(volumes_.root() + "/state");
    ::setenv("ZX_WINDOWS_STATE_DIR", (volumes_.root() + "/state").c_str(), 1);
    ::setenv("ZX_VOLUME_C", (volumes_.root() + "/C").c_str(), 1);
  }
  const fs::testing::TempVolumes& volumes() const { return volumes_; }
  std::string state_dir() const { return volumes_.root() + "/state"; }
  // The Linux path of C:\<rel>, <rel> given with slashes.
  std::string N(const std::string& rel) const { return volumes_.N(rel); }
  // C:\<rel> as UTF-16.
  static std::u16string W(const std::string& rel) {
    std::string p = "C:\\" + rel;
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    return *ToWide(p);
  }

 private:
  fs::testing::TempVolumes volumes_;
};

}  // namespace zx::platform::win32::testing
