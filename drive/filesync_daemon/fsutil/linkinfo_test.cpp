#include "drive/filesync_daemon/fsutil/linkinfo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs/testing.hpp"

namespace zx::fsutil {
namespace {

namespace sfs = std::filesystem;
namespace pfs = zx::platform::fs;

std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string Ascii(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  return out;
}

ID Seq(std::uint8_t start) {
  ID id{};
  for (std::size_t i = 0; i < id.size(); ++i) id.data()[i] = static_cast<std::uint8_t>(start + i);
  return id;
}

// The record definitions with the given type numbers (as signed-integer bytes).
std::string Definitions(std::string_view rec, std::string_view recNeg, std::string_view arr,
                        std::string_view arrNeg) {
  std::string record = std::string(recNeg) + " 03 01 01 08 " + Ascii("LinkInfo") + " 01 " +
                       std::string(rec) + " 00 01 02 01 06 " + Ascii("CollID") + " 01 " +
                       std::string(arr) + " 00 01 03 " + Ascii("Uid") + " 01 " +
                       std::string(arr) + " 00 00 00";
  std::string array = std::string(arrNeg) + " 01 01 01 02 " + Ascii("ID") + " 01 " +
                      std::string(arr) + " 00 01 06 01 20 00 00";
  std::string r = Hex(record), a = Hex(array);
  return std::string(1, static_cast<char>(r.size())) + r + std::string(1, static_cast<char>(a.size())) + a;
}

std::string Value(std::string_view rec, const LinkInfo& info) {
  std::string v = Hex(rec);
  for (const ID* id : {&info.CollID, &info.Uid}) {
    v += Hex("01 10");
    for (auto b : id->array()) {
      if (b >= 0x80) v += '\xFF';
      v += static_cast<char>(b);
    }
  }
  v += '\0';
  return std::string(1, static_cast<char>(v.size())) + v;
}

TEST(LinkInfoEncoding, BytesFollowTheTableAndDecodeBack) {
  LinkInfo info{Seq(0x00), Seq(0x80)};
  std::string want = Definitions("FF 80", "7F", "FF 82", "FF 81") + Value("FF 80", info);
  auto got = EncodeLinkInfo(info);
  ASSERT_TRUE(got);
  EXPECT_EQ(Ascii(*got), Ascii(want));
  EXPECT_EQ(static_cast<unsigned char>((*got)[0]), 0x2A);
  EXPECT_EQ(got->size(), 1 + 42 + 1 + 18 + 1 + 55u);
  EXPECT_EQ(*DecodeLinkInfo(*got), info);

  for (const LinkInfo& edge : {LinkInfo{}, LinkInfo{Seq(0xF0), Seq(0xF0)}}) {
    auto bytes = EncodeLinkInfo(edge);
    EXPECT_GE(bytes->size(), 102u);
    EXPECT_LE(bytes->size(), 134u);
    EXPECT_EQ(*DecodeLinkInfo(*bytes), edge);
  }
}

TEST(LinkInfoEncoding, ReadersTakeAnyTypeNumbersAndOrder) {
  LinkInfo info{Seq(0x10), Seq(0x7A)};
  // Record type 70 (FF 8C, definition -70 = FF 8B), array type 68 (FF 88, -68 = FF 87).
  std::string defs = Definitions("FF 8C", "FF 8B", "FF 88", "FF 87");
  EXPECT_EQ(*DecodeLinkInfo(defs + Value("FF 8C", info)), info);
  // The array definition first.
  std::size_t first = static_cast<unsigned char>(defs[0]) + 1;
  std::string swapped = defs.substr(first) + defs.substr(0, first);
  EXPECT_EQ(*DecodeLinkInfo(swapped + Value("FF 8C", info)), info);

  std::string good = *EncodeLinkInfo(info);
  for (const auto& [what, bytes] : std::vector<std::pair<const char*, std::string>>{
           {"empty", ""},
           {"truncated", good.substr(0, good.size() - 3)},
           {"value before definitions", Value("FF 80", info) + defs},
           {"trailing bytes", good + "\x01"},
           {"garbage", "not a tag file at all"},
       }) {
    EXPECT_FALSE(DecodeLinkInfo(bytes)) << what;
  }
}

class CreateLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { sfs::create_directories(v_.N("tmp")); }
  LinkInfo Tag(const std::string& rel) {
    auto d = DecodeLinkInfo(v_.Get(rel + "/.zembrix-nosync.ptr"));
    EXPECT_TRUE(d);
    return d.value_or(LinkInfo{});
  }
  std::size_t TempCount() {
    return static_cast<std::size_t>(std::distance(sfs::directory_iterator(v_.N("tmp")), {}));
  }

