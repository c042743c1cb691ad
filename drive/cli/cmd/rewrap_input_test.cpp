/*
 * Checks the input rules of the rewrap command: which collection source is taken, which spellings
 * of an id are accepted, and what each rejected input reports. Error texts are mostly compared in
 * full, so rewording a message in the parser means changing it here too. Nodes get their own test
 * because they treat drive URLs differently from collections.
 */
#include "drive/cli/cmd/rewrap_input.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "drive/cli/cmd/drive_url.hpp"

namespace zx::cmd {
namespace {

// Two different UUIDs, so that a parser returning the directory in place of the collection, or the
// reverse, fails the comparison.
const std::string kColl = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kDir = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Dereferences without a check, so it is meant for the valid constants above.
collection::ID id(const std::string& uuid) { return *collection::UUIDToID(uuid); }

TEST(RewrapInput, OnlyOneCollectionSourceIsTaken) {
  EXPECT_EQ(*rewrapCollectionInput("c", "", {}), "c");
  EXPECT_EQ(*rewrapCollectionInput("", "u", {}), "u");
  EXPECT_EQ(*rewrapCollectionInput("", "", {"a"}), "a");
  const std::string many =
      "provide collection input with only one of -c/--collectionID_base64, -l/--url, or the positional drive URL";
  // The flag is paired with each of the other two sources in turn, and both conflicts must give
  // the same message.
  EXPECT_EQ(rewrapCollectionInput("c", "u", {}).error().message(), many);
  EXPECT_EQ(rewrapCollectionInput("c", "", {"a"}).error().message(), many);
  EXPECT_EQ(rewrapCollectionInput("", "", {}).error().message(),
            "collection input is required: provide -c/--collectionID_base64, -l/--url, or a positional drive URL");
}

TEST(RewrapInput, IdsInEveryAcceptedForm) {
  const auto want = id(kColl);
  const std::string bytes = want.str();
  // All of these must lead to the same id. The URLs end in /d, /l and /f to show that the kind of
  // node does not matter for a collection, and the last one replaces the dash at index 8 with %2D
  // to prove that the part is decoded.
  const std::vector<std::string> forms = {
      kColl,
      "  " + kColl + "\t",
      base64::encode(bytes, base64::Variant::url),
      base64::encode(bytes, base64::Variant::url_raw),
      base64::encode(bytes, base64::Variant::standard),
      base64::encode(bytes, base64::Variant::standard_raw),
      "http://127.0.0.1:2003/drive/" + kColl + "/" + kDir + "/d",
      "http://127.0.0.1:2003/drive/" + kColl + "/" + kDir + "/l",
      "/drive/" + kColl + "/",
      "drive/" + kColl,
      "http://127.0.0.1:2003/drive/" + kColl.substr(0, 8) + "%2D" + kColl.substr(9) + "/x/y/f",
  };
  for (const auto& f : forms) {
    auto got = rewrapIDFromInput(f);
    // Stops the test before the dereference below and prints the form that failed.
    ASSERT_TRUE(got) << f << ": " << got.error().message();
    EXPECT_EQ(*got, want) << f;
  }
}

TEST(RewrapInput, WhatIsNoIdSaysWhy) {
  // One byte short of an id and one byte over: both encode to valid base64, so only the size check
  // can turn them away.
  const std::string fifteen(15, 'x'), seventeen(17, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "empty ID input"},
      {base64::encode(fifteen), "expected UUID, base64 ID, or drive URL"},
      {base64::encode(seventeen, base64::Variant::url_raw), "expected UUID, base64 ID, or drive URL"},
      {"not an id", "expected UUID, base64 ID, or drive URL"},
      {"http://127.0.0.1:2003/files/" + kColl, "invalid URL format: expected drive URL path of the format /drive/<collUUID>"},
      {"http://127.0.0.1:2003/drive", "invalid URL format: expected drive URL path of the format /drive/<collUUID>"},
  };
  for (const auto& [input, message] : cases) {
    auto got = rewrapIDFromInput(input);
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error().message(), message) << input;
  }
  // Looks at the error's identity rather than its text, so callers can test for errInvalidURL even
  // though the message has been extended.
  EXPECT_TRUE(rewrapIDFromInput("http://h/other/x").error().is(errInvalidURL));
  // %22 decodes to a quote, which the message must show escaped. Only the beginning is compared,
  // because the rest is the UUID parser's own message.
  auto bad = rewrapIDFromInput("drive/%22oops%22");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid collection UUID \"\\\"oops\\\"\" in drive URL: "))
      << bad.error().message();
}

// A URL's collection never stands for the node: only a directory URL names one.
TEST(RewrapInput, ANodeURLMustBeADirectorys) {
  EXPECT_EQ(*rewrapNodeIDFromInput("http://127.0.0.1:2003/drive/" + kColl + "/" + kDir + "/d"), id(kDir));
  EXPECT_EQ(*rewrapNodeIDFromInput(kDir), id(kDir));
  // In turn a link, a file, a bare collection and the ending "/dl". The first, second and fourth
  // contain a valid directory UUID, yet must be refused with the same message.
  for (const std::string& url : {"http://127.0.0.1:2003/drive/" + kColl + "/" + kDir + "/l",
                                 "http://127.0.0.1:2003/drive/" + kColl + "/" + kDir + "/" + kDir + "/f",
                                 "drive/" + kColl, "http://127.0.0.1:2003/drive/" + kColl + "/" + kDir + "/dl"}) {
    auto got = rewrapNodeIDFromInput(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message(), "node input must be a directory URL or an id") << url;
  }
}

}  // namespace
}  // namespace zx::cmd
