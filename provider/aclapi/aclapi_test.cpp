#include "provider/aclapi/aclapi.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/security/accounts.hpp"
#include "platform/security/descriptor.hpp"
#include "platform/security/security.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/local_memory.hpp"
#include "platform/win32/testing.hpp"
#include "provider/osutil/open.hpp"
#include "provider/osutil/probes.hpp"

namespace zx::skyfold::aclapi {
namespace {

namespace w = platform::win32;
namespace fs = platform::fs;
using platform::win32::testing::TempWindows;

constexpr const char* kOtherUser = "S-1-5-21-1-2-3-2002";

struct Capture : zx::log::HookI {
  std::mutex mu;
  std::vector<zx::log::Record> records;
  std::vector<zx::log::Level> Levels() const override { return zx::log::AllLevels(); }
  zx::Status Fire(zx::log::Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
    return {};
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
  }
  bool Has(std::string_view message) {
    auto all = Messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
};

// The sync root's test world: a volume, the user's log entry, and paths below C:\r.
class AclApiTest : public ::testing::Test {
 protected:
  AclApiTest() {
    logger.SetLevel(zx::log::Level::Trace);
    logger.SetOutput(nullptr);
    logger.AddHook(capture);
    std::filesystem::create_directories(win.N("r/view"));
    win.volumes().Put("r/f.txt", "data");
  }
  static std::string P(const std::string& rel) {
    std::string p = "C:\\" + rel;
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    return p;
  }
  // The entries of the item's DACL as (type, flags, mask, SID).
  std::vector<platform::security::Ace> Dacl(const std::string& rel) {
    auto d = platform::security::ReadDescriptor(win.N(rel));
    EXPECT_TRUE(d);
    return d ? d->dacl : std::vector<platform::security::Ace>{};
  }
  void SetDacl(const std::string& rel, const std::vector<platform::security::Ace>& aces, bool null = false) {
    sec::PACL acl = null ? nullptr : platform::security::AllocateAcl(aces);
    auto name = TempWindows::W(rel);
    ASSERT_EQ(sec::SetNamedSecurityInfoW(name.data(), sec::SE_FILE_OBJECT, sec::DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, acl, nullptr),
              w::ERROR_SUCCESS);
    w::LocalFree(acl);
  }
  w::DWORD OpenError(const std::string& rel, w::DWORD access, w::DWORD disposition = w::OPEN_EXISTING) {
    auto name = TempWindows::W(rel);
    w::HANDLE h = w::CreateFileW(name.c_str(), access, w::FILE_SHARE_READ | w::FILE_SHARE_WRITE | w::FILE_SHARE_DELETE,
                              nullptr, disposition, w::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == w::INVALID_HANDLE_VALUE) return w::GetLastError();
    w::CloseHandle(h);
    return w::ERROR_SUCCESS;
  }
  static platform::security::SidBytes Sid(const std::string& text) { return *platform::security::SidFromText(text); }
  static platform::security::SidBytes Me() { return Sid(platform::security::CurrentUserSid()); }

  TempWindows win;
  zx::log::Logger logger;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  zx::log::Entry log{logger};
};

// Counts the writes of an item's metadata (its descriptor lives there).
class AttributeWrites {
 public:
  explicit AttributeWrites(const std::string& native) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, native.c_str(), IN_ATTRIB);
  }
  ~AttributeWrites() { ::close(fd_); }
  int Count() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) ++n;
    }
    return n;
  }

 private:
  int fd_;
};

using platform::security::Ace;

TEST_F(AclApiTest, AReadOnlyFileRefusesWritesButOpensForAttributes) {
  ASSERT_EQ(HasReadOnlyACL(P("r/f.txt")), false);
  ASSERT_TRUE(EnableReadOnlyForPath(P("r/f.txt"), log));
  EXPECT_EQ(HasReadOnlyACL(P("r/f.txt")), true);
  ASSERT_FALSE(Dacl("r/f.txt").empty());
  EXPECT_EQ(Dacl("r/f.txt").front(), (Ace{sec::ACCESS_DENIED_ACE_TYPE, 0, readOnlyDenyMask, Me()}));
  EXPECT_EQ(OpenError("r/f.txt", w::GENERIC_WRITE), w::ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenError("r/f.txt", w::FILE_READ_ATTRIBUTES), w::ERROR_SUCCESS);
  EXPECT_EQ(OpenError("r/f.txt", w::GENERIC_READ), w::ERROR_SUCCESS);
  auto attributes = osutil::OpenForAttributes(P("r/f.txt"));
  ASSERT_TRUE(attributes) << attributes.error().message();
  EXPECT_TRUE(w::CloseHandle(*attributes));
  auto writable = osutil::CanAcquireWriteAccess(P("r/f.txt"));
  ASSERT_FALSE(writable);
  EXPECT_TRUE(fs::HasCode(writable.error(), fs::kErrorAccessDenied)) << writable.error().message();
  auto write = fs::WriteFile(P("r/f.txt"), "changed");
  ASSERT_FALSE(write);
  EXPECT_TRUE(fs::HasCode(write.error(), fs::kErrorAccessDenied));
  EXPECT_EQ(win.volumes().Get("r/f.txt"), "data");
}

