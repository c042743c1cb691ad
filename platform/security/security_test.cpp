#include "platform/security/security.hpp"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>

#include "platform/cfapi/driver.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/process.hpp"
#include "platform/security/accounts.hpp"
#include "platform/security/descriptor.hpp"
#include "platform/security/sid.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/library.hpp"
#include "platform/win32/local_memory.hpp"
#include "platform/win32/testing.hpp"

namespace zx::platform::security {
namespace {

namespace w = win32;
using w::testing::TempWindows;

// Differs from the current user's SID and has no account, so it serves both as an unrelated
// trustee in lists and as a SID whose lookup must fail.
constexpr const char* kOtherUser = "S-1-5-21-1-2-3-2002";
// Shares no bit with FILE_GENERIC_READ (0x120089), so reading survives this deny, but shares 0x16
// with FILE_GENERIC_WRITE (0x120116), so writing does not. It also holds DELETE, WRITE_DAC and
// WRITE_OWNER.
constexpr ACCESS_MASK kReadOnlyDeny = 0xD0016;

// The request only points at the SID's bytes, so `sid` has to outlive every use of the result. A
// temporary SID is good only until the end of the full expression that makes the request.
EXPLICIT_ACCESS_W Request(ACCESS_MASK mask, ACCESS_MODE mode, const SidBytes& sid, DWORD inheritance = 0) {
  EXPLICIT_ACCESS_W e{};
  e.grfAccessPermissions = mask;
  e.grfAccessMode = mode;
  e.grfInheritance = inheritance;
  e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e.Trustee.TrusteeType = TRUSTEE_IS_USER;
  e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<char*>(sid.data()));
  return e;
}

// A reference to a static, so requests that point into these bytes stay valid for the whole run.
const SidBytes& Me() {
  static const SidBytes me = *SidFromText(CurrentUserSid());
  return me;
}

// Adds entries to the item's DACL as the provider does: read, add, write back.
void AddEntries(const std::u16string& path, std::vector<EXPLICIT_ACCESS_W> entries) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            w::ERROR_SUCCESS);
  // SetEntriesInAclW allocates a new list and leaves `dacl` as it was; `dacl` lies inside `sd`,
  // which therefore stays allocated until the merge and the write are done.
  PACL updated = nullptr;
  ASSERT_EQ(SetEntriesInAclW(static_cast<DWORD>(entries.size()), entries.data(), dacl, &updated), w::ERROR_SUCCESS);
  // The setter takes a non-const name, hence the writable copy.
  std::u16string name = path;
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, updated,
                                  nullptr),
            w::ERROR_SUCCESS);
  w::LocalFree(updated);
  w::LocalFree(sd);
}

// One access entry in a form that can be compared and that no longer depends on the list it came
// from.
struct Entry {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::string sid;
  bool operator==(const Entry&) const = default;
  // Lets gtest print a mismatch legibly: type and flags go through int because a BYTE would be
  // written as a character.
  friend void PrintTo(const Entry& e, std::ostream* os) {
    *os << int{e.type} << "/" << int{e.flags} << "/0x" << std::hex << e.mask << std::dec << "/" << e.sid;
  }
};

// Copies the entries out in list order, with each SID as text. A null list gives an empty result,
// the same as a list without entries, so callers that care about the difference must check the
// pointer.
std::vector<Entry> EntriesOf(PACL acl) {
  std::vector<Entry> out;
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    PVOID p = nullptr;
    EXPECT_TRUE(GetAce(acl, i, &p));
    // Allow and deny entries share one layout, so this cast serves for both; the type in the
    // header tells them apart.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
    out.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask, SidText(&ace->SidStart)});
  }
  return out;
}

std::vector<Entry> DaclOf(const std::u16string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            w::ERROR_SUCCESS);
  // Must come before the free: the list is part of `sd`.
  auto out = EntriesOf(dacl);
  w::LocalFree(sd);
  return out;
}

