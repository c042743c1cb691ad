#include "platform/fs/fs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/test_wait.hpp"
#include "platform/fs/process.hpp"
#include "platform/fs/trash.hpp"
#include "platform/fs/testing.hpp"

namespace zx::platform::fs {
namespace {

namespace sfs = std::filesystem;
namespace pfs = zx::platform::fs;

class FsTest : public ::testing::Test {
 protected:
  std::string N(const std::string& rel) { return vol_.N(rel); }
  void Put(const std::string& rel, const std::string& data) { vol_.Put(rel, data); }

  pfs::testing::TempVolumes vol_;
  const std::string& root_ = vol_.root();
};

template <class T>
Status Drop(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

std::optional<std::uint32_t> CodeOf(const Status& s) {
  return s ? std::nullopt : SystemCode(s.error());
}

TEST(PathText, CleanJoinDirBase) {
  struct Case {
    std::string in, clean, dir, base;
  };
  for (const auto& c : std::vector<Case>{
           {R"(C:\a\.\b\..\c\)", R"(C:\a\c)", R"(C:\a\c)", "c"},
           {R"(C:\a\.\b\..\c)", R"(C:\a\c)", R"(C:\a)", "c"},
           {R"(C:\)", R"(C:\)", R"(C:\)", "\\"},
           {"C:/x/y", R"(C:\x\y)", R"(C:\x)", "y"},
           {R"(\\srv\share\d\f.txt)", R"(\\srv\share\d\f.txt)", R"(\\srv\share\d)", "f.txt"},
           {R"(data\roots)", R"(data\roots)", "data", "roots"},
           {"/tmp//a/../b", "/tmp/b", "/tmp", "b"},
       }) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
  }
  EXPECT_EQ(Join(R"(C:\ProgramData)", "Zembrix-u1"), R"(C:\ProgramData\Zembrix-u1)");
  EXPECT_EQ(Join("/home/u", "Zembrix-u1"), "/home/u/Zembrix-u1");
  EXPECT_EQ(VolumeName(R"(\\server\share\x)"), R"(\\server\share)");
  EXPECT_EQ(VolumeName("D:.x"), "D:");
  EXPECT_EQ(VolumeName(R"(data\roots)"), "");
  EXPECT_TRUE(EqualFold("Ärger.TXT", "äRGER.txt"));
  EXPECT_FALSE(EqualFold("Straße", "STRASSE"));  // simple case mapping, as Windows compares
  EXPECT_FALSE(EqualFold("a.txt", "b.txt"));
}

// Real failures of the Linux calls come back with the code Windows gives in the same spot.
TEST_F(FsTest, ErrnoFailuresCarryWindowsCodes) {
  Put("r/file", "x");
  sfs::create_directories(N("r/full/child"));
  struct Case {
    const char* what;
    std::function<Status()> op;
    std::uint32_t code;
  };
  std::vector<Case> cases{
      {"missing file", [] { return Drop(Stat(R"(C:\r\nope)")); },
       kErrorFileNotFound},
      {"missing parent", [] { return Drop(Stat(R"(C:\r\no\nope)")); },
       kErrorPathNotFound},
      {"parent is a file", [] { return Drop(Stat(R"(C:\r\file\x)")); },
       kErrorPathNotFound},
      {"mkdir existing", [] { return Mkdir(R"(C:\r\full)"); }, kErrorAlreadyExists},
      {"exclusive create", [] {
         return Drop(Open(R"(C:\r\file)", kRead | kWrite | kCreate | kExclusive));
       }, kErrorFileExists},
      {"remove non-empty", [] { return Remove(R"(C:\r\full)"); }, kErrorDirNotEmpty},
      {"rename across volumes", [] { return Rename(R"(C:\r\file)", R"(D:\file)"); },
       kErrorNotSameDevice},
      {"link existing", [] { return Link(R"(C:\r\file)", R"(C:\r\full)"); }, kErrorAlreadyExists},
      {"link missing source", [] { return Link(R"(C:\r\gone)", R"(C:\r\new)"); },
       kErrorFileNotFound},
      {"link into missing folder", [] { return Link(R"(C:\r\file)", R"(C:\r\no\new)"); },
       kErrorPathNotFound},
      {"restricted character", [] { return Mkdir(R"(C:\r\a?b)"); }, kErrorInvalidName},
      {"unmapped volume", [] { return Mkdir(R"(Q:\x)"); }, kErrorPathNotFound},
      {"list a file", [] { return Drop(ReadDir(R"(C:\r\file)")); },
       kErrorDirectory},
      {"read a folder", [] {
         auto f = Open(R"(C:\r\full)", kRead);
         if (!f) return Status(fail(f.error()));
         char b[4];
         return Drop(f->Read(b));
       }, kErrorInvalidFunction},
  };
  for (const auto& c : cases) {
    auto s = c.op();
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(CodeOf(s), c.code) << c.what << ": " << s.error().message();
  }

  // Opening a folder for writing is the is-a-directory condition, as the runtime reports it.
  auto w = Open(R"(C:\r\full)", kRead | kWrite | kCreate);
  ASSERT_FALSE(w);
  EXPECT_EQ(ConditionOf(w.error()), Condition::kIsDirectory);

  // A real cross-device rename between two file systems.
  if (sfs::exists("/dev/shm")) {
    char tmpl[] = "/dev/shm/zxfs.XXXXXX";
    std::string shm = ::mkdtemp(tmpl);
    auto s = Rename(N("r/file"), shm + "/file");
    EXPECT_EQ(CodeOf(s), kErrorNotSameDevice);
    EXPECT_TRUE(IsLinkError(s.error()));
    sfs::remove_all(shm);
  }
  // A closed handle.
  auto f = Open(R"(C:\r\file)", kRead);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Close());
  char b[1];
  EXPECT_EQ(CodeOf(Drop(f->Read(b))), kErrorInvalidHandle);
}

TEST_F(FsTest, PathErrorsNameOperationAndPath) {
  auto s = Stat(R"(C:\r\a b: c)");
  ASSERT_FALSE(s);
  EXPECT_EQ(SystemCode(s.error()), kErrorInvalidName);
  auto st = Stat(R"(C:\r\a b c)");
  ASSERT_FALSE(st);
  auto info = AsPathError(st.error().wrap("outer"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->op, "stat");
  EXPECT_EQ(info->path, R"(C:\r\a b c)");
  EXPECT_EQ(st.error().message(), R"(stat C:\r\a b c: The system cannot find the file specified.)");
}

TEST_F(FsTest, AccessDeniedFromImmutableFileAndReadOnlyFolder) {
  sfs::create_directories(N("r/ro"));
  ASSERT_TRUE(SetReadOnly(R"(C:\r\ro)", true));
  EXPECT_EQ(CodeOf(Remove(R"(C:\r\ro)")), kErrorAccessDenied);
  ASSERT_TRUE(SetReadOnly(R"(C:\r\ro)", false));
  EXPECT_TRUE(Remove(R"(C:\r\ro)"));

  Put("r/locked", "x");
  std::string cmd = "chattr +i " + N("r/locked") + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no immutable attribute here";
  auto s = Remove(R"(C:\r\locked)");
  std::system(("chattr -i " + N("r/locked")).c_str());
  EXPECT_EQ(CodeOf(s), kErrorAccessDenied);
}

// Every element keeps its spelling on disk however the path spells it, whether the path
// exists whole, all but its last name, or only in part.
TEST_F(FsTest, ResolveTakesTheSpellingOnDisk) {
  sfs::create_directories(N("Top/Mid"));
  Put("Top/Mid/file.txt", "x");
  const std::pair<const char*, std::string> cases[] = {
      {R"(C:\Top\Mid\file.txt)", "Top/Mid/file.txt"},              // as spelled
      {R"(C:\Top\Mid\new.txt)", "Top/Mid/new.txt"},                // a new last name
      {R"(C:\Top\Mid\FILE.TXT)", "Top/Mid/file.txt"},              // the last name spelled otherwise
      {R"(C:\top\MID\File.txt)", "Top/Mid/file.txt"},              // every name spelled otherwise
      {R"(C:\top\mid\New.txt)", "Top/Mid/New.txt"},                // a new name in folders spelled otherwise
      {R"(C:\top\none\x\y)", "Top/none/x/y"},                      // missing from the middle on
      {R"(C:\Top\Mid\file.txt\below)", "Top/Mid/file.txt/below"},  // a file is no folder
      {R"(C:\top\Mid\)", "Top/Mid/"},                              // a trailing separator stays
  };
  for (const auto& [path, want] : cases) {
    auto got = Resolve(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, N(want)) << path;
  }
}

TEST_F(FsTest, StatIfExistsAnswersNoneOnlyForWhatIsNotThere) {
  sfs::create_directories(N("Top/Mid"));
  Put("Top/Mid/file.txt", "xy");
  sfs::create_symlink(N("Top/none"), N("Top/dangling"));
  sfs::create_directory_symlink(N("Top/Mid"), N("Top/via"));
  struct Case {
    const char* path;
    bool there;
  };
  for (const auto& c : std::vector<Case>{
           {R"(C:\top\MID\File.TXT)", true},         // spelled otherwise
           {R"(C:\Top\Mid)", true},                  // a folder
           {R"(C:\Top\Mid\new.txt)", false},         // a new last name
           {R"(C:\Top\none\x\y)", false},            // missing from the middle on
           {R"(C:\Top\Mid\file.txt\below)", false},  // a file is no folder
           {R"(C:\Top\dangling)", false},            // a link to nothing, followed as Stat follows it
           {R"(C:\Top\via\FILE.txt)", true},         // through a link to the folder
           {R"(C:\Top\via\new.txt)", false},
       }) {
    auto got = StatIfExists(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(got->has_value(), c.there) << c.path;
    auto stat = Stat(c.path);
    EXPECT_EQ(stat.has_value(), c.there) << c.path;
    if (c.there && stat) {
      EXPECT_EQ((*got)->size, stat->size) << c.path;
    }
  }
  EXPECT_EQ((*StatIfExists(R"(C:\Top\Mid\FILE.txt)"))->name, "file.txt");
  // A name found missing is there as soon as it is made, in whatever case.
  Put("Top/Mid/NEW.txt", "abc");
  auto made = StatIfExists(R"(C:\Top\Mid\new.txt)");
  ASSERT_TRUE(made && made->has_value());
  EXPECT_EQ((*made)->size, 3);

  // Failures other than absence stay errors: a name Windows refuses, a fault of the file system.
  EXPECT_FALSE(StatIfExists(R"(C:\Top\a:b)"));
  InjectFault("stat", R"(C:\Top\Mid\file.txt)", kErrorAccessDenied);
  auto denied = StatIfExists(R"(C:\Top\Mid\file.txt)");
  ASSERT_FALSE(denied);
  EXPECT_EQ(SystemCode(denied.error()), kErrorAccessDenied);
}

TEST_F(FsTest, NamesCompareWithoutLetterCase) {
  Put("r/a.txt", "one");
  auto st = Stat(R"(C:\R\A.TXT)");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, "a.txt");

  // Creating opens what is there under another spelling.
  auto f = Open(R"(C:\r\A.txt)", kRead | kWrite | kCreate);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stat()->size, 3);
  f->Close();
  EXPECT_EQ(CodeOf(Mkdir(R"(C:\r\A.TXT)")), kErrorAlreadyExists);

  // A case-only rename changes the spelling on disk.
  ASSERT_TRUE(Rename(R"(C:\r\a.txt)", R"(C:\r\A.txt)"));
  auto list = ReadDir(R"(C:\r)");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "A.txt");

