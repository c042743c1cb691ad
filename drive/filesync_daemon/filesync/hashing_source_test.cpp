#include "drive/filesync_daemon/filesync/hashing_source.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/digest.hpp"

namespace zx::filesync {
namespace {

// Reads the ranges in the given order, as parallel block uploads may; each entry is (offset,
// length).
Result<std::string> readInOrder(std::string_view content, const std::vector<std::pair<int, int>>& reads) {
  auto plain = fsutil::FileSource::FromBytes(content);
  HashingSource src(plain);
  if (auto size = src.FileSize(); !size) return fail(size.error());
  for (auto [off, len] : reads) {
    std::string buf(static_cast<std::size_t>(len), '\0');
    if (auto got = src.ReadAt(std::span<char>(buf.data(), buf.size()), off); !got) return fail(got.error());
  }
  return src.Hash();
}

TEST(HashingSource, HashesTheBytesReadInFileOrderWhateverOrderTheyCameIn) {
  const std::string content = "0123456789abcdefghij";
  const std::string want = digest::sha256_hex(content);
  const std::vector<std::vector<std::pair<int, int>>> orders = {
      {{0, 5}, {5, 5}, {10, 5}, {15, 5}},
      {{15, 5}, {5, 5}, {10, 5}, {0, 5}},
      {{10, 10}, {0, 10}, {0, 10}},  // a range read again adds nothing
  };
  for (const auto& order : orders) {
    auto got = readInOrder(content, order);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(*readInOrder("", {}), digest::sha256_hex(""));
}

TEST(HashingSource, AHoleOrAShortReadGivesNoHash) {
  EXPECT_FALSE(readInOrder("0123456789", {{0, 5}}));           // never read to the end
  EXPECT_FALSE(readInOrder("0123456789", {{0, 4}, {5, 5}}));   // a byte missing
}

}  // namespace
}  // namespace zx::filesync
