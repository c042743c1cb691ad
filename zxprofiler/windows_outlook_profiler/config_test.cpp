#include "zxprofiler/windows_outlook_profiler/config.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "zxprofiler/windows_outlook_profiler/profiler_testing.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

// The fourteen keys that must be there, with one of them replaced by `key: value` when given.
std::string Account(const std::string& key = "", const std::string& value = "", const std::string& texts = "") {
  std::vector<std::pair<std::string, std::string>> keys = {
      {"iIMAPUseSSL", "1"},         {"iSMTPSecureConnection", "2"}, {"iConnectionType", "0"},
      {"iSMTPAuthType", "3"},       {"iTimeOutSeconds", "60"},      {"iSMTPPort", "465"},
      {"iIMAPPort", "993"},         {"bSMTPAuthRememberPass", "true"}, {"bSMTPAuthUseSPA", "false"},
      {"bSMTPAuth", "true"},        {"bIMAPSpa", "false"},          {"bSMTPSSL", "true"},
      {"bIMAPSSL", "true"},         {"bRememberPassword", "true"}};
  std::string body;
  for (auto& [k, v] : keys) body += "\"" + k + "\": " + (k == key ? value : v) + ", ";
  if (!key.empty() && key[0] == 's') body += "\"" + key + "\": " + value + ", ";
  return "{" + body + texts + "\"end\": 0}";
}

class ConfigTest : public ::testing::Test {
 protected:
  std::string File(const std::string& text) {
    std::string path = dir_ / ("config" + std::to_string(++files_) + ".json");
    std::ofstream(path) << text;
    return path;
  }
  // The record, or none, and what was logged on the way.
  std::pair<std::optional<ProfilerConfig>, std::string> Read(const std::string& path) {
    ::testing::internal::CaptureStderr();
    auto config = ReadProfilerConfig(environment_, path);
    return {config, CapturedMessages()};
  }
  std::optional<ProfilerConfig> ReadText(const std::string& text) { return Read(File(text)).first; }

  testing::TestDir dir_{"config"};
  int files_ = 0;
  ProfilerEnvironment environment_{.WindowsVersion = "Windows 10", .LoggedOnUser = "alice"};
};

TEST_F(ConfigTest, TheFourteenRequiredKeysAreEnough) {
  std::string path = File("{\"IMAPAccount\": " + Account() + "}");
  auto [config, logged] = Read(path);
  ASSERT_TRUE(config);
  EXPECT_EQ(logged, "CONFIG PATH: " + path + "\n");
  EXPECT_EQ(config->Environment.LoggedOnUser, "alice");
  const auto& a = config->Account;
  EXPECT_EQ(a.IMAPUseSSL, 1);
  EXPECT_EQ(a.SMTPSecureConnection, 2);
  EXPECT_EQ(a.SMTPAuthType, 3);
  EXPECT_EQ(a.TimeOutSeconds, 60);
  EXPECT_EQ(a.SMTPPort, 465);
  EXPECT_EQ(a.IMAPPort, 993);
  EXPECT_EQ(a.SMTPAuthRememberPass, 1);
  EXPECT_EQ(a.SMTPAuthUseSPA, 0);
  EXPECT_EQ(a.RememberPassword, 1);
  EXPECT_EQ(a.AccountName, "");
  EXPECT_EQ(a.IMAPPassword, "");
  EXPECT_EQ(config->ProfileName, "");
  EXPECT_EQ(config->PromptForProfileSpecial, 1);
  EXPECT_EQ(config->PromptForProfile, 0);
  EXPECT_EQ(config->RecreateProfile, 0);
  EXPECT_EQ(config->ExitAnyProfileFound, 0);
}

