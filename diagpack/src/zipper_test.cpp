#include "diagpack/src/zipper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "diagpack/src/test_support.hpp"
#include "common/zip/zip_reading.hpp"

namespace zx::diagpack {
namespace {

using testing::Machine;
using zip::testing::Gzipped;
using zip::testing::ReadZip;

// "hello\n" compressed with bzip2 -9.
const std::string kBzipHello(
    "BZh91AY&SY\xc1\xc0\x80\xe2\x00\x00\x01\x41\x00\x00\x10\x02\x44\xa0\x00\x30\xcd\x00\xc3\x46\x29\x97\x17\x72\x45"
    "\x38\x50\x90\xc1\xc0\x80\xe2",
    42);

TEST(Zipper, NamesEntriesUnderRootAndPrefixAndDecodesByTheFileName) {
  Machine m;
  std::string out = m.root() + "/report";
  auto z = m.NewZipper(out);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->dest(), out + ".zip");
  ASSERT_TRUE(z->ZipContent("version", "v1"));
  z->Prefix = "logs";
  ASSERT_TRUE(z->ZipContent("already.txt", ""));
  const std::string plain = m.Put("Users/alice/a/drive.log", "first");
  const std::string same = m.Put("Users/bob/a/drive.log", "second");
  const std::string gz = m.Put("l/drive.log.1.gz", Gzipped("unzipped text"));
  const std::string notGz = m.Put("l/x.gz.1", "raw");
  const std::string bz = m.Put("l/x.bz2.1", kBzipHello);
  for (const auto& path : {plain, same, gz, notGz, bz}) EXPECT_TRUE(z->ZipFile(path)) << path;
  // Either slash separates the base name.
  EXPECT_TRUE(z->ZipFile("C:\\l\\x.gz.1"));
  ASSERT_TRUE(z->Close());

  auto entries = ReadZip(out + ".zip");
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0].name, "Zembrix_Support/version.txt");
  EXPECT_EQ(entries[0].content, "v1\n");
  EXPECT_EQ(entries[1].name, "Zembrix_Support/logs/already.txt");
  EXPECT_EQ(entries[1].content, "\n");
  EXPECT_EQ(entries[2].name, "Zembrix_Support/logs/drive.log.txt");
  EXPECT_EQ(entries[2].content, "first");
  EXPECT_TRUE(entries[3].name.starts_with("Zembrix_Support/logs/drive.log_")) << entries[3].name;
  EXPECT_EQ(entries[3].name.size(), std::string("Zembrix_Support/logs/drive.log_").size() + 9 + 4);
  EXPECT_EQ(entries[3].content, "second");
  EXPECT_EQ(entries[4].name, "Zembrix_Support/logs/drive.log.1.gz.txt");
  EXPECT_EQ(entries[4].content, "unzipped text");
  EXPECT_EQ(entries[5].name, "Zembrix_Support/logs/x.gz.1.txt");
  EXPECT_EQ(entries[5].content, "raw");
  EXPECT_EQ(entries[6].name, "Zembrix_Support/logs/x.bz2.1.txt");
  EXPECT_EQ(entries[6].content, "hello\n");
  EXPECT_TRUE(entries[7].name.starts_with("Zembrix_Support/logs/x.gz.1_"));
  EXPECT_FALSE(std::filesystem::exists(out + ".zip.tmp"));
}

