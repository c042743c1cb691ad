#include "drive/filesync_daemon/osutil/osutil.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "platform/fs/testing.hpp"

namespace zx::osutil {
namespace {

namespace sfs = std::filesystem;
namespace pfs = zx::platform::fs;

class OsutilTest : public ::testing::Test {
 protected:
  std::string N(const std::string& rel) { return vol_.N(rel); }
  void Put(const std::string& rel, const std::string& data) { vol_.Put(rel, data); }

  pfs::testing::TempVolumes vol_;
  const std::string& root_ = vol_.root();
};

TEST(UserRootTest, NamesAndRefusals) {
  struct Case {
    std::string daemonDir, uid, want, err;
  };
  std::string longID(600, 'x');
  std::string longName = "Zembrix-" + std::string(150, 'x') + "-" + HashBytes(longID).substr(0, 8);
  for (const auto& c : std::vector<Case>{
           {R"(C:\ProgramData\Zembrix)", "a<b", R"(C:\ProgramData\Zembrix\Zembrix-a_b)", ""},
           {"D:", "u1", R"(D:\Zembrix-u1)", ""},
           {"D:.", "u1", R"(D:\Zembrix-u1)", ""},
           {"D:.x", "u1", "", "Expecting the daemonDir to match volume name"},
           {R"(\\server\share\x)", "u1", "", "Expect volume name to contain colon"},
           {R"(data\roots)", "u1", "", "Expect volume name to contain colon"},
           {R"(C:\r)", ".hidden", R"(C:\r\Zembrix-_hidden)", ""},
           {R"(C:\r)", longID, R"(C:\r\)" + longName, ""},
           {R"(C:\r)", R"(..\..\evil)", "", "invalid uid"},
           {R"(C:\r)", "a/b", "", "invalid uid"},
           {R"(C:\r)", "", "", "invalid uid"},
           {R"(C:\r)", "..", "", "invalid uid"},
           {R"(C:\r)", "a\nb", "", "invalid uid"},
       }) {
    auto got = UserRoot(c.daemonDir, "Zembrix", c.uid);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.daemonDir << " " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.daemonDir << " gave " << *got;
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << got.error().message();
    }
  }
  auto bad = UserRoot("D:.x", "Zembrix", "u");
  EXPECT_TRUE(bad.error().is(kErrInvalidDaemonDir));
  EXPECT_EQ(bad.error().message(),
            "Invalid daemonDir. Expecting the daemonDir to match volume name for when number of "
            "tokens after splitting with os.separator is 1. daemonDir: D:.x, VolumeName: D:");
}

// Halving a long name never splits a character, and ids that share the kept part still get
// different roots.
TEST(UserRootTest, LongNamesCutAtCharacterBoundaryWithHash) {
  std::string a = "a";
  for (int i = 0; i < 100; ++i) a += "\xE2\x82\xAC";  // 301 bytes
  std::string b = a + "b";
  std::string sa = StripFSRestrictedCharacters(a), sb = StripFSRestrictedCharacters(b);
  EXPECT_EQ(sa.substr(0, 148), a.substr(0, 148));
  ASSERT_EQ(sa.size(), 148u + 9u);
  EXPECT_EQ(sa[148], '-');
  EXPECT_NE(sa, sb);
  EXPECT_EQ(StripFSRestrictedCharacters(" x*y"), "_x_y");
  EXPECT_EQ(RemoveRestrictedCharactersSimple("  a:b?  "), "a_b_");
}

TEST_F(OsutilTest, SyncRootWithOverride) {
  ::setenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", (root_ + "/C/r").c_str(), 1);
  auto p = GetSyncRootPath("u<1");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, root_ + "/C/r/Zembrix-u<1");  // the sync root keeps restricted characters
  EXPECT_FALSE(GetSyncRootPath(R"(..\x)"));

  ::setenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", (root_ + "/missing").c_str(), 1);
  EXPECT_EQ(GetSyncRootPath("u").error().message(), "path does not exist: " + root_ + "/missing");
  Put("r/file", "");
  ::setenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", N("r/file").c_str(), 1);
  EXPECT_EQ(GetSyncRootPath("u").error().message(),
            "failed to verify open permission for path: path is not a directory: " + N("r/file"));
  ::unsetenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR");
  ::setenv("HOME", (root_ + "/C").c_str(), 1);
  EXPECT_EQ(*GetSyncRootPath("u"), root_ + "/C/Zembrix-u");
}

