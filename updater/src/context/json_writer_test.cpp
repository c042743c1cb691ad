#include "updater/src/context/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "updater/src/context/json_reader.hpp"

namespace zx::updater::context {
namespace {

Action local_archive_attempt() {
  Action a;
  a.kind = Action::Kind::Attempt;
  a.time = 1766138400.25;
  a.package = {"zembrix-drive", *Version::parse("2.0.0-beta.1+5"), "C:\\pkgs\\drive.tar",
               {ExtendedFileType::TarFile, "manual subscription", "install.ps1", 0}};
  return a;
}

TEST(JsonWriter, ConfigIsCompactInDeclarationOrder) {
  EXPECT_EQ(config_to_json({"stable", "https://r.example", UpdatePreferences{14400, 3}}),
            R"({"channel":"stable","registry":"https://r.example","update":{"frequency":14400,"max_attempts":3}})");
  EXPECT_EQ(config_to_json({"beta", "", std::nullopt}), R"({"channel":"beta","registry":"","update":null})");
}

TEST(JsonWriter, PackagesWriteAbsentChannelAsNull) {
  EXPECT_EQ(packages_to_json({{"a", "beta"}, {"b", std::nullopt}}),
            R"([{"name":"a","channel":"beta"},{"name":"b","channel":null}])");
  EXPECT_EQ(packages_to_json({}), "[]");
  EXPECT_EQ(journal_to_json({}), "[]");
}

TEST(JsonWriter, JournalEntryPutsTheTagFirst) {
  EXPECT_EQ(journal_to_json({local_archive_attempt()}),
            R"([{"action":"attempt","time":1766138400.25,"package":{"name":"zembrix-drive","version":"2.0.0-beta.1+5",)"
            R"("link":"C:\\pkgs\\drive.tar","metadata":{"filetype":"tar","signature":"manual subscription",)"
            R"("entryscript":"install.ps1","build_id":0}}}])");
}

TEST(JsonWriter, TextEscapesAndDoubles) {
  Action a = local_archive_attempt();
  a.package.name = "t\x01\tb\x7f/\"\\\xc3\xa9\n";
  a.time = 1766138400;
  a.package.metadata.filetype = ExtendedFileType::ManualSubscription;
  std::string json = journal_to_json({a});
  EXPECT_NE(json.find(R"("name":"t\u0001\tb)" "\x7f" R"(/\"\\)" "\xc3\xa9" R"(\n")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("time":1766138400.0,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("filetype":"manual subscription")"), std::string::npos) << json;
  a.time = std::numeric_limits<double>::infinity();
  EXPECT_NE(journal_to_json({a}).find(R"("time":null,)"), std::string::npos);
  a.package.name = "\x1f\x0c\x08\r";
  EXPECT_NE(journal_to_json({a}).find(R"("name":"\u001f\f\b\r")"), std::string::npos);
}

TEST(JsonWriter, WrittenJournalReadsBackTheSame) {
  std::vector<Action> journal{local_archive_attempt(), local_archive_attempt()};
  journal[1].kind = Action::Kind::Success;
  journal[1].time = 1766138401.123456789;
  auto back = journal_from_json(journal_to_json(journal));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, journal);
}

}  // namespace
}  // namespace zx::updater::context