  // A rename onto another spelling of an existing file replaces it and takes the new spelling.
  Put("r/b.txt", "two");
  ASSERT_TRUE(Rename(R"(C:\r\b.txt)", R"(C:\r\a.TXT)"));
  list = ReadDir(R"(C:\r)");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "a.TXT");
  EXPECT_EQ(*ReadFile(R"(C:\r\a.txt)"), "two");

  // A folder does not replace an existing one.
  sfs::create_directories(N("r/d1"));
  sfs::create_directories(N("r/D2"));
  EXPECT_EQ(CodeOf(Rename(R"(C:\r\d1)", R"(C:\r\d2)")), kErrorAlreadyExists);
}

// The on-disk spelling of a path's last name, "" when it is missing.
std::string NameOf(const char* path) {
  auto st = Stat(path);
  return st ? st->name : "";
}

// A large folder's names are kept between lookups; whatever changes the folder from outside
// shows in the next lookup.
TEST_F(FsTest, LargeFolderLookupsSeeChangesFromOutside) {
  sfs::create_directories(N("r/big"));
  for (int i = 0; i < 300; ++i) Put(fmt::format("r/big/f{:03}.bin", i), "x");
  EXPECT_EQ(NameOf(R"(C:\r\BIG\F007.BIN)"), "f007.bin");
  EXPECT_EQ(NameOf(R"(C:\r\big\NEW.txt)"), "");

  std::ofstream(N("r/big/new.txt")) << "1";
  EXPECT_EQ(NameOf(R"(C:\r\big\NEW.txt)"), "new.txt");
  sfs::rename(N("r/big/new.txt"), N("r/big/Ärger.txt"));
  EXPECT_EQ(NameOf(R"(C:\r\big\NEW.txt)"), "");
  EXPECT_EQ(NameOf(R"(C:\r\big\äRGER.TXT)"), "Ärger.txt");
  std::ofstream(N("r/big/ärger.txt")) << "2";
  EXPECT_EQ(NameOf(R"(C:\r\big\ÄRGER.TXT)"), "Ärger.txt");  // the first in byte order
  sfs::remove(N("r/big/Ärger.txt"));
  EXPECT_EQ(NameOf(R"(C:\r\big\ÄRGER.TXT)"), "ärger.txt");
  sfs::remove(N("r/big/f007.bin"));
  EXPECT_EQ(NameOf(R"(C:\r\big\F007.BIN)"), "");

  // Another folder in its place.
  sfs::rename(N("r/big"), N("r/old"));
  sfs::create_directories(N("r/big"));
  Put("r/big/F007.bin", "y");
  EXPECT_EQ(NameOf(R"(C:\r\big\f007.bin)"), "F007.bin");
  EXPECT_EQ(NameOf(R"(C:\r\big\f008.bin)"), "");
  EXPECT_EQ(NameOf(R"(C:\r\old\F008.BIN)"), "f008.bin");
}