// Tries an open and gives back its error code, ERROR_SUCCESS if it worked. All sharing is allowed
// so that a refusal comes from the access list and not from sharing, and backup semantics let the
// same helper open folders.
DWORD OpenError(const std::u16string& path, DWORD access, DWORD disposition = w::OPEN_EXISTING) {
  HANDLE h = w::CreateFileW(path.c_str(), access, w::FILE_SHARE_READ | w::FILE_SHARE_WRITE | w::FILE_SHARE_DELETE,
                            nullptr, disposition, w::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // The error is read at once, before another call can replace it.
  if (h == w::INVALID_HANDLE_VALUE) return w::GetLastError();
  w::CloseHandle(h);
  return w::ERROR_SUCCESS;
}

TEST(SecurityStandIn, SidsConvertBothWaysAndAccountsLookUpByKind) {
  TempWindows win;
  ::setenv("ZX_USER_NAME", "alice", 1);
  ::setenv("ZX_USER_DOMAIN", "DESK", 1);
  auto sid = SidFromText("S-1-5-21-10-20-30-1001");
  ASSERT_TRUE(sid);
  EXPECT_EQ(SidText(sid->data()), "S-1-5-21-10-20-30-1001");
  // The first text fails because "x" is not a number, the second because its revision is 2 and not
  // SID_REVISION.
  EXPECT_FALSE(SidFromText("S-1-5-x"));
  EXPECT_FALSE(SidFromText("S-2-5"));

  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(sid->data(), &text));
  EXPECT_EQ(*w::FromWide(text), "S-1-5-21-10-20-30-1001");
  w::LocalFree(text);

  struct Case {
    std::string sid, domain, name;
    SID_NAME_USE use;
  };
  std::string me = CurrentUserSid();
  // The group's SID is the user's with the last sub-authority replaced by 513, so both belong to
  // the same domain. The four cases cover four different kinds of account.
  for (const auto& c : {Case{me, "DESK", "alice", SidTypeUser},
                        Case{me.substr(0, me.rfind('-')) + "-513", "DESK", "None", SidTypeGroup},
                        Case{"S-1-5-32-544", "BUILTIN", "Administrators", SidTypeAlias},
                        Case{"S-1-1-0", "", "Everyone", SidTypeWellKnownGroup}}) {
    auto bytes = *SidFromText(c.sid);
    DWORD n = 0, d = 0;
    SID_NAME_USE use{};
    // The first call asks for the sizes, as callers do.
    ASSERT_FALSE(LookupAccountSidW(nullptr, bytes.data(), nullptr, &n, nullptr, &d, &use));
    ASSERT_EQ(w::GetLastError(), w::ERROR_INSUFFICIENT_BUFFER);
    // The sizes from the first call count the terminating null, so comparing through c_str() below
    // drops the padding.
    std::u16string name(n, u'\0'), domain(d, u'\0');
    ASSERT_TRUE(LookupAccountSidW(nullptr, bytes.data(), name.data(), &n, domain.data(), &d, &use)) << c.sid;
    EXPECT_EQ(*w::FromWide(name.c_str()), c.name);
    EXPECT_EQ(*w::FromWide(domain.c_str()), c.domain);
    EXPECT_EQ(use, c.use);
  }
  // With no account behind the SID, even the sizing call must report ERROR_NONE_MAPPED and not
  // ERROR_INSUFFICIENT_BUFFER, or a caller would go on to allocate buffers for names that do not
  // exist.
  auto stranger = *SidFromText(kOtherUser);
  DWORD n = 0, d = 0;
  SID_NAME_USE use{};
  EXPECT_FALSE(LookupAccountSidW(nullptr, stranger.data(), nullptr, &n, nullptr, &d, &use));
  EXPECT_EQ(w::GetLastError(), ERROR_NONE_MAPPED);

  HANDLE token = GetCurrentProcessToken();
  DWORD needed = 0;
  // A call without a buffer fails but reports the length, which covers the TOKEN_USER and the SID
  // it points to.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  std::string buf(needed, '\0');
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), needed, &needed));
  EXPECT_EQ(SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid), me);
  ::unsetenv("ZX_USER_NAME");
  ::unsetenv("ZX_USER_DOMAIN");
}

