/*
 * Checks registration, lookup by path and the remembered registry, both through the Cf functions
 * in this process and through a driver program run as a second one. The fixture registers nothing
 * by itself, so each test sets up its own roots. The layout test reads raw bytes at fixed offsets,
 * which shows a shifted field that reading through the struct would hide. The last two tests
 * change the registry outside this process's own calls and require the next read to notice.
 */
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/cfapi/cfapi.h"
#include "platform/cfapi/item.hpp"
#include "platform/cfapi/registry.hpp"
#include "platform/cfapi/testing.hpp"
#include "platform/fs/process.hpp"
#include "platform/win32/library.hpp"

namespace zx::platform::cfapi {
namespace {

using testing::H;

// One procedure is compared by address; the other is cast to its real type and called, to show
// that a pointer found by name also works.
TEST(CldapiLibrary, TheSystemFolderServesEveryProcedureByName) {
  win32::HMODULE cldapi = win32::LoadLibraryExW(u"cldapi.dll", nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(cldapi, nullptr);
  EXPECT_EQ(win32::GetProcAddress(cldapi, "CfConnectSyncRoot"),
            reinterpret_cast<win32::FARPROC>(&CfConnectSyncRoot));
  // decltype takes the signature from the declaration, so the cast follows if that changes.
  auto state_from_tag = reinterpret_cast<decltype(&CfGetPlaceholderStateFromAttributeTag)>(
      win32::GetProcAddress(cldapi, "CfGetPlaceholderStateFromAttributeTag"));
  ASSERT_NE(state_from_tag, nullptr);
  EXPECT_EQ(state_from_tag(0, 0), CfGetPlaceholderStateFromAttributeTag(0, 0));
}

class SyncRoots : public testing::SyncRootTest {
 protected:
  void SetUp() override {}  // each test registers what it needs
};

TEST_F(SyncRoots, InfoByPathIsTheStandardHeadThenTheIdentity) {
  // These are a folder inside the root, one outside it, and one whose name only begins like the
  // root's, which a plain prefix test would wrongly accept.
  for (const char* folder : {"r/a/b", "outside", "rr"}) std::filesystem::create_directories(N(folder));
  ASSERT_EQ(Register("r", kUser, CF_REGISTER_FLAG_NONE), win32::S_OK);
  const std::string user = kUser;
  // The buffer is 16 bytes longer than the length passed to the call, and the 0xAA filler reveals
  // a write beyond that length.
  std::vector<unsigned char> buffer(kSyncRootStandardInfoHead + user.size() + 16, 0xAA);
  DWORD returned = 0;
  ASSERT_EQ(CfGetSyncRootInfoByPath(W("r/a/b").c_str(), CF_SYNC_ROOT_INFO_STANDARD, buffer.data(),
                                    static_cast<DWORD>(kSyncRootStandardInfoHead + user.size()), &returned),
            win32::S_OK);
  EXPECT_EQ(returned, kSyncRootStandardInfoHead + user.size());

  struct stat st {};
  ASSERT_EQ(::stat(N("r").c_str(), &st), 0);
  std::int64_t file_id;
  // Values are copied out with memcpy, since the byte buffer holds no objects of these types to
  // read directly.
  std::memcpy(&file_id, buffer.data(), 8);
  EXPECT_EQ(file_id, static_cast<std::int64_t>(st.st_ino));
  auto word = [&](std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, buffer.data() + off, 4);
    return v;
  };
  // Each policy is two 16-bit halves with the primary first, so on a little-endian machine 2 means
  // primary 2 and modifier 0; a modifier of 1 would give 0x00010002.
  EXPECT_EQ(word(8), 2u);            // hydration FULL, modifier NONE
  EXPECT_EQ(word(12), 2u);           // population FULL, modifier NONE
  EXPECT_EQ(word(16), 0x80000000u);  // in sync preserved for the sync engine
  EXPECT_EQ(word(20), 0u);
  EXPECT_EQ(word(24), 0u);
  // Reads up to the first zero unit, so a name without its terminator would also fail the
  // comparison.
  auto units = [&](std::size_t off) {
    std::u16string s(reinterpret_cast<const char16_t*>(buffer.data() + off));
    return s;
  };
  // Each name field spans 512 bytes, or 256 units: 28 + 512 = 540 for the version, and 540 + 512 =
  // 1052 for the identity length.
  EXPECT_EQ(units(28), u"Zembrix");
  EXPECT_EQ(units(540), u"2.0.0.0");
  EXPECT_EQ(word(1052), user.size());
  EXPECT_EQ(std::string(buffer.begin() + kSyncRootStandardInfoHead, buffer.begin() + kSyncRootStandardInfoHead + user.size()), user);
  EXPECT_EQ(buffer[kSyncRootStandardInfoHead + user.size()], 0xAA) << "wrote past the length given";

  // Short buffers and paths outside every root.
  EXPECT_EQ(CfGetSyncRootInfoByPath(W("r").c_str(), CF_SYNC_ROOT_INFO_STANDARD, buffer.data(),
                                    kSyncRootStandardInfoHead + 2, &returned),
            H(0x800700EA));
  // The folder exists, so stat succeeds and the error comes from the root lookup.
  EXPECT_EQ(CfGetSyncRootInfoByPath(W("outside").c_str(), CF_SYNC_ROOT_INFO_STANDARD, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &returned),
            H(0x80070186));
  EXPECT_EQ(CfGetSyncRootInfoByPath(W("rr").c_str(), CF_SYNC_ROOT_INFO_STANDARD, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &returned),
            H(0x80070186));
  // This path lies under the root, but stat fails before the registry is read, so the answer is
  // file not found.
  EXPECT_EQ(CfGetSyncRootInfoByPath(W("r/missing").c_str(), CF_SYNC_ROOT_INFO_STANDARD, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &returned),
            H(0x80070002));
}

TEST_F(SyncRoots, RegisteringAgainNeedsUpdateAndFlagsMarkTheRoot) {
  // The folder does not exist, so registration stops at stat and adds no entry to the count
  // checked below.
  EXPECT_EQ(Register("missing", kUser, CF_REGISTER_FLAG_NONE), H(0x80070002));
  ASSERT_EQ(Register("r", kUser, CF_REGISTER_FLAG_NONE), win32::S_OK);
  // Without the flags the root's contents come on demand and it is not in sync.
  EXPECT_EQ(StateOf("r"), CF_PLACEHOLDER_STATE_PLACEHOLDER | CF_PLACEHOLDER_STATE_SYNC_ROOT | CF_PLACEHOLDER_STATE_PARTIAL);
  // 0x800700B7 is Win32 error 0xB7, already exists, wrapped as an HRESULT; the other codes here
  // are built the same way.
  EXPECT_EQ(Register("r", kUser, CF_REGISTER_FLAG_NONE), H(0x800700B7));
  // Updating with both flags must remove the partial state and add the in-sync state.
  ASSERT_EQ(Register("r", "other-user",
                     CF_REGISTER_FLAG_UPDATE | CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT |
                         CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT),
            win32::S_OK);
  EXPECT_EQ(StateOf("r"), CF_PLACEHOLDER_STATE_PLACEHOLDER | CF_PLACEHOLDER_STATE_SYNC_ROOT | CF_PLACEHOLDER_STATE_IN_SYNC);
  auto roots = LoadSyncRoots();
  ASSERT_TRUE(roots);
  // Still one entry: the update replaced the record and did not append a second.
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].identity, "other-user");
  // The registry keeps the sync-root identity, and the folder's own state keeps the file identity.
  // Only the first was changed by the update.
  EXPECT_EQ(StandardOf("r").identity, "root-identity");

