#include <gtest/gtest.h>

#include "updater/src/context/store.hpp"
#include "updater/src/context/store_test_fixture.hpp"

namespace zx::updater::context {
namespace {

class ShouldUpdate : public ::testing::Test, public testing::StoreFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(save_config(ctx, Config{"stable", "https://r", UpdatePreferences{60, 3}})); }

  static PackageInfo offer(std::string_view version, std::string name = "p") {
    return PackageInfo{std::move(name), *Version::parse(version), "l", {FileType::TarFile, "s", "", 0}};
  }
  static Action entry(Action::Kind kind, double time, std::string_view version, std::string name = "p") {
    return Action{kind, time, ExtendedPackageInfo::from(offer(version, std::move(name)))};
  }
  void journal(std::vector<Action> entries) { ASSERT_TRUE(save_history(ctx, entries)); }

  bool decide(std::string_view version) {
    auto r = should_update(ctx, offer(version));
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  }
  std::string last_record() {
    auto r = records();
    return r.empty() ? "" : r.back().text;
  }

  static constexpr auto S = Action::Kind::Success;
  static constexpr auto F = Action::Kind::Failure;
  static constexpr auto A = Action::Kind::Attempt;
};

TEST_F(ShouldUpdate, NothingInstalledIsNeverUpdated) {
  journal({entry(S, 10, "9.0.0", "other"), entry(S, 11, "1.0.0", "P")});
  EXPECT_FALSE(decide("1.2.0"));
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].level, LogLevel::Debug);
  EXPECT_EQ(r[0].target, "updater::context");
  EXPECT_EQ(r[0].text, "No successful install history for p, available version: 1.2.0");
}

TEST_F(ShouldUpdate, SameOrOlderOfferIsUpToDate) {
  journal({entry(S, 10, "1.2.0")});
  EXPECT_FALSE(decide("1.2.0"));
  EXPECT_EQ(last_record(), "Already up-to-date: p at version 1.2.0");
  journal({entry(S, 10, "1.3.0")});
  EXPECT_FALSE(decide("1.3.0-rc.1"));
}

TEST_F(ShouldUpdate, NewestSuccessByTimeWhateverItsPlace) {
  for (auto order : {std::vector{entry(S, 10, "1.3.0"), entry(S, 20, "1.2.0")},
                     std::vector{entry(S, 20, "1.2.0"), entry(S, 10, "1.3.0")}}) {
    journal(order);
    EXPECT_TRUE(decide("1.3.0"));
    auto r = records();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[r.size() - 2].level, LogLevel::Info);
    EXPECT_EQ(r[r.size() - 2].text, "Update available for p: 1.2.0 -> 1.3.0");
    EXPECT_EQ(r.back().text, "Will attempt update for p (attempt 1/3)");
  }
}

TEST_F(ShouldUpdate, BuildMetadataAndPreReleaseAreNewer) {
  journal({entry(S, 10, "1.2.0+1")});
  EXPECT_TRUE(decide("1.2.0+2"));
  journal({entry(S, 10, "1.2.0")});
  EXPECT_TRUE(decide("1.3.0-rc.1"));
}

TEST_F(ShouldUpdate, FailuresOfTheOfferedVersionCountUpToTheMaximum) {
  journal({entry(S, 1, "1.0.0"), entry(A, 2, "1.1.0"), entry(F, 3, "1.1.0"), entry(A, 4, "1.1.0"),
           entry(F, 5, "1.1.0"), entry(F, 6, "1.0.5"), entry(F, 7, "1.1.0", "other"), entry(F, 8, "1.1.0+1")});
  EXPECT_TRUE(decide("1.1.0"));
  EXPECT_EQ(last_record(), "Will attempt update for p (attempt 3/3)");
  std::vector<Action> three = *load_history(ctx);
  three.push_back(entry(F, 9, "1.1.0"));
  journal(three);
  EXPECT_FALSE(decide("1.1.0"));
  ASSERT_FALSE(records().empty());
  EXPECT_EQ(records().back().level, LogLevel::Warn);
  EXPECT_EQ(last_record(), "Max retry attempts (3) reached for p version 1.1.0, skipping");
  EXPECT_TRUE(decide("1.2.0"));  // a later version starts its count at zero
  EXPECT_EQ(last_record(), "Will attempt update for p (attempt 1/3)");
}

// An attempt that never got its outcome (the entry script ended the updater) counts like a
// failure, so that such a version is not installed again at every check for ever.
TEST_F(ShouldUpdate, AttemptWithoutOutcomeCountsAsAFailure) {
  journal({entry(S, 1, "1.0.0"), entry(A, 2, "1.1.0"), entry(A, 3, "1.1.0")});
  EXPECT_TRUE(decide("1.1.0"));
  EXPECT_EQ(last_record(), "Will attempt update for p (attempt 3/3)");
  journal({entry(S, 1, "1.0.0"), entry(A, 2, "1.1.0"), entry(A, 3, "1.1.0"), entry(A, 4, "1.1.0")});
  EXPECT_FALSE(decide("1.1.0"));
  // Attempts closed by their failure are counted once.
  journal({entry(S, 1, "1.0.0"), entry(A, 2, "1.1.0"), entry(F, 3, "1.1.0"), entry(A, 4, "1.1.0"), entry(F, 5, "1.1.0")});
  EXPECT_TRUE(decide("1.1.0"));
  EXPECT_EQ(last_record(), "Will attempt update for p (attempt 3/3)");
}

TEST_F(ShouldUpdate, AutomaticUpdatesOffIsAnErrorWhenSomethingNewerIsOffered) {
  ASSERT_TRUE(save_config(ctx, Config{"stable", "https://r", std::nullopt}));
  journal({entry(S, 1, "1.0.0")});
  EXPECT_FALSE(decide("1.0.0"));
  auto r = should_update(ctx, offer("1.1.0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update disabled while meanwhile check");
}

}  // namespace
}  // namespace zx::updater::context