TEST_F(AclApiTest, DisableRemovesEveryReadOnlyEntryOfTheUserInOneWriteAndNothingElse) {
  const std::vector<Ace> others = {
      {sec::ACCESS_DENIED_ACE_TYPE, 0, readOnlyDenyMask, Sid(kOtherUser)},
      {sec::ACCESS_DENIED_ACE_TYPE, 0, readOnlyDenyMask | 1, Me()},
      {sec::ACCESS_ALLOWED_ACE_TYPE, 0, readOnlyDenyMask, Me()},
      {sec::ACCESS_ALLOWED_ACE_TYPE, 0, sec::FILE_ALL_ACCESS, Me()},
  };
  SetDacl("r/f.txt", others);
  ASSERT_TRUE(EnableReadOnlyForPath(P("r/f.txt"), log));
  ASSERT_TRUE(EnableReadOnlyForPath(P("r/f.txt"), log));
  ASSERT_EQ(Dacl("r/f.txt").size(), others.size() + 2);

  AttributeWrites writes(win.N("r/f.txt"));
  ASSERT_TRUE(DisableReadOnlyACL(P("r/f.txt"), log));
  EXPECT_EQ(writes.Count(), 1);
  // Canonical order has moved the other denies ahead of the allows; each is still there.
  auto left = Dacl("r/f.txt");
  EXPECT_EQ(left.size(), others.size());
  for (const auto& a : others) EXPECT_EQ(std::count(left.begin(), left.end(), a), 1);
  EXPECT_EQ(HasReadOnlyACL(P("r/f.txt")), false);

  ASSERT_TRUE(DisableReadOnlyACL(P("r/f.txt"), log));
  EXPECT_EQ(writes.Count(), 0);
  EXPECT_TRUE(capture->Has("[ACLAPI] no read-only ACE found, skipping SetNamedSecurityInfo"));
}

TEST_F(AclApiTest, APreventAddFolderRefusesNewItemsUntilLifted) {
  auto acl = CreatePreventAddDACEs(P("r/view"));
  ASSERT_TRUE(acl);
  auto applied = PreventAddACL(P("r/view"), *acl);
  EXPECT_TRUE(FreeACL(*acl));
  ASSERT_TRUE(applied);
  EXPECT_EQ(OpenError("r/view/new.txt", w::GENERIC_WRITE, w::CREATE_NEW), w::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::HasCode(fs::Mkdir(P("r/view/sub")).error(), fs::kErrorAccessDenied));

  AttributeWrites writes(win.N("r/view"));
  ASSERT_TRUE(EnableAddACL(P("r/view"), log));
  EXPECT_EQ(writes.Count(), 1);
  EXPECT_TRUE(capture->Has("[ACLAPI] SetNamedSecurityInfo done"));
  EXPECT_EQ(OpenError("r/view/new.txt", w::GENERIC_WRITE, w::CREATE_NEW), w::ERROR_SUCCESS);
  EXPECT_TRUE(fs::Mkdir(P("r/view/sub")));
  ASSERT_TRUE(EnableAddACL(P("r/view"), log));
  EXPECT_TRUE(capture->Has("[ACLAPI] no prevent-add ACE found, skipping SetNamedSecurityInfo"));
}