TEST_F(OsutilTest, HomeDirOverride) {
  ::setenv("HOME", "/home/someone", 1);
  ::unsetenv("ZEMBRIX_DRIVE_ROOT_DIR");
  EXPECT_EQ(*GetHomeDir(), "/home/someone");
  ::setenv("ZEMBRIX_DRIVE_ROOT_DIR", R"(C:\nope)", 1);
  EXPECT_EQ(GetHomeDir().error().message().rfind(R"(input drive root dir=C:\nope not found)", 0), 0u);
  ::setenv("ZEMBRIX_DRIVE_ROOT_DIR", R"(C:\r)", 1);
  EXPECT_EQ(*GetHomeDir(), R"(C:\r)");
  pfs::InjectFault("open", R"(C:\r)", pfs::kErrorAccessDenied);
  EXPECT_NE(GetHomeDir().error().message().find("doesn't have rw permission"), std::string::npos);
  ::unsetenv("ZEMBRIX_DRIVE_ROOT_DIR");
}

TEST_F(OsutilTest, LegacyRootRename) {
  EXPECT_EQ(RenameLegacyUserRoot(R"(C:\r)", "Zembrix", "a..b").error().message(), "invalid uid");
  EXPECT_TRUE(RenameLegacyUserRoot(R"(C:\r)", "Zembrix", "u1"));  // nothing to rename
  EXPECT_TRUE(HasLegacyFolderBeenMigrated(R"(C:\r)", "Zembrix", "u1"));

  sfs::create_directories(N("r/Zembrix-u1/docs"));
  EXPECT_FALSE(HasLegacyFolderBeenMigrated(R"(C:\r)", "Zembrix", "u1"));
  ASSERT_TRUE(RenameLegacyUserRoot(R"(C:\r)", "Zembrix", "u1"));
  EXPECT_TRUE(HasLegacyFolderBeenMigrated(R"(C:\r)", "Zembrix", "u1"));
  std::vector<std::string> names;
  for (auto& e : sfs::directory_iterator(N("r"))) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      names[0], std::regex(R"(Zembrix-u1 \(Legacy - \d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\))")))
      << names[0];
  EXPECT_TRUE(sfs::is_directory(N("r/" + names[0] + "/docs")));
}

TEST_F(OsutilTest, ExistenceAndRemovalTakeAbsenceAsSuccess) {
  auto e = Exists(R"(C:\r\no\such)");
  ASSERT_TRUE(e);
  EXPECT_FALSE(*e);
  for (auto p : {R"(C:\r\none)", R"(C:\r\no\none)"}) {
    EXPECT_TRUE(RemoveIfExist(p)) << p;
    EXPECT_TRUE(RemoveAllIfExist(p)) << p;
    EXPECT_TRUE(RemoveAll(p)) << p;
  }
  // A name that a shell would read as syntax removes that folder and nothing else.
  std::string odd = "it's $HOME `x`";
  sfs::create_directories(N("r/" + odd + "/sub"));
  sfs::create_directories(N("r/it"));
  Put("r/" + odd + "/sub/f", "x");
  ASSERT_TRUE(RemoveAll(R"(C:\r\)" + odd));
  EXPECT_FALSE(sfs::exists(N("r/" + odd)));
  EXPECT_TRUE(sfs::exists(N("r/it")));

  ::setenv("XDG_DATA_HOME", (root_ + "/C/share").c_str(), 1);
  sfs::create_directories(N("r/old"));
  ASSERT_TRUE(TrashAllIfExist(R"(C:\r\old)", "t1", "u1"));
  EXPECT_FALSE(sfs::exists(N("r/old")));
  EXPECT_TRUE(sfs::is_directory(N("share/Trash/files/old")));
  EXPECT_TRUE(TrashAllIfExist(R"(C:\r\old)", "t1", "u1"));
}

