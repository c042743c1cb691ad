#include "updater/src/context/diagnostic_text.hpp"

#include <gtest/gtest.h>

#include "updater/src/context/json_reader.hpp"

namespace zx::updater::context {
namespace {

TEST(DiagnosticText, Records) {
  EXPECT_EQ(to_diagnostic(Config{"stable", "https://r.example", std::nullopt}),
            R"(Config { channel: "stable", registry: "https://r.example", update: None })");
  EXPECT_EQ(to_diagnostic(Config{"s", "r", UpdatePreferences{14400, 3}}),
            R"(Config { channel: "s", registry: "r", update: Some(UpdatePreferences { frequency: 14400, max_attempts: 3 }) })");
  EXPECT_EQ(to_diagnostic(std::vector<Package>{{"a", std::nullopt}, {"b", "beta"}}),
            R"([Package { name: "a", channel: None }, Package { name: "b", channel: Some("beta") }])");
  EXPECT_EQ(to_diagnostic(*Version::parse("1.3.0-rc.1")), R"(Version { major: 1, minor: 3, patch: 0, pre: Prerelease("rc.1") })");
  EXPECT_EQ(to_diagnostic(*Version::parse("1.3.0+7")), R"(Version { major: 1, minor: 3, patch: 0, build: BuildMetadata("7") })");
  EXPECT_EQ(to_diagnostic(std::vector<Action>{}), "[]");
}

TEST(DiagnosticText, JournalEntry) {
  Action a{Action::Kind::Success, 1766138400, {"p", *Version::parse("1.0.0"), "l", {ExtendedFileType::TarFile, "s", "", 0}}};
  EXPECT_EQ(to_diagnostic(a),
            R"(Success { time: 1766138400.0, package: ExtendedPackageInfo { name: "p", version: Version { major: 1, minor: 0, )"
            R"(patch: 0 }, link: "l", metadata: ExtendedPackageMetadata { filetype: TarFile, signature: "s", entryscript: "", )"
            R"(build_id: 0 } } })");
  PackageInfo info{"p", *Version::parse("1.0.0"), "l", {FileType::ZipFile, "s", "e", 9}};
  EXPECT_EQ(to_diagnostic(info.metadata), R"(PackageMetadata { filetype: ZipFile, signature: "s", entryscript: "e", build_id: 9 })");
}

TEST(DiagnosticText, TextEscapes) {
  EXPECT_EQ(quote_text(std::string("a\t\"\\\n\r\x01\x7f", 8) + std::string(1, '\0') + "\xc3\xa9" "e\xcc\x81"),
            "\"a\\t\\\"\\\\\\n\\r\\u{1}\\u{7f}\\0\xc3\xa9" "e\\u{301}\"");
  EXPECT_EQ(diagnostic_double(0.5), "0.5");
  EXPECT_EQ(diagnostic_double(3), "3.0");
}

TEST(DiagnosticText, OutcomeOfAFailedRead) {
  auto read = journal_from_json("x");
  ASSERT_FALSE(read);
  Result<std::vector<Action>> outcome = fail(read.error().wrap_as("failed deserialize history from store"));
  EXPECT_EQ(to_diagnostic(outcome),
            "Err(failed deserialize history from store\n\nCaused by:\n    expected value at line 1 column 1)");
  EXPECT_EQ(to_diagnostic(journal_from_json("[]")), "Ok([])");
}

}  // namespace
}  // namespace zx::updater::context
