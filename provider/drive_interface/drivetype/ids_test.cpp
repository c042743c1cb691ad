#include "provider/drive_interface/drivetype/ids.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "common/base64.hpp"
#include "provider/drive_interface/drivetype/fstype.hpp"
#include "provider/drive_interface/drivetype/local_update.hpp"

namespace zx::skyfold::drivetype {
namespace {

ID Counting() {
  ID id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  return id;
}

TEST(DriveTypeIDs, TextForms) {
  ID zero{};
  EXPECT_EQ(zero.URLEncode(), "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(zero.UUID(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(zero.IsZero());

  ID id = Counting();
  id[15] = 0xff;
  EXPECT_EQ(id.UUID(), "01020304-0506-0708-090a-0b0c0d0e0fff");
  EXPECT_EQ(id.URLEncode(), "AQIDBAUGBwgJCgsMDQ4P_w==");
  EXPECT_FALSE(id.IsZero());

  Version v{};
  v[0] = 0xfb;
  EXPECT_EQ(v.String().size(), 44u);
  EXPECT_EQ(v.String(), v.URLEncode());
  EXPECT_EQ(v.String().substr(0, 2), "-w");
}

TEST(DriveTypeIDs, Base64URLIDToID) {
  const ID id = Counting();
  const std::string padded = id.URLEncode();
  std::string thirtyTwo(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) thirtyTwo[i] = static_cast<char>(i + 1);
  struct Case {
    std::string name, text;
    bool ok;
    ID want;
  };
  const Case cases[] = {
      {"padded round trip", padded, true, id},
      {"line ends skipped", padded.substr(0, 10) + "\r\n" + padded.substr(10) + "\n", true, id},
      {"unpadded 22 characters", padded.substr(0, 22), false, {}},
      {"standard alphabet", "AQIDBAUGBwgJCgsMDQ4P/w==", false, {}},
      {"32 bytes keep the first 16", base64::encode(thirtyTwo, base64::Variant::url), true, id},
      {"short input leaves a zero tail", "AQID", true, ToID(std::string("\x01\x02\x03"))},
      {"empty text", "", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Base64URLIDToID(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error().message().starts_with("failed to decode base64 URL: ")) << got.error().message();
    }
  }
}

TEST(DriveTypeIDs, UUIDToIDAndNewVersion) {
  const ID id = Counting();
  const std::string text = id.UUID();
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = text;
  std::erase(bare, '-');
  for (const std::string& form : {text, upper, "{" + text + "}", "urn:uuid:" + text, bare}) {
    auto got = UUIDToID(form);
    ASSERT_TRUE(got) << form;
    EXPECT_EQ(*got, id) << form;
  }
  auto bad = UUIDToID("01020304-0506");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse UUID: ")) << bad.error().message();

  auto a = NewVersion(), b = NewVersion();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(ToVersion(std::string(40, 'x')), ToVersion(std::string(32, 'x')));
  EXPECT_EQ(ToVersion(std::string("ab"))[2], 0);
}

TEST(DriveTypeFSType, NamesDigitsAndAttributes) {
  EXPECT_EQ(String(FSType_FILE), "FILE");
  EXPECT_EQ(String(FSType_DIR), "DIR");
  EXPECT_EQ(String(FSType_LINK), "LINK");
  EXPECT_EQ(String(static_cast<FSType>(3)), "3");
  EXPECT_EQ(String(static_cast<FSType>(7)), "7");
  EXPECT_EQ(Number(FSType_LINK), 2);
  EXPECT_EQ(::callback::FSType_descriptor()->value_count(), 3);

  EXPECT_EQ(FSTypeToFileAttribute("FILE"), 128u);
  EXPECT_EQ(FSTypeToFileAttribute("DIR"), 16u);
  EXPECT_EQ(FSTypeToFileAttribute("LINK"), 16u);
  EXPECT_EQ(FSTypeToFileAttribute("file"), 16u);
}

TEST(DriveTypeTimes, LastLocalFsUpdate) {
  using namespace std::chrono;
  auto utc = GetLastLocalFsUpdate("2024-03-05T14:07:09Z", "a.txt");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->time_since_epoch(), seconds(1709647629));

  auto offset = GetLastLocalFsUpdate("2024-03-05T16:07:09.250+02:00", "a.txt");
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset - *utc, milliseconds(250));

  auto blank = GetLastLocalFsUpdate("2024-03-05 14:07:09Z", "a.txt");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(),
            "failed to parse last local FS update time for path node a.txt, lastLocalFsUpdate received: "
            "2024-03-05 14:07:09Z");

  auto before = system_clock::now();
  auto now = GetLastLocalFsUpdate("", "a.txt");
  ASSERT_TRUE(now);
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, system_clock::now());
}

}  // namespace
}  // namespace zx::skyfold::drivetype