// The recognisers answer on failures that real calls produce (injected where Linux has no
// such failure).
TEST_F(OsutilTest, RecognisersOnRealFailures) {
  Put("r/f", "x");
  sfs::create_directories(N("r/full/x"));
  auto err = [](auto r) { return r.error(); };
  auto file = pfs::Open(R"(C:\r\f)", pfs::kRead);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Close());
  char buf[4];
  auto folder = pfs::Open(R"(C:\r\full)", pfs::kRead);
  ASSERT_TRUE(folder);
  auto injected = [](std::uint32_t code) {
    pfs::InjectFault("rename", R"(C:\r\f)", code);
    return pfs::Rename(R"(C:\r\f)", R"(C:\r\g)").error();
  };
  using P = std::function<bool(const Error&)>;
  std::map<std::string, P> preds{
      {"FileExists", FileExists},
      {"StatErrNotFound", StatErrNotFound},
      {"OpenFileNotFound", OpenFileNotFound},
      {"DirNotEmpty", DirNotEmpty},
      {"PathErrorENOENT", PathErrorENOENT},
      {"PathErrorENOTDIR", PathErrorENOTDIR},
      {"PathErrorInvalidHandle", PathErrorInvalidHandle},
      {"PathErrorEISDIR", PathErrorEISDIR},
      {"LinkErrorNOTSAMEDRIVE", [](const Error& e) { return LinkErrorNOTSAMEDRIVE(e, "u"); }},
      {"LinkErrorINCORRECTPARAMETER", LinkErrorINCORRECTPARAMETER},
      {"LinkErrorINVALIDNAME", LinkErrorINVALIDNAME},
      {"LinkErrorEACCESS", LinkErrorEACCESS},
      {"LinkErrorInvalidDirName", LinkErrorInvalidDirName},
      {"LinkErrorEACCESSBUSY", LinkErrorEACCESSBUSY},
  };
  struct Case {
    const char* what;
    Error error;
    std::set<std::string> true_for;
  };
  std::vector<Case> cases{
      {"missing file", err(pfs::Stat(R"(C:\r\nope)")),
       {"StatErrNotFound", "PathErrorENOENT", "OpenFileNotFound"}},
      {"missing parent", err(pfs::Stat(R"(C:\r\no\pe)")),
       {"StatErrNotFound", "PathErrorENOTDIR", "OpenFileNotFound"}},
      {"folder opened for writing", err(pfs::Open(R"(C:\r\full)", pfs::kWrite | pfs::kCreate)),
       {"FileExists", "PathErrorEISDIR", "OpenFileNotFound"}},
      {"folder read", err(folder->Read(buf)), {"PathErrorEISDIR", "OpenFileNotFound"}},
      {"closed handle", err(file->Read(buf)), {"PathErrorInvalidHandle", "OpenFileNotFound"}},
      {"non-empty folder", err(pfs::Remove(R"(C:\r\full)")), {"DirNotEmpty", "FileExists"}},
      {"existing folder made", err(pfs::Mkdir(R"(C:\r\full)")), {"FileExists"}},
      {"across volumes", err(pfs::Rename(R"(C:\r\f)", R"(D:\f)")), {"LinkErrorNOTSAMEDRIVE"}},
      {"parameter", injected(pfs::kErrorInvalidParameter), {"LinkErrorINCORRECTPARAMETER"}},
      {"name syntax", err(pfs::Rename(R"(C:\r\f)", R"(C:\r\a|b)")), {"LinkErrorINVALIDNAME"}},
      {"access", injected(pfs::kErrorAccessDenied), {"LinkErrorEACCESS"}},
      {"dir name", injected(pfs::kErrorDirectory), {"LinkErrorInvalidDirName"}},
      {"busy", injected(pfs::kErrorSharingViolation), {"LinkErrorEACCESSBUSY"}},
      {"plain error", Error("not a file error"), {}},
      {"wrapped", err(pfs::Stat(R"(C:\r\nope)")).wrap("context"),
       {"StatErrNotFound", "PathErrorENOENT", "OpenFileNotFound"}},
  };
  for (const auto& c : cases) {
    for (const auto& [name, pred] : preds) {
      EXPECT_EQ(pred(c.error), c.true_for.contains(name))
          << c.what << " / " << name << ": " << c.error.message();
    }
  }
}

