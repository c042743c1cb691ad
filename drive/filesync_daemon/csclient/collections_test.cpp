#include "drive/filesync_daemon/csclient/collections.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace {

namespace pb = ::collection;

struct RootName : ::testing::Test {
  collection::PrivateKey reader = *collection::NewKey(2);
  collection::PermissionRoleKey keys{{2, reader}};

  pb::FSMessage_RootInfo sealed(std::string_view name) {
    pb::FSMessage_RootInfo r;
    auto w = reader.Public()->Wrap(name);
    EXPECT_TRUE(w.has_value());
    r.mutable_versioned_name()->set_key_version(w->keyVersion);
    r.mutable_versioned_name()->set_content(w->wrapped);
    return r;
  }
  pb::FSMessage_RootInfo plain(std::string name, std::uint64_t dirKeyVersion = 2) {
    pb::FSMessage_RootInfo r;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    r.set_name(std::move(name));
#pragma GCC diagnostic pop
    r.mutable_wrapped_dir_key()->set_key_version(dirKeyVersion);
    return r;
  }
};

TEST_F(RootName, SealedNamesOpenAndPlainNamesMustBeOneSafeFolderName) {
  auto opened = getRootDecryptedName(sealed("Projects"), keys, "u");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, "Projects");
  EXPECT_TRUE(getRootDecryptedName(sealed("\xff\xfe"), keys, "u").error().is(ErrCollectionInvalidName));

  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {"Shared stuff", true}, {"Grüße", true},     {"..", false},       {".", false},        {"", false},
      {"a\\b", false},        {"../evil", false},  {"c:", false},       {"tab\there", false}, {"trailing.", false},
      {"trailing ", false},   {"\xc3\x28", false},
  };
  for (const auto& c : cases) {
    auto got = getRootDecryptedName(plain(c.name), keys, "u");
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (c.accepted && got) {
      EXPECT_EQ(*got, c.name);
    }
  }
  // Without the reader key of the needed version the failure is returned, not the plain text.
  auto missing = getRootDecryptedName(plain("Shared stuff", 9), keys, "u");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(collection::ErrMissingCollRoleKey));
}

TEST_F(RootName, RootDirectoryCarriesItsKeyIdAndVersion) {
  auto root = sealed("Projects");
  std::string dirKey = "encoded-dir-key";
  auto w = collection::WrapFSK(dirKey, *reader.Public());
  ASSERT_TRUE(w.has_value());
  *root.mutable_wrapped_dir_key() = *w;
  root.set_id(std::string(10, 'i'));  // short ids are zero-filled
  root.set_version(std::string(32, 'v'));
  auto info = decryptRootDir(root, keys, "u");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Name, "Projects");
  EXPECT_EQ(info->Key, dirKey);
  EXPECT_EQ(info->ID.str(), std::string(10, 'i') + std::string(6, '\0'));
  EXPECT_FALSE(info->IsComplete);
}

}  // namespace
}  // namespace zx::csclient
