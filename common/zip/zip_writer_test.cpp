// The streaming ZIP writer against libarchive's reader and the raw central directory: what the
// sink receives is a whole archive, delivered as the calls go.

#include "common/zip/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "common/zip/content_reader.hpp"
#include "common/zip/zip_reading.hpp"

namespace zx::zip {
namespace {

TEST(ZipWriter, EntriesWithoutATimeHaveZeroDosFieldsAndEveryEntryIsDeflated) {
  std::string out;
  std::vector<std::size_t> sizes;
  auto w = ZipWriter::Open([&](std::string_view bytes) {
    out.append(bytes);
    sizes.push_back(out.size());
    return Status{};
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->AddEntry("a.log", std::nullopt));
  const std::size_t afterHeader = out.size();
  EXPECT_GT(afterHeader, 0u) << "the header reaches the sink with the call";
  ASSERT_TRUE((*w)->Write(std::string(100000, 'a')));
  ASSERT_TRUE((*w)->AddEntry("b.log", std::nullopt));
  ASSERT_TRUE((*w)->Write("bee"));
  ASSERT_TRUE((*w)->AddEntry("dated.txt", 1'700'000'000'000'000'000));
  ASSERT_TRUE((*w)->Write("d"));
  ASSERT_TRUE((*w)->Close());

  auto entries = testing::ReadZipBytes(out);
  ASSERT_EQ(testing::Names(entries), (std::vector<std::string>{"a.log", "b.log", "dated.txt"}));
  EXPECT_EQ(entries[0].content, std::string(100000, 'a'));
  EXPECT_EQ(entries[1].content, "bee");
  // The first local header's date and time fields.
  EXPECT_EQ(out.substr(10, 4), std::string(4, '\0'));
  auto records = testing::CentralDirectory(out);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) EXPECT_EQ(r.method, 8) << r.name;
  EXPECT_EQ(records[0].dosTime, 0);
  EXPECT_EQ(records[0].dosDate, 0);
  EXPECT_EQ(records[1].dosDate, 0);
  EXPECT_NE(records[2].dosDate, 0) << "a dated entry keeps its date";
  EXPECT_LT(out.size(), 10000u) << "deflated";
}

TEST(ZipWriter, ASinkFailureEndsTheArchive) {
  int calls = 0;
  auto w = ZipWriter::Open([&](std::string_view) { return ++calls == 1 ? Status{} : fail("gone"); });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->AddEntry("a", std::nullopt));
  std::string noise(1 << 20, '\0');
  std::uint32_t state = 1;
  for (auto& c : noise) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  auto written = (*w)->Write(noise);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "gone");
  EXPECT_FALSE((*w)->AddEntry("b", std::nullopt));
  EXPECT_FALSE((*w)->Close());
}

TEST(ContentReader, GzipIsDecodedAndAnythingElseIsRefusedAsGzip) {
  zx::testing::TestDir dir;
  auto put = [&](const std::string& name, const std::string& bytes) {
    const std::string p = dir / name;
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return ::open(p.c_str(), O_RDONLY);
  };
  auto readAll = [](ContentReader& r) {
    std::string s;
    char buf[7];
    for (;;) {
      auto n = r.Read(buf);
      if (!n || *n == 0) return s;
      s.append(buf, *n);
    }
  };
  int gz = put("a.gz", testing::Gzipped("inflated text"));
  auto reader = OpenContent(gz, Compression::kGzip);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(readAll(**reader), "inflated text");
  int plain = put("b.gz", "plain text");
  EXPECT_FALSE(OpenContent(plain, Compression::kGzip));
  ::lseek(plain, 0, SEEK_SET);
  auto asIs = OpenContent(plain, Compression::kNone);
  ASSERT_TRUE(asIs);
  EXPECT_EQ(readAll(**asIs), "plain text");
  ::close(gz);
  ::close(plain);
}

}  // namespace
}  // namespace zx::zip
