#include "updater/src/context/json_reader.hpp"

#include <gtest/gtest.h>

#include "updater/src/context/json_writer.hpp"

namespace zx::updater::context {
namespace {

enum class Doc { Config, Packages, PackageInfo, Journal };

std::optional<std::string> read_error(Doc doc, std::string_view text) {
  auto message = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().message();
  };
  switch (doc) {
    case Doc::Config: return message(config_from_json(text));
    case Doc::Packages: return message(packages_from_json(text));
    case Doc::PackageInfo: return message(package_info_from_json(text));
    case Doc::Journal: break;
  }
  return message(journal_from_json(text));
}

struct FailureCase {
  Doc doc;
  std::string_view text;
  std::string_view message;
};

// Every fault names what was wrong and where reading stopped.
TEST(JsonReader, FaultsGiveTheirMessageAndPosition) {
  const FailureCase cases[] = {
    {Doc::Config, "{\"channel\":\"s\",\"registry\":\"r\",\"update\":{}}", "missing field `frequency` at line 1 column 41"},
    {Doc::Config, "{\"update\":null}", "missing field `channel` at line 1 column 15"},
    {Doc::Config, "{\"channel\":\"s\",\"channel\":\"t\",\"registry\":\"r\"}", "duplicate field `channel` at line 1 column 24"},
    {Doc::Config, "{\"channel\":\"s\",\"registry\":\"r\",\"update\":{\"frequency\":65536,\"max_attempts\":3}}", "invalid value: integer `65536`, expected u16 at line 1 column 57"},
    {Doc::Config, "{\"channel\":\"s\",\"registry\":\"r\",\"update\":{\"frequency\":1,\"max_attempts\":-1}}", "invalid value: integer `-1`, expected u8 at line 1 column 71"},
    {Doc::Config, "{\"channel\":\"s\",\"registry\":\"r\",\"update\":{\"frequency\":1,\"max_attempts\":3.0}}", "invalid type: floating point `3.0`, expected u8 at line 1 column 72"},
    {Doc::Config, "{\"channel\":\"s\",\"registry\":\"r\",\"update\":{\"frequency\":1,\"max_attempts\":1e2}}", "invalid type: floating point `100.0`, expected u8 at line 1 column 72"},
    {Doc::Config, "{\"channel\":null,\"registry\":\"r\"}", "invalid type: null, expected a string at line 1 column 15"},
    {Doc::Config, "{\"channel\":true,\"registry\":\"r\"}", "invalid type: boolean `true`, expected a string at line 1 column 15"},
    {Doc::Config, "\"stable\"", "invalid type: string \"stable\", expected struct Config at line 1 column 8"},
    {Doc::Config, "[\"s\"]", "invalid length 1, expected struct Config with 3 elements at line 1 column 5"},
    {Doc::Config, "[\"s\",\"r\",null,1]", "trailing characters at line 1 column 15"},
    {Doc::Config, "{\"channel\":\"s\",\"registry\":\"r\"} x", "trailing characters at line 1 column 32"},
    {Doc::Config, "\xef""\xbb""\xbf""{}", "expected value at line 1 column 1"},
    {Doc::Config, "nul", "EOF while parsing a value at line 1 column 3"},
    {Doc::Config, "{\"channel\":\"s\",}", "trailing comma at line 1 column 16"},
    {Doc::Config, "{\"channel\" \"s\"}", "expected `:` at line 1 column 12"},
    {Doc::Config, "{\"channel\":\"s\" \"registry\"}", "expected `,` or `}` at line 1 column 16"},
    {Doc::Config, "{1:2}", "key must be a string at line 1 column 2"},
    {Doc::Config, "{\"channel\":\"s\\x\"}", "invalid escape at line 1 column 15"},
    {Doc::Config, "{\"channel\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
    {Doc::Config, "{\"channel\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 19"},
    {Doc::Config, "{\"channel\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 18"},
    {Doc::Config, "{\"channel\":\"s\",\"registry\":\"r\",\"x\":tru}", "expected ident at line 1 column 38"},
    {Doc::Config, "{\"channel\":\"s\",\"registry\":\"r\",\"x\":01}", "invalid number at line 1 column 36"},
    {Doc::Config, "{\"channel\":\"s\",\"registry\":\"r\",\"x\":1e999}", "number out of range at line 1 column 39"},
    {Doc::Config, "{\"channel\":\"s\"", "EOF while parsing an object at line 1 column 14"},
    {Doc::Config, "{\"channel\":\"s", "EOF while parsing a string at line 1 column 13"},
    {Doc::Config, "{\"channel\":\"s\",\"registry\":\"r\",\"update\":{\"frequency\":1,\"max_attempts\":2}", "EOF while parsing an object at line 1 column 71"},
    {Doc::Config, "\n  {\"channel\":\"s\",\n \"registry\":5}", "invalid type: integer `5`, expected a string at line 3 column 13"},
    {Doc::Packages, "{}", "invalid type: map, expected a sequence at line 1 column 0"},
    {Doc::Packages, "[{\"name\":\"a\"},]", "trailing comma at line 1 column 15"},
    {Doc::Packages, "[{\"name\":\"a\"} {\"name\":\"b\"}]", "expected `,` or `]` at line 1 column 15"},
    {Doc::Packages, "[{\"name\":\"a\"},{\"name\":5},{\"name\":\"c\"}]", "invalid type: integer `5`, expected a string at line 1 column 23"},
    {Doc::Packages, "[{\"name\":\"a\"}", "EOF while parsing a list at line 1 column 13"},
    {Doc::Packages, "[{\"name\":\"a\"},", "EOF while parsing a value at line 1 column 14"},
    {Doc::Packages, "[{\"channel\":\"x\"}]", "missing field `name` at line 1 column 16"},
    {Doc::PackageInfo, "{\"name\":\"p\",\"version\":\"1.2\",\"link\":\"l\",\"metadata\":{\"filetype\":\"tar\",\"signature\":\"c2ln\"}}", "unexpected end of input while parsing minor version number at line 1 column 27"},
    {Doc::PackageInfo, "{\"name\":\"p\",\"version\":\"v1.2.3\",\"link\":\"l\",\"metadata\":{\"filetype\":\"tar\",\"signature\":\"c2ln\"}}", "unexpected character 'v' while parsing major version number at line 1 column 30"},
    {Doc::PackageInfo, "{\"name\":\"p\",\"version\":\"1.2.3\",\"link\":\"l\",\"metadata\":{\"filetype\":\"TAR\",\"signature\":\"c2ln\"}}", "unknown variant `TAR`, expected `tar` or `zip` at line 1 column 69"},
    {Doc::PackageInfo, "{\"name\":\"p\",\"version\":\"1.2.3\",\"link\":\"l\",\"metadata\":{\"filetype\":\"manual subscription\",\"signature\":\"c2ln\"}}", "unknown variant `manual subscription`, expected `tar` or `zip` at line 1 column 85"},
    {Doc::PackageInfo, "{\"name\":\"p\",\"version\":\"1.2.3\",\"link\":\"l\",\"metadata\":{\"filetype\":1,\"signature\":\"c2ln\"}}", "expected value at line 1 column 65"},
    {Doc::PackageInfo, "{\"name\":\"p\",\"version\":\"1.2.3\",\"link\":\"l\",\"metadata\":{\"filetype\":\"tar\",\"signature\":\"c2ln\",\"build_id\":4294967296}}", "invalid value: integer `4294967296`, expected u32 at line 1 column 110"},
    {Doc::PackageInfo, "{\"name\":\"p\",\"version\":\"1.2.3\",\"link\":\"l\",\"metadata\":[\"tar\"]}", "invalid length 1, expected struct PackageMetadata with 4 elements at line 1 column 59"},
    {Doc::PackageInfo, "{\"name\":\"p\",\"version\":\"1.2.3\",\"link\":\"l\"}", "missing field `metadata` at line 1 column 41"},
    {Doc::Journal, "[{\"time\":1,\"package\":{\"name\":\"p\",\"version\":\"1.0.0\",\"link\":\"l\",\"metadata\":{\"filetype\":\"tar\",\"signature\":\"s\"}}}]", "missing field `action` at line 1 column 109"},
    {Doc::Journal, "[{\"action\":\"retry\",\"time\":1,\"package\":{\"name\":\"p\",\"version\":\"1.0.0\",\"link\":\"l\",\"metadata\":{\"filetype\":\"tar\",\"signature\":\"s\"}}}]", "unknown variant `retry`, expected one of `attempt`, `success`, `failure` at line 1 column 18"},
    {Doc::Journal, "[{\"action\":\"attempt\",\"action\":\"success\"}]", "duplicate field `action` at line 1 column 29"},
    {Doc::Journal, "[{\"action\":1}]", "invalid type: integer `1`, expected variant identifier at line 1 column 12"},
    {Doc::Journal, "[{\"action\":\"attempt\",\"package\":{\"name\":\"p\",\"version\":\"1.0.0\",\"link\":\"l\",\"metadata\":{\"filetype\":\"tar\",\"signature\":\"s\"}}}]", "missing field `time` at line 1 column 119"},
    {Doc::Journal, "[{\"action\":\"attempt\",\"time\":1,\"package\":{\"name\":\"p\",\"version\":\"1.0.0\",\"link\":\"l\",\"metadata\":{\"filetype\":1,\"signature\":\"s\"}}}]", "invalid type: integer `1`, expected string or map at line 1 column 124"},
    {Doc::Journal, "[{\"action\":\"attempt\",\"time\":1,\"package\":{\"name\":\"p\",\"version\":\"1.0.0\",\"link\":\"l\",\"metadata\":{\"filetype\":{},\"signature\":\"s\"}}}]", "invalid value: map, expected map with a single key at line 1 column 125"},
    {Doc::Journal, "[{\"action\":\"attempt\",\"time\":1,\"package\":{\"name\":\"p\",\"version\":\"1.0.0\",\"link\":\"l\",\"metadata\":{\"filetype\":{\"zip\":null,\"tar\":null},\"signature\":\"s\"}}}]", "invalid value: map, expected map with a single key at line 1 column 146"},
    {Doc::Journal, "[{\"action\":\"attempt\",\"time\":1,\"package\":{\"name\":\"p\",\"version\":\"1.0.0\",\"link\":\"l\",\"metadata\":{\"filetype\":{\"zap\":null},\"signature\":\"s\"}}}]", "unknown variant `zap`, expected one of `tar`, `zip`, `manual subscription` at line 1 column 135"},
    {Doc::Journal, "[{\"action\":\"attempt\",\"time\":1,\"package\":{\"name\":\"p\",\"version\":\"1.0.0\",\"link\":\"l\",\"metadata\":{\"filetype\":{\"zip\":1},\"signature\":\"s\"}}}]", "invalid type: integer `1`, expected unit at line 1 column 132"},
    {Doc::Journal, "[{\"action\":\"attempt\",\"time\":\"now\",\"package\":{\"name\":\"p\",\"version\":\"1.0.0\",\"link\":\"l\",\"metadata\":{\"filetype\":\"tar\",\"signature\":\"s\"}}}]", "invalid type: string \"now\", expected f64 at line 1 column 132"},
    {Doc::Journal, "[[\"attempt\",1]]", "invalid length 1, expected struct variant Action::Attempt with 2 elements at line 1 column 14"},
    {Doc::Journal, "[[]]", "missing field `action` at line 1 column 3"},
    {Doc::Journal, "{}", "invalid type: map, expected a sequence at line 1 column 0"},
    {Doc::Journal, "[1]", "invalid type: integer `1`, expected internally tagged enum Action at line 1 column 2"},
    {Doc::Journal, "[] x", "trailing characters at line 1 column 4"},
    {Doc::Journal, "[{\"action\":\"attempt\",\"comment\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}]", "recursion limit exceeded at line 1 column 157"},
  };
  for (const FailureCase& c : cases) {
    auto error = read_error(c.doc, c.text);
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(*error, c.message) << c.text;
  }
}

TEST(JsonReader, ConfigKeysInAnyOrderWithDefaultsAndSkippedKeys) {
  auto a = config_from_json(R"( {"registry":"https://r","comment":{"x":[1,{"y":null}]},"channel":"beta"} )");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (Config{"beta", "https://r", std::nullopt}));
  EXPECT_EQ(config_to_json(*a), R"({"channel":"beta","registry":"https://r","update":null})");
  auto b = config_from_json(R"({"channel":"stable","registry":"","update":{"frequency":65535,"max_attempts":255}})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->update, (UpdatePreferences{65535, 255}));
  auto c = config_from_json(R"(["s","r",[60,2]])");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, (Config{"s", "r", UpdatePreferences{60, 2}}));
  auto zero = config_from_json(R"({"channel":"s","registry":"r","update":{"frequency":-0,"max_attempts":0}})");
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->update, (UpdatePreferences{0, 0}));
}

TEST(JsonReader, PackagesWithAndWithoutChannel) {
  auto p = packages_from_json(R"([{"name":"a"},{"name":"b","channel":null},{"channel":"beta","name":"c"}])");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (std::vector<Package>{{"a", std::nullopt}, {"b", std::nullopt}, {"c", "beta"}}));
  EXPECT_EQ(packages_to_json(*p), R"([{"name":"a","channel":null},{"name":"b","channel":null},{"name":"c","channel":"beta"}])");
  EXPECT_EQ(packages_from_json(" [ ] ")->size(), 0u);
}

TEST(JsonReader, PackageInfoDefaultsAndFileKindObject) {
  auto p = package_info_from_json(
      R"({"metadata":{"filetype":{"zip":null},"signature":"c2ln"},"link":"https://l","version":"2.0.0-beta.1+5","name":"p"})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->metadata, (PackageMetadata{FileType::ZipFile, "c2ln", "", 0}));
  EXPECT_EQ(p->version.to_string(), "2.0.0-beta.1+5");
  auto q = package_info_from_json(
      R"(["p","1.0.0","l",{"filetype":"tar","signature":"s","entryscript":"i.ps1","build_id":4294967295}])");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->metadata.build_id, 4294967295u);
  EXPECT_EQ(q->metadata.entryscript, "i.ps1");
}

TEST(JsonReader, JournalEntryShapes) {
  const std::string pkg = R"("package":{"name":"p","version":"1.0.0","link":"l","metadata":{"filetype":KIND,"signature":"s"}})";
  auto entry = [&](std::string_view kind) {
    std::string p = pkg;
    p.replace(p.find("KIND"), 4, kind);
    return "[{\"time\":1766138400,\"comment\":[1]," + p + ",\"action\":\"success\"}]";
  };
  for (auto [kind, expected] : {std::pair{"\"manual subscription\"", ExtendedFileType::ManualSubscription},
                                {"{\"zip\":null}", ExtendedFileType::ZipFile},
                                {"{\"zip\":{}}", ExtendedFileType::ZipFile},
                                {"\"tar\"", ExtendedFileType::TarFile}}) {
    auto j = journal_from_json(entry(kind));
    ASSERT_TRUE(j) << kind << ": " << j.error().message();
    ASSERT_EQ(j->size(), 1u);
    EXPECT_EQ((*j)[0].kind, Action::Kind::Success);
    EXPECT_EQ((*j)[0].package.metadata.filetype, expected);
    std::string written = journal_to_json(*j);
    EXPECT_EQ(written.rfind(R"([{"action":"success","time":1766138400.0,)", 0), 0u) << written;
    EXPECT_EQ(written.find("comment"), std::string::npos);
  }
  auto array_form = journal_from_json(R"([["failure",2.5,["p","1.0.0","l",["zip","s"]]]])");
  ASSERT_TRUE(array_form) << array_form.error().message();
  EXPECT_EQ((*array_form)[0].kind, Action::Kind::Failure);
  EXPECT_EQ((*array_form)[0].time, 2.5);
}

TEST(JsonReader, NestingLimitAndSkippedValuesAtAnyDepth) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 levels under a key a record does not have: skipped, and skipped without recursion even
  // a million deep.
  EXPECT_TRUE(config_from_json(R"({"channel":"s","registry":"r","x":)" + nested(127) + "}"));
  EXPECT_TRUE(config_from_json(R"({"channel":"s","registry":"r","x":)" + nested(1'000'000) + "}"));
  // Inside a journal entry every level counts, the list being the first: 127 in all pass.
  auto journal = journal_from_json(R"([{"action":"attempt","x":)" + nested(125) + "}]");
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().message().rfind("missing field `time`", 0), 0u) << journal.error().message();
}

}  // namespace
}  // namespace zx::updater::context