  pfs::testing::TempVolumes v_;
  FSUtil fs_{R"(C:\r)", R"(C:\tmp)", "u1", ID{}};
  ID a_ = Seq(1), b_ = Seq(0x90);
};

TEST_F(CreateLinkTest, MakesFolderAndHiddenTagFile) {
  ASSERT_TRUE(fs_.CreateLink(R"(C:\r\Shared)", a_, false, "t"));
  LinkInfo first = Tag("r/Shared");
  EXPECT_EQ(first.CollID, a_);
  EXPECT_NE(first.Uid, ID{});
  EXPECT_TRUE(*osutil::IsHidden(R"(C:\r\Shared\.zembrix-nosync.ptr)"));
  EXPECT_EQ(TempCount(), 0u);

  // The same collection again: nothing is written, the Uid stays.
  ASSERT_TRUE(fs_.CreateLink(R"(C:\r\Shared)", a_, false, "t"));
  EXPECT_EQ(Tag("r/Shared"), first);

  EXPECT_EQ(*PathToFSType(R"(C:\r\Shared)"), osutil::FSType::LINK);
  sfs::create_directories(v_.N("r/plain"));
  v_.Put("r/file", "x");
  EXPECT_EQ(*PathToFSType(R"(C:\r\plain)"), osutil::FSType::DIR);
  EXPECT_EQ(*PathToFSType(R"(C:\r\file)"), osutil::FSType::FILE);
  EXPECT_FALSE(PathToFSType(R"(C:\r\none)"));
}

TEST_F(CreateLinkTest, OtherCollection) {
  // A link folder naming another collection becomes a conflict copy; a new one is made.
  ASSERT_TRUE(fs_.CreateLink(R"(C:\r\L)", a_, false, "t"));
  v_.Put("r/L/work.txt", "mine");
  ASSERT_TRUE(fs_.CreateLink(R"(C:\r\L)", b_, false, "t"));
  EXPECT_EQ(Tag("r/L").CollID, b_);
  EXPECT_FALSE(sfs::exists(v_.N("r/L/work.txt")));
  EXPECT_EQ(v_.Get("r/L-u1 (conflict 0)/work.txt"), "mine");
  EXPECT_EQ(Tag("r/L-u1 (conflict 0)").CollID, a_);

  // The user root of the default collection keeps its content; only the tag file changes.
  ASSERT_TRUE(fs_.CreateLink(R"(C:\r)", a_, true, "t"));
  v_.Put("r/root.txt", "kept");
  ASSERT_TRUE(fs_.CreateLink(R"(C:\r)", b_, true, "t"));
  EXPECT_EQ(Tag("r").CollID, b_);
  EXPECT_EQ(v_.Get("r/root.txt"), "kept");
  EXPECT_EQ(TempCount(), 0u);
}

// An unreadable tag file is replaced; the folder and its content stay.
TEST_F(CreateLinkTest, UndecodableTagFileIsReplaced) {
  sfs::create_directories(v_.N("r/L"));
  v_.Put("r/L/.zembrix-nosync.ptr", "garbage");
  v_.Put("r/L/data.txt", "unsynced");
  ASSERT_TRUE(fs_.CreateLink(R"(C:\r\L)", a_, false, "t"));
  EXPECT_EQ(Tag("r/L").CollID, a_);
  EXPECT_EQ(v_.Get("r/L/data.txt"), "unsynced");
}

TEST_F(CreateLinkTest, TagFileAcrossVolumesIsCopied) {
  FSUtil other{R"(D:\)", R"(C:\tmp)", "u1", ID{}};
  ASSERT_TRUE(other.CreateLink(R"(D:\L)", a_, false, "t"));
  std::ifstream in(v_.root() + "/D/L/.zembrix-nosync.ptr");
  auto d = DecodeLinkInfo(std::string((std::istreambuf_iterator<char>(in)), {}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->CollID, a_);
  EXPECT_EQ(TempCount(), 0u);
}

}  // namespace
}  // namespace zx::fsutil