  EXPECT_EQ(CfUnregisterSyncRoot(W("r").c_str()), win32::S_OK);
  EXPECT_EQ(CfUnregisterSyncRoot(W("r").c_str()), H(0x80070186));
  // Unregistering must also take the state off the folder itself, not just the entry out of the
  // registry.
  EXPECT_EQ(StateOf("r"), CF_PLACEHOLDER_STATE_NO_STATES);
}

TEST_F(SyncRoots, ASecondProcessReadsTheSameRegistryAndIdentities) {
  ASSERT_EQ(Register("r", kUser, CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT), win32::S_OK);
  // 4096 bytes is the longest file identity the API allows, so the length printed by the other
  // process shows that none of it was cut.
  CreateFile("big.bin", std::string(4096, 'q'), 10);
  // The second process starts with an empty memo, so what it prints about the roots must come from
  // the registry file.
  auto roots = fs::RunProgram({ZX_CFDRIVER_BIN, "roots"});
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->exit_code, 0) << roots->output;
  EXPECT_EQ(roots->output, "C:\\r\tZembrix\t2.0.0.0\tuser-7f3a\n");
  auto state = fs::RunProgram({ZX_CFDRIVER_BIN, "state", "C:\\r\\big.bin"});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->output,
            "state: CF_PLACEHOLDER_STATE_PLACEHOLDER | CF_PLACEHOLDER_STATE_IN_SYNC | CF_PLACEHOLDER_STATE_PARTIAL\n"
            "pin: 0\nin-sync: 1\non-disk: 0\nidentity-length: 4096\n");

  // And what the other process creates, this one sees.
  auto created = fs::RunProgram({ZX_CFDRIVER_BIN, "create", "C:\\r", "made-there.txt", "5"});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->exit_code, 0) << created->output;
  EXPECT_EQ(StandardOf("r/made-there.txt").identity, "made-there.txt");
  // The registration made in this process binds the other one too, which fails with the same code
  // as a repeated Register here.
  auto again = fs::RunProgram({ZX_CFDRIVER_BIN, "register", "C:\\r", "someone"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exit_code, 1);
  EXPECT_NE(again->output.find("0x800700b7"), std::string::npos) << again->output;
}