TEST(SecurityStandIn, NewEntriesGoInCanonicalOrderAndEntriesDeleteInPlace) {
  const auto other = *SidFromText(kOtherUser);
  std::vector<EXPLICIT_ACCESS_W> first = {Request(w::GENERIC_READ, GRANT_ACCESS, other)};
  PACL one = nullptr;
  // A null old list starts from nothing, so `one` holds just the granted entry.
  ASSERT_EQ(SetEntriesInAclW(1, first.data(), nullptr, &one), w::ERROR_SUCCESS);
  std::vector<EXPLICIT_ACCESS_W> second = {Request(6, DENY_ACCESS, Me())};
  PACL two = nullptr;
  // The deny entry is added last yet must come out first, since a check walks the list in order
  // and an earlier allow entry could settle it. GENERIC_READ stays in the entry as requested, not
  // mapped to file rights.
  ASSERT_EQ(SetEntriesInAclW(1, second.data(), one, &two), w::ERROR_SUCCESS);
  EXPECT_EQ(EntriesOf(two), (std::vector<Entry>{{ACCESS_DENIED_ACE_TYPE, 0, 6, CurrentUserSid()},
                                               {ACCESS_ALLOWED_ACE_TYPE, 0, w::GENERIC_READ, kOtherUser}}));
  // Removing entry 0 moves the other one down to index 0 and lowers the count to 1, so index 1 is
  // out of range for both calls below.
  ASSERT_TRUE(DeleteAce(two, 0));
  EXPECT_EQ(EntriesOf(two), (std::vector<Entry>{{ACCESS_ALLOWED_ACE_TYPE, 0, w::GENERIC_READ, kOtherUser}}));
  PVOID ace = nullptr;
  EXPECT_FALSE(GetAce(two, 1, &ace));
  EXPECT_FALSE(DeleteAce(two, 1));
  w::LocalFree(one);
  w::LocalFree(two);
}

TEST(SecurityStandIn, DescriptorsKeepOwnerGroupAndNullDaclWithTheItem) {
  TempWindows win;
  win.volumes().Put("r/a.txt", "x");
  auto path = TempWindows::W("r/a.txt");

  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // 7 is owner, group and DACL information together (1 | 2 | 4).
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, 7, &owner, &group, &dacl, nullptr, &sd),
            w::ERROR_SUCCESS);
  EXPECT_EQ(SidText(owner), CurrentUserSid());
  ASSERT_NE(dacl, nullptr);
  ASSERT_FALSE(EntriesOf(dacl).empty());
  // Nothing was stored on this file, so the list is the default one, whose entries carry the
  // inherited flag.
  EXPECT_EQ(EntriesOf(dacl).front(), (Entry{ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, FILE_ALL_ACCESS, CurrentUserSid()}));
  w::LocalFree(sd);

  auto admins = *SidFromText("S-1-5-32-544");
  std::u16string name = path;
  // Asking for the DACL with a null pointer stores a null DACL, which is not the same as leaving
  // the DACL out of the request.
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  admins.data(), nullptr, nullptr, nullptr),
            w::ERROR_SUCCESS);
  // Moved, the item keeps what it carries.
  ASSERT_TRUE(fs::Rename("C:\\r\\a.txt", "C:\\r\\b.txt"));
  auto moved = TempWindows::W("r/b.txt");
  ASSERT_EQ(GetNamedSecurityInfoW(moved.c_str(), SE_FILE_OBJECT, 7, &owner, &group, &dacl, &dacl, &sd),
            w::ERROR_SUCCESS);
  EXPECT_EQ(SidText(owner), "S-1-5-32-544");
  // Each variable starts at the opposite of what is expected, so an output that the call leaves
  // untouched fails the checks.
  BOOL present = w::FALSE, defaulted = w::TRUE;
  PACL read = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &read, &defaulted));
  EXPECT_TRUE(present);
  // Present but null: this is how a descriptor states that it has a DACL that restricts nobody.
  EXPECT_EQ(read, nullptr);
  EXPECT_FALSE(defaulted);
  w::LocalFree(sd);

  EXPECT_EQ(GetNamedSecurityInfoW(TempWindows::W("r/none.txt").c_str(), SE_FILE_OBJECT, 4, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            w::ERROR_FILE_NOT_FOUND);
}

