#include "platform/folders/folders.hpp"

#include <gtest/gtest.h>

#include "common/test_env.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace zx::platform::folders {
namespace {

using zx::testing::ScopedEnv;

TEST(Folders, EnvironmentMovesEachFolder) {
  struct Case {
    const char* localAppData;
    const char* xdgData;
    const char* xdgCache;
    const char* home;
    const char* wantAppData;
    const char* wantCache;
  };
  for (const Case& c : {
           Case{"/w/appdata", "/w/data", "/w/cache", "/w/home", "/w/appdata", "/w/cache"},
           Case{nullptr, "/w/data", nullptr, "/w/home", "/w/data", "/w/home/.cache"},
           Case{"", "", "", "/w/home", "/w/home/.local/share", "/w/home/.cache"},
       }) {
    ScopedEnv a("LOCALAPPDATA", c.localAppData), b("XDG_DATA_HOME", c.xdgData), d("XDG_CACHE_HOME", c.xdgCache),
        h("HOME", c.home);
    EXPECT_EQ(LocalAppData().value(), c.wantAppData);
    EXPECT_EQ(UserCacheDir().value(), c.wantCache);
    EXPECT_EQ(UserHomeDir().value(), c.home);
  }
}

TEST(Folders, WithoutAHomeOnlyThePasswordDatabaseIsLeft) {
  ScopedEnv a("LOCALAPPDATA", nullptr), b("XDG_DATA_HOME", nullptr), d("XDG_CACHE_HOME", nullptr), h("HOME", nullptr);
  EXPECT_FALSE(LocalAppData());
  auto cache = UserCacheDir();
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().message(), "neither $XDG_CACHE_HOME nor $HOME are defined");
  // The account's home still answers for the home folder itself.
  auto home = UserHomeDir();
  if (home) {
    EXPECT_FALSE(home->empty());
  }
}

}  // namespace
}  // namespace zx::platform::folders