TEST_F(SyncRoots, ARegistrationThatASecondProcessAddsIsSeenAtTheNextRead) {
  std::filesystem::create_directories(N("rr"));
  ASSERT_EQ(Register("r", kUser, CF_REGISTER_FLAG_NONE), win32::S_OK);
  // This load makes the process remember one root. Without it the later load would have to read
  // the file anyway and would prove nothing.
  auto before = LoadSyncRoots();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  auto added = fs::RunProgram({ZX_CFDRIVER_BIN, "register", "C:\\rr", "someone"});
  ASSERT_TRUE(added);
  ASSERT_EQ(added->exit_code, 0) << added->output;
  auto after = LoadSyncRoots();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(N("rr").c_str(), &st), 0);
  // SyncRootFileIdOf uses the same remembered list, so finding the new root here shows that this
  // path sees the change too.
  EXPECT_EQ(SyncRootFileIdOf(N("rr")), static_cast<std::int64_t>(st.st_ino));
}

// What one process remembers of the registry must give way to every change that another
// process makes to the file, however it writes it.
TEST_F(SyncRoots, EveryWayTheRegistryChangesIsSeenAtTheNextRead) {
  std::filesystem::create_directories(N("rr"));
  const std::string file = win.state_dir() + "/cfapi/syncroots.json";
  auto contents = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Truncating keeps the inode, so only size and times can reveal this change, whereas `replace`
  // below brings in a new inode.
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  auto replace = [&](const std::string& path, const std::string& text) {
    write(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
  };
  ASSERT_EQ(Register("r", kUser, CF_REGISTER_FLAG_NONE), win32::S_OK);
  // `one` and `two` are real registry texts with one and two roots, kept so that the cases below
  // can put either in place without calling Register.
  const std::string one = contents(file);
  ASSERT_EQ(Register("rr", kUser, CF_REGISTER_FLAG_NONE), win32::S_OK);
  const std::string two = contents(file);

  const std::string other_state = win.state_dir() + "-other";
  std::filesystem::create_directories(other_state + "/cfapi");
  write(other_state + "/cfapi/syncroots.json", two);
  // `roots` is the number of registrations expected after the change.
  struct Way {
    const char* name;
    std::function<void()> change;
    std::size_t roots;
  };
  const Way ways[] = {
      {"rewritten in place", [&] { write(file, two); }, 2},
      {"replaced by a rename", [&] { replace(file, two); }, 2},
      {"removed", [&] { std::filesystem::remove(file); }, 0},
      {"another state folder named",
       [&] { ::setenv("ZX_WINDOWS_STATE_DIR", other_state.c_str(), 1); }, 2},
      {"its folder renamed aside and made anew",
       [&] {
         // The path stays the same while the folder and the file behind it are new, so comparing
         // names alone would miss this.
         const std::string folder = win.state_dir() + "/cfapi";
         std::filesystem::rename(folder, folder + "-aside");
         std::filesystem::create_directories(folder);
         write(file, two);
       },
       2},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // Each case starts from the one-root file and loads it, so a stale answer afterwards would be
    // 1, which differs from every expected count.
    replace(file, one);
    auto before = LoadSyncRoots();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), 1u);
    way.change();
    auto after = LoadSyncRoots();
    ::setenv("ZX_WINDOWS_STATE_DIR", win.state_dir().c_str(), 1);
    // Checked only after the variable is set back, because a failing ASSERT_TRUE leaves the test
    // at once and would keep the other state folder in force.
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), way.roots);
  }
}

}  // namespace
}  // namespace zx::platform::cfapi