TEST(SecurityStandIn, AStoredDescriptorWhosePartsLieOutsideItIsRefused) {
  TempWindows win;
  win.volumes().Put("r/a.txt", "x");
  const std::string native = win.N("r/a.txt");
  // A header (20 bytes) and what its offsets name, each case short of what it states.
  const auto header = [](SECURITY_DESCRIPTOR_CONTROL control, DWORD owner, DWORD dacl) {
    // The offsets are written unchecked, which is what lets the cases lie about them. The cast is
    // needed because `|` yields an int, which braces would refuse to narrow.
    SECURITY_DESCRIPTOR_RELATIVE h{SECURITY_DESCRIPTOR_REVISION, 0, static_cast<SECURITY_DESCRIPTOR_CONTROL>(control | SE_SELF_RELATIVE),
                                   owner, 0, 0, dacl};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
  };
  // The length is given explicitly because the bytes contain nulls. The last four are the
  // sub-authority 0x12, 18 in little-endian order.
  const std::string sid("\x01\x01\0\0\0\0\0\x05\x12\0\0\0", 12);  // S-1-5-18
  // An owner at 24 in 32 bytes leaves 8 for a SID of 12. The oversized list starts right after the
  // header and states 0x7FFF bytes where 8 remain. The last case keeps only 12 of the header's 20
  // bytes.
  struct Case {
    std::string what, bytes;
  } cases[] = {
      {"owner far past the end", header(0, 0x7FFFFFF0, 0) + sid},
      {"owner cut short", header(0, 24, 0) + sid},
      {"dacl past the end", header(SE_DACL_PRESENT, 0, 4096)},
      {"dacl larger than what is left", header(SE_DACL_PRESENT, 0, 20) + std::string("\x02\0\xff\x7f\0\0\0\0", 8)},
      {"no whole header", header(0, 0, 0).substr(0, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Writes the attribute straight onto the backing file, since the security calls would not
    // produce such bytes.
    ASSERT_EQ(::setxattr(native.c_str(), "user.zx.security", c.bytes.data(), c.bytes.size(), 0), 0);
    auto read = ReadOwnDescriptor(native);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), fs::SystemError(ERROR_INVALID_SECURITY_DESCR).message());
  }
  // The well-formed counterpart: the owner at offset 20 and 12 bytes long ends exactly at 32, so a
  // bounds check that is off by one would refuse it.
  ASSERT_EQ(::setxattr(native.c_str(), "user.zx.security", (header(0, 20, 0) + sid).data(), 32, 0), 0);
  auto whole = ReadOwnDescriptor(native);
  // Both the result and the descriptor inside it must be there before the owner is read.
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->owner, sid);
}