TEST(Zipper, RefusesFoldersLinksAndPipesWithoutFollowingOrWaiting) {
  Machine m;
  auto z = m.NewZipper(m.root() + "/out.zip");
  ASSERT_TRUE(z);
  z->Prefix = "logs";
  m.Put("Users/bob/secret.txt", "bob's");
  std::filesystem::create_directories(m.N("Users/alice/logs/folder"));
  std::filesystem::create_symlink(m.N("Users/bob/secret.txt"), m.N("Users/alice/logs/link.log"));
  // A linked folder on the way is refused as well as a link at the end.
  std::filesystem::create_directory_symlink(m.N("Users/bob"), m.N("Users/alice/linked"));
  ASSERT_EQ(::mkfifo(m.N("Users/alice/logs/pipe").c_str(), 0600), 0);
  std::filesystem::create_hard_link(m.N("Users/bob/secret.txt"), m.N("Users/alice/logs/hard.log"));
  auto hard = z->ZipFile("C:\\Users\\alice\\logs\\hard.log");
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().message(), "Error opening regular file: File has other names (hard links)");
  for (const std::string rel : {"folder", "link.log", "pipe"}) {
    auto added = z->ZipFile("C:\\Users\\alice\\logs\\" + rel);
    ASSERT_FALSE(added) << rel;
    EXPECT_EQ(added.error().message(), "Error opening regular file: File is not a regular file") << rel;
  }
  auto through = z->ZipFile("C:\\Users\\alice\\linked\\secret.txt");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), "Error opening regular file: File is not a regular file");
  auto missing = z->ZipFile("C:\\Users\\alice\\nothing.log");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Error opening regular file: Error opening file: open C:\\Users"))
      << missing.error().message();
  ASSERT_TRUE(z->Close());
  EXPECT_TRUE(ReadZip(m.root() + "/out.zip").empty());
}

TEST(Zipper, AnEntryCutShortKeepsItsNameSoTheNextFileOfThatNameGetsASuffix) {
  Machine m;
  auto z = m.NewZipper(m.root() + "/out.zip");
  ASSERT_TRUE(z);
  // Large and hard to compress, so that the cut lies far past what opening the stream reads.
  std::string text(4 << 20, '\0');
  std::uint32_t state = 7;
  for (auto& c : text) c = static_cast<char>('a' + ((state = state * 1664525u + 1013904223u) >> 27));
  std::string broken = Gzipped(text);
  broken.resize(broken.size() / 2);
  const std::string cut = m.Put("a/app.log.gz", broken);
  const std::string badHeader = m.Put("b/app.log.gz", "not gzip at all");
  const std::string whole = m.Put("c/app.log.gz", Gzipped("whole"));
  auto copied = z->ZipFile(cut);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().message().starts_with("Error copying file to zip: ")) << copied.error().message();
  auto header = z->ZipFile(badHeader);
  ASSERT_FALSE(header);
  EXPECT_TRUE(header.error().message().starts_with("Error new reader gzip file: ")) << header.error().message();
  ASSERT_TRUE(z->ZipFile(whole));
  ASSERT_TRUE(z->Close());
  auto names = zip::testing::Names(ReadZip(m.root() + "/out.zip"));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "Zembrix_Support/app.log.gz.txt");
  EXPECT_NE(names[1], names[0]);
  EXPECT_TRUE(names[1].starts_with("Zembrix_Support/app.log.gz_"));
}

TEST(Zipper, DeliveryReplacesAFileButNeverWritesThroughALink) {
  Machine m;
  const std::string dest = m.root() + "/out.zip";
  m.Put("old.zip", "old");
  auto z = m.NewZipper(m.N("old.zip"));
  ASSERT_TRUE(z);
  ASSERT_TRUE(z->ZipContent("version", "v"));
  ASSERT_TRUE(z->Close());
  EXPECT_EQ(ReadZip(m.N("old.zip")).size(), 1u);

  const std::string target = m.Put("target.txt", "keep me");
  std::filesystem::create_symlink(target, dest);
  auto linked = m.NewZipper(dest);
  ASSERT_TRUE(linked);
  auto closed = linked->Close();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().message().find("not a regular file"), std::string::npos) << closed.error().message();
  // The undelivered archive is kept for the user; the test's own copy goes.
  ASSERT_FALSE(linked->keptAt().empty());
  EXPECT_TRUE(std::filesystem::remove(linked->keptAt()));
  EXPECT_TRUE(std::filesystem::is_symlink(dest));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST(Zipper, CopyCreatesTheDestinationReadableByAllAndEmptiesAnOldOne) {
  Machine m;
  const std::string src = m.Put("src.bin", "new bytes");
  const std::string dst = m.Put("dst.bin", "a much longer old content");
  ::chmod(dst.c_str(), 0600);
  ASSERT_TRUE(copyFile(src, dst));
  std::ifstream in(dst);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new bytes");
  const std::string fresh = m.N("fresh.bin");
  ::umask(022);
  ASSERT_TRUE(copyFile(src, fresh));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace zx::diagpack