TEST_F(AclApiTest, TheReadOnlyEntryIsLiftedForTheOperationAndAlwaysComesBack) {
  int runs = 0;
  {
    AttributeWrites writes(win.N("r/f.txt"));
    ASSERT_TRUE(WithTempDisableReadOnlyACL(P("r/f.txt"), [&]() -> zx::Status { ++runs; return {}; }, log));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(writes.Count(), 0);
  }

  ASSERT_TRUE(EnableReadOnlyForPath(P("r/f.txt"), log));
  ASSERT_TRUE(WithTempDisableReadOnlyACL(P("r/f.txt"), [&] { return fs::WriteFile(P("r/f.txt"), "provider's"); }, log));
  EXPECT_EQ(win.volumes().Get("r/f.txt"), "provider's");
  EXPECT_EQ(HasReadOnlyACL(P("r/f.txt")), true);

  auto failed = WithTempDisableReadOnlyACL(P("r/f.txt"), [] { return zx::Status(zx::fail("dehydration failed")); }, log);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "dehydration failed");
  EXPECT_EQ(HasReadOnlyACL(P("r/f.txt")), true);
  EXPECT_EQ(OpenError("r/f.txt", w::GENERIC_WRITE), w::ERROR_ACCESS_DENIED);
}

TEST_F(AclApiTest, ANullDaclWarnsAndGetsTheNewEntryAlone) {
  SetDacl("r/f.txt", {}, true);
  SetDacl("r/view", {}, true);
  EXPECT_EQ(HasReadOnlyACL(P("r/f.txt")), false);
  EXPECT_TRUE(DisableReadOnlyACL(P("r/f.txt"), log));
  EXPECT_TRUE(capture->Has("[ACLAPI] DACL is nil, no read-only ACEs to delete"));
  EXPECT_TRUE(EnableAddACL(P("r/view"), log));
  EXPECT_TRUE(capture->Has("DACL is nil, no ACEs to delete"));

  for (auto [made, mask] : {std::pair{CreateReadOnlyDACEs(P("r/f.txt")), readOnlyDenyMask},
                            std::pair{CreatePreventAddDACEs(P("r/view")), preventAddDenyMask}}) {
    ASSERT_TRUE(made);
    auto aces = platform::security::ParseAcl(*made);
    ASSERT_TRUE(aces);
    EXPECT_EQ(*aces, (std::vector<Ace>{{sec::ACCESS_DENIED_ACE_TYPE, 0, mask, Me()}}));
    EXPECT_TRUE(FreeACL(*made));
  }
  EXPECT_TRUE(FreeACL(nullptr));
}

TEST_F(AclApiTest, FailuresNameTheirStep) {
  auto missing = HasReadOnlyACL(P("r/none.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to get security descriptor info for: C:\\r\\none.txt", 0), 0u);
  auto enabled = EnableReadOnlyForPath(P("r/none.txt"), log);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message().rfind("failed to create read-only DACEs: failed to get security", 0), 0u);
  auto bad = EnableReadOnlyACL(std::string("C:\\r\\\xff.txt"), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to convert file path to UTF16 pointer", 0), 0u);
  auto* empty = platform::security::AllocateAcl({});
  auto ace = getACE(empty, 0);
  EXPECT_TRUE(FreeACL(empty));
  ASSERT_FALSE(ace);
  EXPECT_EQ(ace.error().message().rfind("failed to get ACE at index 0", 0), 0u);
}

TEST(AclApiNames, MasksModesAndFlagsReadAsTheirNames) {
  EXPECT_EQ(AccessPermissionsToString(0x1F01FF),
            "FILE_READ_DATA | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY  | FILE_READ_EA | FILE_WRITE_EA | FILE_EXECUTE | "
            "FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER | "
            "SYNCHRONIZE");
  EXPECT_EQ(AccessPermissionsToString(0x40), "0x00000040");
  EXPECT_EQ(AccessPermissionsToString(0x120089), "FILE_GENERIC_READ");
  EXPECT_EQ(AccessPermissionsToString(0x1200A9), "FILE_GENERIC_READ | FILE_TRAVERSE");
  EXPECT_EQ(AccessPermissionsToString(0x80000000), "GENERIC_READ");
  EXPECT_EQ(AccessPermissionsToString(0xD0016), "FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY  | FILE_WRITE_EA | DELETE | "
                                                "WRITE_DAC | WRITE_OWNER");
  EXPECT_EQ(AccessInheritanceToString(0x13), "OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE");
  EXPECT_EQ(AccessInheritanceToString(0x20), "0x00000020");
  EXPECT_EQ(AccessInheritanceToString(3), "SUB_CONTAINERS_AND_OBJECTS_INHERIT (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)");
  EXPECT_EQ(AccessInheritanceToString(0), "NO_INHERITANCE");
  EXPECT_EQ(AccessModeToString(3), "DENY_ACCESS");
  EXPECT_EQ(AccessModeToString(6), "SET_AUDIT_FAILURE");
  EXPECT_EQ(AccessModeToString(7), "UNKNOWN_ACCESS_MODE");
}