TEST(SecurityStandIn, DenyEntriesOfTheUserRefuseWhatTheyCover) {
  TempWindows win;
  win.volumes().Put("r/f.txt", "data");
  std::filesystem::create_directories(win.N("r/view"));
  win.volumes().Put("r/view/in.txt", "x");
  auto file = TempWindows::W("r/f.txt");
  auto folder = TempWindows::W("r/view");
  // The temporary SID of the second request lives until AddEntries returns, which is long enough
  // for the pointer to it.
  AddEntries(file, {Request(kReadOnlyDeny, DENY_ACCESS, Me()), Request(w::GENERIC_ALL, DENY_ACCESS, *SidFromText(kOtherUser))});
  AddEntries(folder, {Request(FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, DENY_ACCESS, Me())});
  auto entries = DaclOf(file);
  // The two new deny entries stand ahead of the three that the file had before.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (Entry{ACCESS_DENIED_ACE_TYPE, 0, kReadOnlyDeny, CurrentUserSid()}));
  EXPECT_EQ(entries[1], (Entry{ACCESS_DENIED_ACE_TYPE, 0, w::GENERIC_ALL, kOtherUser}));

  EXPECT_EQ(OpenError(file, w::GENERIC_WRITE), w::ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenError(file, w::FILE_APPEND_DATA), w::ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenError(file, w::GENERIC_READ), w::ERROR_SUCCESS);
  // Neither attribute right is in kReadOnlyDeny, so changing attributes stays possible on a file
  // that cannot be written.
  EXPECT_EQ(OpenError(file, w::FILE_READ_ATTRIBUTES | w::FILE_WRITE_ATTRIBUTES), w::ERROR_SUCCESS);
  auto refused = fs::Open("C:\\r\\f.txt", fs::kWrite);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::HasCode(refused.error(), fs::kErrorAccessDenied));
  EXPECT_TRUE(fs::ReadFile("C:\\r\\f.txt"));
  // DELETE is denied on the file, but its folder lets children go.
  EXPECT_TRUE(fs::Rename("C:\\r\\f.txt", "C:\\r\\g.txt"));

  // Creating a file needs FILE_ADD_FILE on the folder, which is denied there, whichever layer
  // asks.
  EXPECT_EQ(OpenError(TempWindows::W("r/view/new.txt"), w::GENERIC_WRITE, w::CREATE_NEW), w::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::HasCode(fs::Mkdir("C:\\r\\view\\sub").error(), fs::kErrorAccessDenied));
  EXPECT_TRUE(fs::HasCode(fs::WriteFile("C:\\r\\view\\new.txt", "x").error(), fs::kErrorAccessDenied));
  // The source folder lets g.txt go; it is the target folder that refuses to take it.
  EXPECT_TRUE(fs::HasCode(fs::Rename("C:\\r\\g.txt", "C:\\r\\view\\g.txt").error(), fs::kErrorAccessDenied));
  // Overwriting an existing file adds nothing to the folder, and the folder's deny entry was made
  // without inheritance, so it does not reach the file.
  EXPECT_TRUE(fs::WriteFile("C:\\r\\view\\in.txt", "changed"));
  // A refused creation must leave no empty file behind.
  EXPECT_FALSE(std::filesystem::exists(win.N("r/view/new.txt")));
}

// An open that only reads finds the item by its own name first and reads the list through what
// it opened; spelled in another letter case, the name is looked for: the list holds either way.
TEST(SecurityStandIn, AnEntryDenyingReadsRefusesAReadOpenHoweverTheNameIsSpelled) {
  TempWindows win;
  win.volumes().Put("r/secret.txt", "data");
  std::filesystem::create_directories(win.N("r/closed"));
  auto file = TempWindows::W("r/secret.txt");
  // Denies a single right, so the attribute opens below show that the mask is compared bit by bit
  // and that the entry does not close the item altogether.
  AddEntries(file, {Request(w::FILE_READ_DATA, DENY_ACCESS, Me())});
  AddEntries(TempWindows::W("r/closed"), {Request(w::FILE_READ_DATA, DENY_ACCESS, Me())});
  for (const auto& name : {file, TempWindows::W("r/SECRET.TXT")}) {
    EXPECT_EQ(OpenError(name, w::GENERIC_READ), w::ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenError(name, w::FILE_READ_ATTRIBUTES | w::FILE_WRITE_ATTRIBUTES), w::ERROR_SUCCESS);
  }
  EXPECT_EQ(OpenError(TempWindows::W("r/closed"), w::GENERIC_READ), w::ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenError(TempWindows::W("r/closed"), w::FILE_READ_ATTRIBUTES), w::ERROR_SUCCESS);
  // A missing item has to stay distinguishable from a refused one.
  EXPECT_EQ(OpenError(TempWindows::W("r/missing.txt"), w::GENERIC_READ), w::ERROR_FILE_NOT_FOUND);
}