// Names are kept only for a folder whose last change lies some clock ticks back.
bool Settled(const std::string& folder) {
  struct stat st {};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return ::stat(folder.c_str(), &st) == 0 && ns(st.st_ctim) < ns(now) - 50'000'000;
}

// A small folder's names serve again while the folder is unchanged; a change from outside,
// even right after a lookup, shows in the next one.
TEST_F(FsTest, SmallFolderLookupsSeeChangesFromOutside) {
  sfs::create_directories(N("r/small"));
  Put("r/small/Report.txt", "x");
  const auto settled = [&] { return Settled(N("r/small")); };
  ASSERT_TRUE(zx::testing::WaitFor(settled));
  EXPECT_EQ(NameOf(R"(C:\r\small\REPORT.TXT)"), "Report.txt");
  EXPECT_EQ(NameOf(R"(C:\r\small\NEW.txt)"), "");
  EXPECT_EQ(NameOf(R"(C:\r\small\new.TXT)"), "");

  std::ofstream(N("r/small/new.txt")) << "1";
  EXPECT_EQ(NameOf(R"(C:\r\small\NEW.txt)"), "new.txt");
  ASSERT_TRUE(zx::testing::WaitFor(settled));
  EXPECT_EQ(NameOf(R"(C:\r\small\NEW.TXT)"), "new.txt");
  sfs::remove(N("r/small/Report.txt"));
  EXPECT_EQ(NameOf(R"(C:\r\small\REPORT.TXT)"), "");

  // Another folder in its place.
  ASSERT_TRUE(zx::testing::WaitFor(settled));
  EXPECT_EQ(NameOf(R"(C:\r\small\NEW.TXT)"), "new.txt");
  sfs::rename(N("r/small"), N("r/gone"));
  sfs::create_directories(N("r/small"));
  Put("r/small/Other.txt", "y");
  EXPECT_EQ(NameOf(R"(C:\r\small\NEW.TXT)"), "");
  EXPECT_EQ(NameOf(R"(C:\r\small\other.txt)"), "Other.txt");
}