TEST_F(AclApiTest, TheDumpLogsItsRecordsInOrder) {
  ::setenv("ZX_USER_NAME", "alice", 1);
  ::setenv("ZX_USER_DOMAIN", "DESK", 1);
  SetDacl("r/f.txt", {{sec::ACCESS_DENIED_ACE_TYPE, 0x20, 0x40, Me()},
                      {sec::SYSTEM_AUDIT_ACE_TYPE, 0, 1, Me()},
                      {sec::ACCESS_ALLOWED_ACE_TYPE, 0x13, 0x1F01FF, Me()}});
  ASSERT_TRUE(QueryAndPrintSecurityDescriptorInfo(P("r/f.txt"), log));
  ::unsetenv("ZX_USER_NAME");
  ::unsetenv("ZX_USER_DOMAIN");

  std::vector<std::string> want = {"=== Security Descriptor Info ===",
                                   "=== Owner Information ===",
                                   "Owner SID",
                                   "Owner Name",
                                   "Owner is set explicitly by user",
                                   "=== Group Information ===",
                                   "Group SID",
                                   "Group Name",
                                   "Group is set explicitly by user",
                                   "=== DACL (Discretionary Access Control List) Information ===",
                                   "DACL is set explicitly by user",
                                   "Total ACE (Access Control Entry) count",
                                   "Skipping untracked ACE type"};
  for (int i = 0; i < 2; ++i) {
    want.insert(want.end(), {"=== Entry ===", "grfAccessPermissions", "grfAccessMode", "grfInheritance"});
  }
  EXPECT_EQ(capture->Messages(), want);
  const auto& r = capture->records;
  EXPECT_EQ(*r[0].TextField("path"), P("r/f.txt"));
  EXPECT_EQ(*r[2].TextField("owner_sid"), platform::security::CurrentUserSid());
  EXPECT_EQ(*r[3].TextField("owner_name"), "DESK\\alice");
  EXPECT_EQ(*r[7].TextField("group_name"), "None");
  EXPECT_EQ(std::get<std::uint64_t>(r[11].fields.at("ace_count")), 3u);
  EXPECT_EQ(*r[14].TextField("grfAccessPermissions"), "0x00000040");
  EXPECT_EQ(*r[15].TextField("grfAccessMode"), "DENY_ACCESS");
  EXPECT_EQ(*r[16].TextField("grfInheritance"), "0x00000020");
  EXPECT_EQ(std::get<std::uint64_t>(r[17].fields.at("entry_index")), 1u);
  EXPECT_EQ(*r[18].TextField("grfAccessPermissions"), AccessPermissionsToString(0x1F01FF));
  EXPECT_EQ(*r[19].TextField("grfAccessMode"), "GRANT_ACCESS");
  EXPECT_EQ(*r[20].TextField("grfInheritance"), "OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE");
}

TEST_F(AclApiTest, TheDumpOfANullDaclEndsAfterItsNotice) {
  SetDacl("r/f.txt", {}, true);
  ASSERT_TRUE(QueryAndPrintSecurityDescriptorInfo(P("r/f.txt"), log));
  ASSERT_FALSE(capture->Messages().empty());
  EXPECT_EQ(capture->Messages().back(), "Null DACL: Everyone has full access");
}

TEST_F(AclApiTest, TheDumpRefusesAnOwnerThatIsAGroupOrAlias) {
  std::string user = platform::security::CurrentUserSid();
  // The user's primary group, the administrators' alias, and an account nobody knows.
  for (const auto& owner : {user.substr(0, user.rfind('-')) + "-513", std::string("S-1-5-32-544"),
                            std::string(kOtherUser)}) {
    auto sid = Sid(owner);
    auto name = TempWindows::W("r/f.txt");
    ASSERT_EQ(sec::SetNamedSecurityInfoW(name.data(), sec::SE_FILE_OBJECT, sec::OWNER_SECURITY_INFORMATION,
                                         sid.data(), nullptr, nullptr, nullptr),
              w::ERROR_SUCCESS);
    auto dumped = QueryAndPrintSecurityDescriptorInfo(P("r/f.txt"), log);
    ASSERT_FALSE(dumped) << owner;
    EXPECT_EQ(dumped.error().message(), "failed to lookup owner SID");
    EXPECT_TRUE(capture->Messages().empty());
  }
}

