#include "drive/cli/daemon/params.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "drive/cli/daemon/frame.hpp"

namespace zx::daemon {
namespace {

// A PUT request with the given query and URL-encoded body.
struct Form {
  net::HttpRequest http;
  Request request{http};
  Form(std::initializer_list<std::pair<std::string, std::string>> query = {}) {
    http.method = "PUT";
    http.query = query;
  }
  Form(const Form&) = delete;
};

std::string errorOf(const auto& result) { return result ? std::string("<no error>") : result.error().message(); }

TEST(Params, TextFieldsAndTheUserID) {
  Form f{{"uid", "ALICE@Example.COM"}, {"lf", "a\nb"}, {"both", "a\r\nb"}, {"cr", "a\rb"}, {"name", "x"}};
  EXPECT_EQ(*extractNonEmptyLowerCaseUID(f.request), "alice@example.com");
  EXPECT_EQ(errorOf(extractNonEmptyString(f.request, "lf")), "user input contains newline characters");
  EXPECT_EQ(errorOf(extractNonEmptyString(f.request, "both")), "user input contains newline characters");
  EXPECT_EQ(errorOf(extractNonEmptyString(f.request, "cr")), "user input contains carriage return characters");
  EXPECT_EQ(errorOf(extractNonEmptyString(f.request, "none")), "missing none argument");
  Form empty{{"uid", ""}};
  EXPECT_EQ(errorOf(extractNonEmptyLowerCaseUID(empty.request)), "missing uid argument");
  Form unicode{{"uid", "ÄBC@X"}};
  EXPECT_EQ(*extractNonEmptyLowerCaseUID(unicode.request), "äbc@x");
}

TEST(Params, ListsKeepTheirOrderAndAreLowerCasedInPlace) {
  Form f{{"u", "A"}, {"u", "B"}, {"u", "c"}, {"gap", "x"}, {"gap", ""}};
  EXPECT_EQ(*extractLowerCaseUIDList(f.request, "u"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(f.request.Value("u"), "a");
  EXPECT_TRUE(extractLowerCaseUIDList(f.request, "absent")->empty());
  EXPECT_EQ(errorOf(extractNonEmptyLowerCaseUIDList(f.request, "absent")), "request key absent is an empty list");
  EXPECT_EQ(errorOf(extractLowerCaseUIDList(f.request, "gap")), "request key gap can't have empty elements");
}

TEST(Params, FileSystemSafeNamesAndPaths) {
  struct Case {
    std::string name, error;
  };
  const Case cases[] = {
      {"report.txt", ""},
      {"trailing ", "trailing  contains trailing spaces"},
      {"a:b", "a:b contains :"},
      {"a/b:c", "a/b:c contains :"},  // the colon is looked for before the slash
      {"ends\n", "ends\n contains trailing spaces"},
      {"in\nside", "user input contains newline characters"},
  };
  for (const auto& c : cases) {
    Form f{{"n", c.name}};
    auto got = extractFileSystemSafeString(f.request, "n");
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(checkMaliciousInputPath("a/b.c/d"));
  EXPECT_EQ(errorOf(checkMaliciousInputPath("a/../b")), "cdir_name cannot contain '..'");
}

TEST(Params, IdsVersionsAndOperations) {
  std::string twenty(20, '\x07');
  std::string sixteen(16, '\x05');
  Form f{{"long", base64::encode(twenty, base64::Variant::url)},
          {"short", base64::encode(std::string(3, '\x09'), base64::Variant::url)},
          {"version", base64::encode(sixteen, base64::Variant::url)},
          {"uuid", "{01234567-89AB-CDEF-0123-456789abcdef}"},
          {"request_id", "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"},
          {"bad_uuid", "0123"},
          {"file_op", "UPLOAD"},
          {"bad_op", "upload"}};
  auto id = extractID(f.request, "long");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->str(), twenty.substr(0, 16));
  EXPECT_EQ(extractID(f.request, "short")->str(), std::string(3, '\x09') + std::string(13, '\0'));
  EXPECT_EQ(errorOf(extractID(f.request, "missing")), "missing missing argument");
  auto v = extractVersion(f.request);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->str(), sixteen + std::string(16, '\0'));
  Form rawVersion{{"version", base64::encode(sixteen, base64::Variant::url_raw)}};
  EXPECT_TRUE(errorOf(extractVersion(rawVersion.request)).starts_with("error illegal base64 data decoding "));
  Form none;
  EXPECT_EQ(errorOf(extractVersion(none.request)), "missing version argument");
  EXPECT_TRUE(extractEmptyVersion(f.request, "nothing")->IsZero());
  EXPECT_EQ(extractIDFromUUID(f.request, "uuid")->UUID(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(errorOf(extractIDFromUUID(f.request, "bad_uuid")), "invalid UUID length: 4");
  EXPECT_EQ(extractOptionalRequestID(f.request)->UUID(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_TRUE(extractOptionalRequestID(none.request)->IsZero());
  EXPECT_EQ(*extractCloudFileOp(f.request), "UPLOAD");
  Form badOp{{"file_op", "upload"}};
  EXPECT_EQ(errorOf(extractCloudFileOp(badOp.request)), "invalid cloud file operation: upload");
}

TEST(Params, BooleansNumbersTypesAndDurations) {
  Form f{{"t1", "True"}, {"t2", "t"}, {"t3", "1"}, {"f", "False"}, {"mixed", "tRUE"}, {"yes", "yes"},
          {"plus", "+42"}, {"neg", "-7"}, {"hex", "0x10"}, {"big", "9223372036854775808"},
          {"min", "-9223372036854775808"}, {"dir", "DIR"}, {"lower", "file"}, {"secs", "90"}, {"zero", "0"},
          {"junk", "1.5"}, {"huge", "9223372037"}};
  for (auto key : {"t1", "t2", "t3"}) EXPECT_TRUE(*extractBool(f.request, key)) << key;
  EXPECT_FALSE(*extractBool(f.request, "f"));
  EXPECT_EQ(errorOf(extractBool(f.request, "mixed")), "strconv.ParseBool: parsing \"tRUE\": invalid syntax");
  EXPECT_FALSE(extractBool(f.request, "yes"));
  EXPECT_EQ(errorOf(extractBool(f.request, "none")), "missing none argument");
  EXPECT_TRUE(*extractEmptyBool(f.request, "none", true));
  EXPECT_FALSE(extractEmptyBool(f.request, "yes", true));

  EXPECT_EQ(*extractInt(f.request, "plus"), 42);
  EXPECT_EQ(*extractInt(f.request, "neg"), -7);
  EXPECT_EQ(*extractInt(f.request, "min"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(errorOf(extractUint(f.request, "plus")), "strconv.ParseUint: parsing \"+42\": invalid syntax");
  EXPECT_EQ(errorOf(extractInt(f.request, "hex")), "strconv.ParseInt: parsing \"0x10\": invalid syntax");
  EXPECT_EQ(errorOf(extractUint(f.request, "hex")), "strconv.ParseUint: parsing \"0x10\": invalid syntax");
  EXPECT_EQ(errorOf(extractInt(f.request, "big")),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(*extractUint(f.request, "big"), 9223372036854775808ull);

  EXPECT_EQ(*extractFSType(f.request, "dir"), 1);
  EXPECT_EQ(errorOf(extractFSType(f.request, "lower")), "`type` should be \"DIR\", \"LINK\" or \"FILE\" but was file");
  EXPECT_EQ(errorOf(extractFSType(f.request, "none")), "missing none argument");

  using std::chrono::seconds;
  EXPECT_EQ(*extractEmptyTimeDuration(f.request, "secs", seconds(5)), seconds(90));
  EXPECT_EQ(*extractEmptyTimeDuration(f.request, "none", seconds(5)), seconds(5));
  EXPECT_EQ(errorOf(extractEmptyTimeDuration(f.request, "zero", seconds(5))), "zero must be a positive number");
  EXPECT_EQ(errorOf(extractEmptyTimeDuration(f.request, "neg", seconds(5))), "neg must be a positive number");
  EXPECT_EQ(errorOf(extractEmptyTimeDuration(f.request, "junk", seconds(5))),
            "invalid duration for junk: strconv.Atoi: parsing \"1.5\": invalid syntax");
  EXPECT_TRUE(errorOf(extractEmptyTimeDuration(f.request, "huge", seconds(5))).starts_with("invalid duration for huge"));
}

TEST(Params, TimeWindowsAndUTCNormalisation) {
  auto [from, to] = requestedTime("2024-05-01T10:00:00.123456789Z", "2024-05-02T10:00:00+02:00");
  ASSERT_TRUE(from && to);
  EXPECT_EQ(*to - *from, std::chrono::hours(22) - std::chrono::nanoseconds(123456789));
  auto [noStart, dropped] = requestedTime("yesterday", "2024-05-02T10:00:00Z");
  EXPECT_FALSE(noStart);
  EXPECT_FALSE(dropped);
  auto [kept, noEnd] = requestedTime("2024-05-01T10:00:00Z", "tomorrow");
  EXPECT_TRUE(kept);
  EXPECT_FALSE(noEnd);
  auto [none1, none2] = requestedTime("", "");
  EXPECT_FALSE(none1 || none2);

  EXPECT_EQ(*toRFC3339UTCTime("2024-05-01T10:00:00.5+02:00", "u"), "2024-05-01T08:00:00Z");
  EXPECT_EQ(errorOf(toRFC3339UTCTime("2024-05-01\n", "u")), "user input contains newline characters");
  EXPECT_FALSE(toRFC3339UTCTime("May 1st", "u"));
}

}  // namespace
}  // namespace zx::daemon