// Small folders looked up in turn, more of them than are kept, of differing sizes: each
// lookup answers from its own folder's names alone, however the memory of the folders kept
// before is used again.
TEST_F(FsTest, SmallFoldersLookedUpInTurnAnswerFromTheirOwnNames) {
  constexpr int kFolders = 12;
  for (int i = 0; i < kFolders; ++i) {
    sfs::create_directories(N(fmt::format("r/s{}", i)));
    for (int j = 0; j < 3 + (i % 4) * 20; ++j) Put(fmt::format("r/s{}/n{}_{}.txt", i, i, j), "x");
    Put(fmt::format("r/s{}/same.txt", i), "x");
    Put(fmt::format("r/s{}/Same.txt", i), "x");
  }
  ASSERT_TRUE(zx::testing::WaitFor([&] {
    for (int i = 0; i < kFolders; ++i)
      if (!Settled(N(fmt::format("r/s{}", i)))) return false;
    return true;
  }));
  // The spelling the lookup gives, which a later open would take.
  const auto spelled = [&](int folder, const std::string& name) {
    auto got = Resolve(fmt::format(R"(C:\r\s{}\{})", folder, name));
    return got ? got->substr(N("r/").size()) : got.error().message();
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kFolders; ++i) {
      EXPECT_EQ(spelled(i, fmt::format("N{}_2.TXT", i)), fmt::format("s{}/n{}_2.txt", i, i));
      for (int other = 0; other < kFolders; ++other) {
        if (other == i) continue;
        const std::string name = fmt::format("N{}_2.TXT", other);
        EXPECT_EQ(spelled(i, name), fmt::format("s{}/{}", i, name));
      }
      EXPECT_EQ(spelled(i, "SAME.TXT"), fmt::format("s{}/Same.txt", i));  // the first in byte order
    }
  }
}