TEST(SecurityStandIn, DeleteNeedsDeleteOnTheItemOrDeleteChildOnItsFolder) {
  TempWindows win;
  std::filesystem::create_directories(win.N("r/d"));
  win.volumes().Put("r/d/f.txt", "x");
  auto folder = TempWindows::W("r/d");
  auto file = TempWindows::W("r/d/f.txt");
  std::u16string name = folder;
  // The folder grants the user reading and adding but not deleting children.
  std::vector<EXPLICIT_ACCESS_W> limited = {Request(FILE_GENERIC_READ | FILE_GENERIC_WRITE, GRANT_ACCESS, Me())};
  PACL acl = nullptr;
  // Built from a null old list, so this one entry replaces the folder's default full control. Its
  // mask is 0x12019F, which lacks FILE_DELETE_CHILD (0x40).
  ASSERT_EQ(SetEntriesInAclW(1, limited.data(), nullptr, &acl), w::ERROR_SUCCESS);
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
            w::ERROR_SUCCESS);
  w::LocalFree(acl);
  // Now both ways to delete are closed: DELETE is denied on the file, and its folder does not
  // grant deleting children.
  AddEntries(file, {Request(kReadOnlyDeny, DENY_ACCESS, Me())});

  EXPECT_TRUE(fs::HasCode(fs::Remove("C:\\r\\d\\f.txt").error(), fs::kErrorAccessDenied));
  EXPECT_EQ(OpenError(file, w::DELETE), w::ERROR_ACCESS_DENIED);
  auto tree = fs::RemoveTree("C:\\r\\d");
  ASSERT_FALSE(tree);
  EXPECT_TRUE(fs::HasCode(tree.error(), fs::kErrorAccessDenied));
  // The refused tree removal must not have taken the file with it.
  EXPECT_TRUE(std::filesystem::exists(win.N("r/d/f.txt")));

  // The owner may always change the list: lifting the deny entry lets the file go.
  std::u16string file_name = file;
  // Works although kReadOnlyDeny includes WRITE_DAC, because ownership is enough. The null list
  // then grants DELETE on the file itself, so the folder's missing right no longer matters.
  ASSERT_EQ(SetNamedSecurityInfoW(file_name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, nullptr),
            w::ERROR_SUCCESS);
  EXPECT_TRUE(fs::Remove("C:\\r\\d\\f.txt"));
}

TEST(SecurityStandIn, ApplicationsMeetTheSameEntries) {
  namespace driver = cfapi::driver;
  TempWindows win;
  win.volumes().Put("r/f.txt", "data");
  std::filesystem::create_directories(win.N("r/view"));
  AddEntries(TempWindows::W("r/f.txt"), {Request(kReadOnlyDeny, DENY_ACCESS, Me())});
  AddEntries(TempWindows::W("r/view"), {Request(FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, DENY_ACCESS, Me())});
  // The driver reports HRESULTs, so the Win32 code is wrapped for comparison.
  const w::HRESULT denied = w::HRESULT_FROM_WIN32(w::ERROR_ACCESS_DENIED);

  EXPECT_EQ(driver::Write("C:\\r\\f.txt", "new"), denied);
  EXPECT_EQ(driver::Append("C:\\r\\f.txt", "more"), denied);
  int id = 0;
  EXPECT_EQ(driver::Open("C:\\r\\f.txt", w::GENERIC_WRITE, 0, &id), denied);
  // Refused by the target folder, which denies adding files, since r itself would let the file go.
  EXPECT_EQ(driver::Move("C:\\r\\f.txt", "C:\\r\\view\\f.txt"), denied);
  // Shows that the refused writes were stopped before they touched the content, not merely
  // reported as failed.
  EXPECT_EQ(win.volumes().Get("r/f.txt"), "data");
  std::string read;
  EXPECT_EQ(driver::Read("C:\\r\\f.txt", &read), w::S_OK);
  EXPECT_EQ(read, "data");
  // Its folder lets children go, as Explorer's delete finds.
  EXPECT_EQ(driver::Remove("C:\\r\\f.txt"), w::S_OK);
}