// A tree whose folders let the user read and add but not delete children, with read-only files.
void LockTree(const TempWindows& win, const zx::log::Entry& log) {
  std::filesystem::create_directories(win.N("r/t/sub"));
  win.volumes().Put("r/t/a.txt", "a");
  win.volumes().Put("r/t/sub/b.txt", "b");
  for (const char* folder : {"r/t", "r/t/sub"}) {
    auto* acl = platform::security::AllocateAcl(
        {{sec::ACCESS_ALLOWED_ACE_TYPE, 0, sec::FILE_GENERIC_READ | sec::FILE_GENERIC_WRITE,
          *platform::security::SidFromText(platform::security::CurrentUserSid())}});
    auto name = TempWindows::W(folder);
    ASSERT_EQ(sec::SetNamedSecurityInfoW(name.data(), sec::SE_FILE_OBJECT, sec::DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, acl, nullptr),
              w::ERROR_SUCCESS);
    w::LocalFree(acl);
  }
  for (const char* file : {"C:\\r\\t\\a.txt", "C:\\r\\t\\sub\\b.txt"}) ASSERT_TRUE(EnableReadOnlyForPath(file, log));
}

TEST_F(AclApiTest, AfterFullControlTheUserDeletesAReadOnlyTree) {
  ::setenv("ZX_SYSTEM_ROOT", ZX_BUILD_SYSTEM_ROOT, 1);
  for (const char* username : {"", "Everyone"}) {
    if (*username == '\0') {
      ::unsetenv("USERNAME");
    } else {
      ::setenv("USERNAME", username, 1);
    }
    LockTree(win, log);
    ASSERT_FALSE(fs::RemoveTree(P("r/t")));
    auto granted = GrantFullControl(P("r/t"), log);
    ASSERT_TRUE(granted) << granted.error().message();
    // Nothing went to Everyone.
    for (const auto& a : Dacl("r/t")) EXPECT_NE(a.sid, Sid("S-1-1-0"));
    EXPECT_TRUE(fs::RemoveTree(P("r/t")));
    EXPECT_FALSE(std::filesystem::exists(win.N("r/t")));
  }
  ::unsetenv("USERNAME");
  ::unsetenv("ZX_SYSTEM_ROOT");
}

TEST_F(AclApiTest, IcaclsIsStartedByItsPlaceWithTheSidTrustee) {
  fs::testing::TempFolder root("zxsysroot");
  std::filesystem::create_directories(root / "System32");
  const std::string args = root / "args.txt";
  {
    std::ofstream script(root / "System32/icacls.exe");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args << "'\n";
  }
  std::filesystem::permissions(root / "System32/icacls.exe", std::filesystem::perms::owner_all);
  // An icacls on the search path is never the one started.
  std::filesystem::create_directories(root / "bin");
  std::filesystem::copy_file(root / "System32/icacls.exe", root / "bin/icacls");
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (root / "bin:" + path).c_str(), 1);
  ::setenv("ZX_SYSTEM_ROOT", root.path().c_str(), 1);
  ::setenv("USERNAME", "Everyone", 1);

  ASSERT_TRUE(GrantFullControl(P("r/view"), log));
  std::ifstream in(args);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{P("r/view"), "/grant",
                                           "*" + platform::security::CurrentUserSid() + ":(OI)(CI)F", "/T", "/C"}));
  ASSERT_TRUE(capture->Has("Granting full control to user"));
  EXPECT_EQ(*capture->records.back().TextField("user_sid"), platform::security::CurrentUserSid());

  // A tool that fails hands its output back.
  {
    std::ofstream script(root / "System32/icacls.exe");
    script << "#!/bin/sh\necho 'Access is denied.'\nexit 5\n";
  }
  auto failed = GrantFullControl(P("r/view"), log);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "icacls command failed: Access is denied.\n");
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("ZX_SYSTEM_ROOT");
  ::unsetenv("USERNAME");
}

TEST(AclApiBinding, AProcedureMissingFromAdvapi32EndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        w::testing::HideExport(u"advapi32.dll", "DeleteAce");
        (void)DeleteACE(nullptr, 0);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zx::skyfold::aclapi