TEST_F(FsTest, TheWindowsFolderIsTheSystemRootAheadOfTheVolume) {
  pfs::testing::TempFolder system_root("zxsystem");
  sfs::create_directories(system_root.path() + "/System32");
  std::ofstream(system_root.path() + "/System32/icacls.exe") << "x";
  sfs::create_directories(N("Windows/System32"));
  Put("Windows/System32/icacls.exe", "the volume's");
  sfs::create_directories(vol_.root() + "/D/Windows");
  std::ofstream(vol_.root() + "/D/Windows/a.txt") << "d";

  ::setenv("ZX_SYSTEM_ROOT", system_root.path().c_str(), 1);
  EXPECT_EQ(*Resolve(R"(c:\WINDOWS\system32\ICACLS.exe)"), system_root.path() + "/System32/icacls.exe");
  EXPECT_EQ(*ReadFile(R"(C:\Windows\System32\icacls.exe)"), "x");
  EXPECT_EQ(*ToNative(R"(C:\Windows)"), system_root.path());
  // Only C: holds the system folder.
  EXPECT_EQ(*ReadFile(R"(D:\Windows\a.txt)"), "d");
  // Even with C: unmapped the system programs are found.
  ::unsetenv("ZX_VOLUME_C");
  pfs::UnmapVolume("C:");
  EXPECT_TRUE(ToNative(R"(C:\Windows\System32\icacls.exe)"));
  EXPECT_FALSE(ToNative(R"(C:\Users)"));
  ::unsetenv("ZX_SYSTEM_ROOT");
  EXPECT_FALSE(ToNative(R"(C:\Windows\System32\icacls.exe)"));
  pfs::MapVolume("C:", N(""));
  EXPECT_EQ(*ReadFile(R"(C:\Windows\System32\icacls.exe)"), "the volume's");
}

TEST_F(FsTest, MkdirAllNamesTheFileInTheWay) {
  Put("r/a", "file");
  auto s = MkdirAll(R"(C:\r\a\b\c)");
  ASSERT_FALSE(s);
  EXPECT_EQ(SystemCode(s.error()), kErrorPathNotFound);
  ASSERT_TRUE(AsPathError(s.error()));
  EXPECT_EQ(AsPathError(s.error())->path, R"(C:\r\a)");
  EXPECT_TRUE(MkdirAll(R"(C:\r\x\y\z)"));
  EXPECT_TRUE(MkdirAll(R"(C:\R\X\Y)"));
  EXPECT_TRUE(sfs::is_directory(N("r/x/y/z")));
}

