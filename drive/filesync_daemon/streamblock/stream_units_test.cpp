#include "drive/filesync_daemon/streamblock/stream_units.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zx::streamblock {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

// Feeds the file cut into `block`-sized pieces in `order` and rebuilds it from the units as a
// receiver would, at index × 2 MiB.
void roundTrip(std::size_t size, std::size_t block, std::vector<int> order, std::size_t wantUnits) {
  const std::string file = pattern(size);
  const int pieces = static_cast<int>((size + block - 1) / block);
  StreamUnits units;
  std::vector<BlockEvent> out;
  for (int i : order) {
    ASSERT_LT(i, pieces);
    units.Add(static_cast<std::int64_t>(i * block), file.substr(i * block, block), i == pieces - 1);
    while (auto e = units.Next()) out.push_back(std::move(*e));
  }
  ASSERT_EQ(out.size(), wantUnits) << size << "/" << block;
  std::string rebuilt(size, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(out[i].last, i + 1 == out.size());
    EXPECT_LE(out[i].data.size(), kBlockSize);
    rebuilt.replace(i * kBlockSize, out[i].data.size(), out[i].data);
  }
  EXPECT_EQ(rebuilt, file) << size << "/" << block;
}

TEST(StreamUnits, RecutsAnyBlockGeometryIntoWholeUnitsInOrder) {
  constexpr std::size_t MiB = 1 << 20;
  roundTrip(5 * MiB, MiB, {4, 3, 0, 1, 2}, 3);
  roundTrip(5 * MiB, MiB, {0, 1, 2, 3, 4}, 3);
  roundTrip(5 * MiB + 17, 3 * MiB, {1, 0}, 3);
  roundTrip(4 * MiB, MiB, {3, 2, 1, 0}, 2);
  roundTrip(100, 4 * MiB, {0}, 1);
}

}  // namespace
}  // namespace zx::streamblock
