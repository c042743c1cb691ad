#include "updater/src/context/defaults.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zx::updater::context {
namespace {

TEST(Defaults, PreferencesTextIsFiveIndentedLinesWithUpdatesOff) {
  std::string_view text = default_config_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_EQ(text.find("\n    \"registry\": \""), 1u);
  EXPECT_LT(text.find("\"registry\""), text.find("\"channel\": \"stable\""));
  EXPECT_NE(text.find("\n    \"update\": null\n}"), std::string_view::npos);
  EXPECT_EQ(default_config(), (Config{"stable", std::string(kDefaultRegistry), std::nullopt}));
  EXPECT_EQ(kDefaultRegistry.rfind("https://", 0), 0u);
  EXPECT_NE(kDefaultRegistry.back(), '/');
}

}  // namespace
}  // namespace zx::updater::context