TEST_F(FsTest, HiddenAttributeAndIdentity) {
  Put("r/f", "x");
  EXPECT_FALSE(*IsHidden(R"(C:\r\f)"));
  ASSERT_TRUE(SetHidden(R"(C:\r\f)", true));
  EXPECT_TRUE(*IsHidden(R"(C:\r\F)"));
  ASSERT_TRUE(SetHidden(R"(C:\r\f)", false));
  EXPECT_FALSE(*IsHidden(R"(C:\r\f)"));

  auto before = Stat(R"(C:\r\f)");
  ASSERT_TRUE(Rename(R"(C:\r\f)", R"(C:\r\g)"));
  auto after = Stat(R"(C:\r\g)");
  EXPECT_EQ(FileIdentity(*before), FileIdentity(*after));
  struct stat st {};
  ::stat(N("r/g").c_str(), &st);
  EXPECT_EQ(FileIdentity(*after),
            std::to_string(static_cast<std::uint32_t>(st.st_dev)) + "-" +
                std::to_string(static_cast<std::uint32_t>(st.st_ino >> 32)) + "-" +
                std::to_string(static_cast<std::uint32_t>(st.st_ino)));
}

TEST_F(FsTest, InjectedFaultsFailOnceWithTheirCode) {
  Put("r/f", "x");
  InjectFault("rename", R"(C:\r\F)", kErrorSharingViolation);
  EXPECT_EQ(CodeOf(Rename(R"(C:\r\f)", R"(C:\r\g)")), kErrorSharingViolation);
  EXPECT_TRUE(Rename(R"(C:\r\f)", R"(C:\r\g)"));
}

TEST_F(FsTest, TrashKeepsItemAndOriginalPath) {
  sfs::create_directories(N("r/it em/sub"));
  std::string trash = root_ + "/C/Trash";
  auto name = MoveToTrash(R"(C:\r\it em)", trash);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_FALSE(sfs::exists(N("r/it em")));
  EXPECT_TRUE(sfs::is_directory(trash + "/files/" + *name + "/sub"));
  std::ifstream info(trash + "/info/" + *name + ".trashinfo");
  std::string all((std::istreambuf_iterator<char>(info)), {});
  EXPECT_NE(all.find("Path=" + root_ + "/C/r/it%20em\n"), std::string::npos) << all;
  EXPECT_NE(all.find("DeletionDate="), std::string::npos);

  sfs::create_directories(N("r/it em"));
  auto second = MoveToTrash(R"(C:\r\it em)", trash);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *name);
}

TEST(RunProgram, ArgumentsAreNeverShellSyntax) {
  auto r = RunProgram({"printf", "%s|", "$(echo no)", "a'b", "`x`", "; rm -rf /"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output, "$(echo no)|a'b|`x`|; rm -rf /|");
  auto bad = RunProgram({"/nonexistent/prog"});
  EXPECT_FALSE(bad);
  auto code = RunProgram({"sh", "-c", "exit 3"});
  ASSERT_TRUE(code);
  EXPECT_EQ(code->exit_code, 3);
}

TEST(StartProgram, RunsDetachedWithItsArgumentsAsTheyStand) {
  pfs::testing::TempFolder dir;
  std::string out = dir / "args";
  // The program reports its parent (not this process: it was adopted) and what it was given;
  // the arguments never pass through a shell.
  std::string script = "printf '%s|' \"$PPID\" \"$1\" \"$2\" > \"$3.tmp\"; mv \"$3.tmp\" \"$3\"";
  ASSERT_TRUE(StartProgram({"sh", "-c", script, "sh", "$(echo no)", "a;b", out}));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return sfs::exists(out); }));
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bar = got.find('|');
  EXPECT_NE(got.substr(0, bar), std::to_string(::getpid()));
  EXPECT_EQ(got.substr(bar + 1), "$(echo no)|a;b|");

  auto missing = StartProgram({"no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
  auto notExecutable = StartProgram({"/dev/null"});
  EXPECT_FALSE(notExecutable);
}

}  // namespace
}  // namespace zx::platform::fs