// A tree whose folders let the user read and add but not delete children, with read-only files.
void LockedTree(const TempWindows& win) {
  std::filesystem::create_directories(win.N("r/t/sub"));
  win.volumes().Put("r/t/a.txt", "a");
  win.volumes().Put("r/t/sub/b.txt", "b");
  std::vector<EXPLICIT_ACCESS_W> limited = {Request(FILE_GENERIC_READ | FILE_GENERIC_WRITE, GRANT_ACCESS, Me())};
  PACL acl = nullptr;
  // One list serves both folders; it is freed only after the loop has written it to each.
  ASSERT_EQ(SetEntriesInAclW(1, limited.data(), nullptr, &acl), w::ERROR_SUCCESS);
  for (const char* folder : {"r/t", "r/t/sub"}) {
    auto name = TempWindows::W(folder);
    ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                    nullptr),
              w::ERROR_SUCCESS);
  }
  w::LocalFree(acl);
  // AddEntries keeps the files' existing allow entries and puts the deny in front of them.
  for (const char* file : {"r/t/a.txt", "r/t/sub/b.txt"}) AddEntries(TempWindows::W(file), {Request(kReadOnlyDeny, DENY_ACCESS, Me())});
}

TEST(SecurityStandIn, IcaclsGrantsTheInheritableEntryToEveryItemOfTheTree) {
  TempWindows win;
  LockedTree(win);
  // Proves that the tree is locked to begin with; without this the removal at the end would say
  // nothing about icacls.
  ASSERT_FALSE(fs::RemoveTree("C:\\r\\t"));

  const std::string icacls = std::string(ZX_BUILD_SYSTEM_ROOT) + "/System32/icacls.exe";
  // The program starts, so there is a result, but the malformed SID must give a failing exit code.
  auto bad = fs::RunProgram({icacls, "C:\\r\\t", "/grant", "*S-1-5-x:(OI)(CI)F", "/T", "/C"});
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->exit_code, 0);
  auto run = fs::RunProgram({icacls, "C:\\r\\t", "/grant", "*" + CurrentUserSid() + ":(OI)(CI)F", "/T", "/C"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0) << run->output;
  // The four are the folders t and sub and the files a.txt and b.txt.
  EXPECT_NE(run->output.find("Successfully processed 4 files; Failed processing 0 files"), std::string::npos)
      << run->output;
  auto folder = DaclOf(TempWindows::W("r/t"));
  // Flags 3 are OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, the (OI)(CI) of the command. Exactly
  // one such entry may be there.
  EXPECT_EQ(std::ranges::count(folder, Entry{ACCESS_ALLOWED_ACE_TYPE, 3, FILE_ALL_ACCESS, CurrentUserSid()}), 1);
  auto file = DaclOf(TempWindows::W("r/t/sub/b.txt"));
  // The grant must not displace the deny entry from the front.
  EXPECT_EQ(file.front(), (Entry{ACCESS_DENIED_ACE_TYPE, 0, kReadOnlyDeny, CurrentUserSid()}));
  // A file has no children to pass an entry on to, so the same grant is stored here with flags 0.
  EXPECT_EQ(std::ranges::count(file, Entry{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, CurrentUserSid()}), 1);

  // The files still deny DELETE, but the folders now grant FILE_ALL_ACCESS, which includes
  // FILE_DELETE_CHILD, and that is enough.
  EXPECT_TRUE(fs::RemoveTree("C:\\r\\t"));
  EXPECT_FALSE(std::filesystem::exists(win.N("r/t")));
}

TEST(SecurityStandIn, TheLoaderServesAdvapi32FromTheSystemFolder) {
  w::HMODULE lib = w::LoadLibraryExW(u"ADVAPI32.dll", nullptr, w::LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(lib, nullptr);
  for (const char* name : {"SetNamedSecurityInfoW", "SetEntriesInAclW", "GetAce", "DeleteAce", "GetNamedSecurityInfoW"}) {
    EXPECT_NE(w::GetProcAddress(lib, name), nullptr) << name;
  }
  // An export of another system library must not be found through this one.
  EXPECT_EQ(w::GetProcAddress(lib, "CreateFileW"), nullptr);
  w::FreeLibrary(lib);
}

}  // namespace
}  // namespace zx::platform::security