TEST_F(ConfigTest, ValuesConvertAsJsonCppConvertsThem) {
  struct Case {
    std::string key, value;
    std::optional<int> number;  // none: the conversion fails
  } cases[] = {
      {"iIMAPPort", "993.7", 993}, {"iIMAPPort", "true", 1},      {"iIMAPPort", "\"993\"", std::nullopt},
      {"iIMAPPort", "70000", 4464}, {"iIMAPPort", "null", 0},     {"iIMAPPort", "5000000000", std::nullopt},
      {"iIMAPPort", "[1]", std::nullopt},
      {"bIMAPSSL", "0", 0},        {"bIMAPSSL", "2", 1},          {"bIMAPSSL", "\"true\"", std::nullopt},
      {"bIMAPSSL", "0.5", 1},      {"bIMAPSSL", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = ReadText("{\"IMAPAccount\": " + Account(c.key, c.value) + "}");
    ASSERT_EQ(config.has_value(), c.number.has_value()) << c.key << " " << c.value;
    if (!config) continue;
    int got = c.key == "iIMAPPort" ? config->Account.IMAPPort : config->Account.IMAPSSL;
    EXPECT_EQ(got, *c.number) << c.key << " " << c.value;
  }
  struct TextCase {
    std::string value;
    std::optional<std::string> text;
  } texts[] = {{"42", "42"}, {"true", "true"}, {"null", ""}, {"\"bob\"", "bob"}, {"[1]", std::nullopt},
               {"{}", std::nullopt}};
  for (const auto& c : texts) {
    auto config = ReadText("{\"IMAPAccount\": " + Account("sUserName", c.value) + "}");
    ASSERT_EQ(config.has_value(), c.text.has_value()) << c.value;
    if (config) {
      EXPECT_EQ(config->Account.UserName, *c.text) << c.value;
    }
  }
}

TEST_F(ConfigTest, AFullFileWithCommentsIsRead) {
  auto config = ReadText(
      "// written by the installer\n"
      "{\n"
      "  \"IMAPAccount\": " +
      Account("", "",
              "\"sAccountName\": \"Zembrix Mail\", \"sEmailAddress\": \"alice@example.org\", "
              "\"sIMAPPassword\": \"pa55\", \"sYourName\": \"Alice\", ") +
      ",\n"
      "  /* how the profile is chosen */\n"
      "  \"Outlook Common\": {\"ProfileName\": \"Mail\", \"RecreateProfile\": true, \"ModifyDefaultProfile\": 1,\n"
      "                     \"ExitAnyProfileFound\": false, \"ExitLoggedOnUserNameSameAsProfileName\": true,\n"
      "                     \"PromptForProfile\": true, \"PromptForProfileSpecial\": false, \"Other\": [1]},\n"
      "  \"Unrelated\": 5\n"
      "}\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Account.AccountName, "Zembrix Mail");
  EXPECT_EQ(config->Account.EmailAddress, "alice@example.org");
  EXPECT_EQ(config->Account.YourName, "Alice");
  EXPECT_EQ(config->ProfileName, "Mail");
  EXPECT_EQ(config->RecreateProfile, 1);
  EXPECT_EQ(config->ModifyDefaultProfile, 1);
  EXPECT_EQ(config->ExitAnyProfileFound, 0);
  EXPECT_EQ(config->ExitLoggedOnUserNameSameAsProfileName, 1);
  EXPECT_EQ(config->PromptForProfile, 1);
  EXPECT_EQ(config->PromptForProfileSpecial, 0);
}

TEST_F(ConfigTest, FilesThatDoNotReadOrParseSaySo) {
  std::string missing = dir_ / "missing.json";
  auto [none, said] = Read(missing);
  EXPECT_FALSE(none);
  EXPECT_EQ(said, "CONFIG PATH: " + missing + "\nERROR: Unable to read configuration file.\n");
  for (const char* text : {"", "{\"IMAPAccount\": {\"sIMAPPassword\": \"secret-pw\""}) {
    std::string path = File(text);
    auto [config, logged] = Read(path);
    EXPECT_FALSE(config);
    EXPECT_EQ(logged, "CONFIG PATH: " + path + "\nERROR: Unable to parse configuration file.\n");
  }
}

TEST_F(ConfigTest, ShapesThatDoNotConvertFailSilently) {
  for (std::string text : {std::string("{}"), std::string("[1, 2]"), std::string("{\"IMAPAccount\": 5}"),
                           "{\"IMAPAccount\": " + Account() + ", \"Outlook Common\": [true]}",
                           "{\"IMAPAccount\": " + Account() + ", \"Outlook Common\": {\"ProfileName\": {}}}",
                           "{\"IMAPAccount\": " + Account() + ", \"Outlook Common\": {\"RecreateProfile\": \"yes\"}}"}) {
    std::string path = File(text);
    auto [config, logged] = Read(path);
    EXPECT_FALSE(config) << text;
    EXPECT_EQ(logged, "CONFIG PATH: " + path + "\n") << text;
  }
  EXPECT_TRUE(ReadText("{\"IMAPAccount\": " + Account() + ", \"Outlook Common\": null}"));
}

TEST_F(ConfigTest, NothingOfTheFileButItsPathIsLogged) {
  std::string secrets = "\"sIMAPPassword\": \"imap-secret\", \"sSMTPPassword\": \"smtp-secret\", ";
  for (std::string text : {"{\"IMAPAccount\": " + Account("", "", secrets) + "}",
                           "{\"IMAPAccount\": " + Account("iIMAPPort", "\"bad\"", secrets) + "}"}) {
    auto [config, logged] = Read(File(text));
    EXPECT_THAT(logged, ::testing::Not(::testing::HasSubstr("secret")));
  }
}

}  // namespace
}  // namespace zx::zxprofiler::windows_outlook_profiler