TEST_F(OsutilTest, HashesAndIdentities) {
  Put("r/empty", "");
  Put("r/abc", "abc");
  EXPECT_EQ(*FileHash(R"(C:\r\empty)"), kEmptyHash);
  EXPECT_EQ(*FileHash(R"(C:\r\ABC)"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(PathErrorENOENT(FileHash(R"(C:\r\none)").error()));

  sfs::create_directories(N("r/dir"));
  auto d1 = GetFSNodeIdentifierForPath(R"(C:\r\dir)", FSType::DIR);
  auto f1 = GetFSNodeIdentifierForPath(R"(C:\r\abc)", FSType::FILE);
  ASSERT_TRUE(pfs::Rename(R"(C:\r\dir)", R"(C:\r\dir2)"));
  ASSERT_TRUE(pfs::Rename(R"(C:\r\abc)", R"(C:\r\abc2)"));
  EXPECT_EQ(*d1, *GetFSNodeIdentifierForPath(R"(C:\r\dir2)", FSType::DIR));
  EXPECT_EQ(*f1, *GetFSNodeIdentifierForPath(R"(C:\r\abc2)", FSType::FILE));
  EXPECT_NE(*d1, *f1);
  EXPECT_TRUE(std::regex_match(*d1, std::regex(R"(\d+-\d+-\d+)")));
  EXPECT_TRUE(PathErrorENOENT(GetFSNodeIdentifierForPath("", FSType::FILE).error()));
  EXPECT_TRUE(PathErrorInvalidHandle(GetFSNodeIdentifier(nullptr).error()));
}

TEST_F(OsutilTest, HiddenAttribute) {
  sfs::create_directories(N("r/d"));
  EXPECT_FALSE(*IsHidden(R"(C:\r\d)"));
  HideFile(R"(C:\r\d)", "u1");
  EXPECT_TRUE(*IsHidden(R"(C:\r\d)"));
  ASSERT_TRUE(MakeDirectoryUnhidden(R"(C:\r\d)"));
  EXPECT_FALSE(*IsHidden(R"(C:\r\d)"));
  ASSERT_TRUE(MakeDirectoryHidden(R"(C:\r\d)"));
  EXPECT_TRUE(*IsHidden(R"(C:\r\d)"));
  HideFile(R"(C:\r\missing)", "u1");  // only logged
}

TEST_F(OsutilTest, OpenersGetThePathAsOneArgument) {
  std::string script = root_ + "/opener.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" << root_
                        << "/args\"\nexit 0\n";
  ::chmod(script.c_str(), 0755);
  SetOpenerProgram(script);
  std::string odd = "a $(touch pwned) (x)";
  sfs::create_directories(N("r/" + odd));
  ASSERT_TRUE(OpenDriveDirInFS(R"(C:\r\)" + odd));
  std::ifstream in(root_ + "/args");
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, N("r/" + odd));
  EXPECT_FALSE(sfs::exists("pwned"));

  std::ofstream(script) << "#!/bin/sh\necho no app for it\nexit 4\n";
  auto s = OpenFileWithDefaultApp(R"(C:\r\)" + odd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Error opening default app: no app for it\n");
  SetOpenerProgram("xdg-open");
}

TEST_F(OsutilTest, HandleToolIsCheckedBeforeUse) {
  std::string tool = root_ + "/handle.exe";
  std::ofstream(tool) << "approved build";
  SetHandleExePath(tool);
  SetHandleExeDigest(HashBytes("approved build"));  // lower case: compared upper-cased
  auto ok = GetHandleExePathAndVerifyHash();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, tool);
  std::ofstream(tool) << "tampered";
  EXPECT_EQ(GetHandleExePathAndVerifyHash().error().message(), "hash mismatch for handle.exe");

  std::string eula = root_ + "/EulaAccepted";
  SetHandleEulaValueFile(eula);
  EXPECT_FALSE(IsEulaAcceptedForHandleExe());
  std::ofstream(eula) << "2";
  EXPECT_FALSE(*IsEulaAcceptedForHandleExe());
  std::ofstream(eula) << "1";
  EXPECT_TRUE(*IsEulaAcceptedForHandleExe());
}

}  // namespace
}  // namespace zx::osutil
