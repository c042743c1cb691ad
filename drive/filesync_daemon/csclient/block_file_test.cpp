#include "drive/filesync_daemon/csclient/block_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zx::csclient {
namespace {

// An unnamed file in the temporary folder, gone when closed.
struct UnnamedFile {
  UnnamedFile() : fd(::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {}
  ~UnnamedFile() { ::close(fd); }
  std::string contents() const {
    struct stat st {};
    ::fstat(fd, &st);
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), st.st_size);
    return out;
  }
  int fd;
};

// Blocks of one file placed from several threads, out of order, the last one shorter than the
// room kept for it: the file is their bytes at their places and ends with the last one.
TEST(BlockFile, BlocksFromSeveralThreadsLandAtTheirPlacesAndTheLastEndsTheFile) {
  constexpr std::int64_t kBlock = 3 * 4096 + 100;  // places that fall inside pages
  const std::vector<std::string> blocks = {std::string(kBlock, 'a'), std::string(kBlock, 'b'),
                                           std::string(kBlock, 'c'), std::string(17, 'd')};
  const std::string whole = blocks[0] + blocks[1] + blocks[2] + blocks[3];
  // Room taken up front and mapped; none taken, so the blocks are written as they come.
  for (const std::int64_t expected : {4 * kBlock, std::int64_t{0}}) {
    SCOPED_TRACE(expected);
    UnnamedFile f;
    ASSERT_GE(f.fd, 0);
    BlockFile file(f.fd, expected);
    std::vector<std::thread> writers;
    for (std::size_t i = blocks.size(); i-- > 0;)
      writers.emplace_back([&, i] { EXPECT_TRUE(file.Place(static_cast<std::int64_t>(i) * kBlock, blocks[i])); });
    for (auto& w : writers) w.join();
    ASSERT_TRUE(file.Finish(static_cast<std::int64_t>(whole.size())));
    EXPECT_EQ(f.contents(), whole);
  }
}

TEST(BlockFile, BytesPastTheRoomKeptAreRefused) {
  UnnamedFile f;
  ASSERT_GE(f.fd, 0);
  BlockFile file(f.fd, 8192);
  EXPECT_FALSE(file.Place(8000, std::string(193, 'x')));
  EXPECT_FALSE(file.Place(-1, "x"));
  EXPECT_TRUE(file.Place(8000, std::string(192, 'x')));
}

}  // namespace
}  // namespace zx::csclient
