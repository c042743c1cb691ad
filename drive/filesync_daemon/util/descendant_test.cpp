/*
 * Checks IsDescendant on a table of path and folder pairs, printing the pair that fails.
 */
#include <gtest/gtest.h>

#include "drive/filesync_daemon/util/names.hpp"

namespace zx::util {
namespace {

TEST(Names, DescendantsAreStrictlyBelow) {
  struct Case {
    const char* path;
    const char* folder;
    bool want;
  };
  // A folder is not below itself, letter case counts, and C:\ab is not under C:\a although the
  // text begins alike.
  for (const Case& c : {Case{"C:\\a\\b\\c", "C:\\a", true}, Case{"C:\\a", "C:\\a", false},
                        Case{"C:\\a\\..\\b\\x", "C:\\b", true}, Case{"C:\\a\\b", "C:\\A", false},
                        Case{"C:\\ab\\c", "C:\\a", false}, Case{"C:\\a\\\\b\\.\\c", "C:\\a\\b\\", true},
                        Case{"C:\\a", "D:\\", false}, Case{"C:\\a", "C:\\", true}}) {
    EXPECT_EQ(IsDescendant(c.path, c.folder), c.want) << c.path << " below " << c.folder;
  }
}

}  // namespace
}  // namespace zx::util
