#include "updater/src/context/store.hpp"

#include <gtest/gtest.h>

#include "common/error_report.hpp"
#include "updater/src/context/defaults.hpp"
#include "updater/src/context/store_file.hpp"
#include "updater/src/context/store_test_fixture.hpp"

namespace zx::updater::context {
namespace {

class Store : public ::testing::Test, public testing::StoreFixture {};

PackageInfo info(std::string name, std::string_view version) {
  return PackageInfo{std::move(name), *Version::parse(version), "https://l/p.tar", {FileType::TarFile, "c2ln", "i.ps1", 7}};
}

TEST_F(Store, MissingFilesGiveDefaultsAndCreateNothing) {
  auto config = load_config(ctx);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(*config, default_config());
  EXPECT_EQ(load_packages(ctx)->size(), 0u);
  EXPECT_EQ(load_history(ctx)->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(ctx.data_dir));
}

TEST_F(Store, SavedFilesReadBackAndHoldCompactJson) {
  Config config{"beta", "https://r", UpdatePreferences{60, 2}};
  ASSERT_TRUE(save_config(ctx, config));
  EXPECT_EQ(read(ctx.preferences_path), R"({"channel":"beta","registry":"https://r","update":{"frequency":60,"max_attempts":2}})");
  EXPECT_EQ(*load_config(ctx), config);

  ASSERT_TRUE(save_packages(ctx, {{"a", "beta"}, {"b", std::nullopt}, {"a", "stable"}}));
  auto packages = load_packages(ctx);
  ASSERT_TRUE(packages);
  std::sort(packages->begin(), packages->end(), [](auto& x, auto& y) { return x.name < y.name; });
  EXPECT_EQ(*packages, (std::vector<Package>{{"a", "beta"}, {"b", std::nullopt}}));

  ASSERT_TRUE(record_action(ctx, info("p", "1.2.0"), "attempt"));
  ASSERT_TRUE(record_action(ctx, info("p", "1.2.0"), "success"));
  auto journal = load_history(ctx);
  ASSERT_TRUE(journal) << journal.error().message();
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ((*journal)[0].kind, Action::Kind::Attempt);
  EXPECT_EQ((*journal)[1].kind, Action::Kind::Success);
  EXPECT_EQ((*journal)[1].package, ExtendedPackageInfo::from(info("p", "1.2.0")));
  EXPECT_LE((*journal)[0].time, (*journal)[1].time);
  EXPECT_GT((*journal)[0].time, 1.7e9);
  std::string text = read(ctx.journal_path);
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind(R"([{"action":"attempt","time":)", 0), 0u);
}

TEST_F(Store, BlankJournalIsEmptyButBlankSubscriptionsAreAnError) {
  write(ctx.journal_path, "\n");
  EXPECT_EQ(load_history(ctx)->size(), 0u);
  write(ctx.journal_path, " \xc2\xa0\t");
  EXPECT_EQ(load_history(ctx)->size(), 0u);
  write(ctx.packages_path, "");
  auto packages = load_packages(ctx);
  ASSERT_FALSE(packages);
  EXPECT_EQ(full_error_text(packages.error()),
            "failed deserialize packages from store\n\nCaused by:\n    EOF while parsing a value at line 1 column 0");
}

TEST_F(Store, BadFilesGiveTheirReadersErrorAsCause) {
  write(ctx.journal_path, "x");
  auto journal = load_history(ctx);
  ASSERT_FALSE(journal);
  EXPECT_EQ(full_error_text(journal.error()),
            "failed deserialize history from store\n\nCaused by:\n    expected value at line 1 column 1");
  EXPECT_FALSE(record_action(ctx, info("p", "1.0.0"), "attempt"));
  EXPECT_EQ(read(ctx.journal_path), "x");

  write(ctx.preferences_path, "{}");
  auto config = load_config(ctx);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "failed deserialize config from store");
  ASSERT_NE(config.error().cause(), nullptr);
  EXPECT_EQ(config.error().cause()->message(), "missing field `channel` at line 1 column 2");

  write(ctx.packages_path, "[\"\xff\"]");
  auto packages = load_packages(ctx);
  ASSERT_FALSE(packages);
  EXPECT_EQ(packages.error().message(), "stream did not contain valid UTF-8");
}

TEST_F(Store, WriteStoppedBeforeItsRenameLeavesTheOldFile) {
  ASSERT_TRUE(save_packages(ctx, {{"a", std::nullopt}}));
  std::filesystem::path seen_temp;
  testing::set_before_rename_hook([&](const std::filesystem::path& temp) -> Status {
    seen_temp = temp;
    EXPECT_EQ(temp.parent_path(), ctx.store_dir);
    EXPECT_EQ(read(temp), R"([{"name":"b","channel":null}])");
    return fail("No space left on device (os error 28)");
  });
  Status saved = save_packages(ctx, {{"b", std::nullopt}});
  testing::set_before_rename_hook(nullptr);
  ASSERT_FALSE(saved);
  EXPECT_EQ(full_error_text(saved.error()),
            "failed to write packages to store\n\nCaused by:\n    No space left on device (os error 28)");
  EXPECT_EQ(*load_packages(ctx), (std::vector<Package>{{"a", std::nullopt}}));
  EXPECT_FALSE(std::filesystem::exists(seen_temp));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ctx.store_dir), {}), 1);
}

TEST_F(Store, UnwritableStoreFolderIsTheFileSystemsError) {
  write(ctx.data_dir, "a file where the data folder should be");
  Status saved = save_history(ctx, {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().cause(), nullptr);
  EXPECT_NE(saved.error().message().find("os error"), std::string::npos) << saved.error().message();
}

}  // namespace
}  // namespace zx::updater::context
