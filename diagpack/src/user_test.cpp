#include "diagpack/src/user.hpp"

#include <gtest/gtest.h>

#include "diagpack/src/test_support.hpp"

namespace zx::diagpack {
namespace {

TEST(User, AnotherUserOrNoneNeedsAdministratorRightsAndUnknownNamesFailWithTheLookupText) {
  testing::Machine m;
  struct Case {
    std::string name;
    bool admin;
    std::string user;   // the resolved Username, or
    std::string error;  // the failure
  };
  const Case cases[] = {
      {"HOST\\alice", false, "HOST\\alice", ""},
      {"", false, "", "You need to be root when using the -u flag."},
      {"bob", false, "", "You need to be root when using the -u flag."},
      {"", true, "HOST\\alice", ""},
      {"bob", true, "HOST\\bob", ""},
      {"carol", true, "", "No mapping between account names and security IDs was done."},
  };
  for (const auto& c : cases) {
    platform::security::testing::SetAdministrator(c.admin);
    auto user = getUsername(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(user) << c.name << ": " << user.error().message();
      EXPECT_EQ(user->Username, c.user);
      EXPECT_EQ(user->CurrentUser.Username, "HOST\\alice");
      EXPECT_EQ(user->CurrentUser.HomeDir, "C:\\Users\\alice");
      EXPECT_TRUE(user->Uid.starts_with("S-1-5-21-"));
      EXPECT_TRUE(user->Gid.ends_with("-513"));
    } else {
      ASSERT_FALSE(user) << c.name;
      EXPECT_EQ(user.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace zx::diagpack
