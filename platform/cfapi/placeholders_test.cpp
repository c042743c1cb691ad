/*
 * Drives the placeholder calls against real files under sync root folders and checks each outcome
 * twice: by the returned HRESULT and by what the file system or a state query then shows. Files
 * come in two kinds: created ones, which have a size but no data on disk, and converted ones,
 * which keep the data they had. Changes are often made with plain file calls, a shell or another
 * process, because the recorded state must hold up when the layer is bypassed. Watchers and reader
 * threads check what others see while a call is still running.
 */
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.hpp"
#include "common/test_wait.hpp"
#include "platform/cfapi/cfapi.h"
#include "platform/cfapi/testing.hpp"
#include "platform/dirchanges/dirchanges.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/process.hpp"

namespace zx::platform::cfapi {
namespace {

using testing::H;
using testing::kShareAll;
using namespace std::chrono_literals;

// States are sets of bits. Most checks compare the whole set, so an extra bit fails a test just as
// a missing one does.
constexpr CF_PLACEHOLDER_STATE kPlaceholder = CF_PLACEHOLDER_STATE_PLACEHOLDER;
constexpr CF_PLACEHOLDER_STATE kInSync = CF_PLACEHOLDER_STATE_IN_SYNC;
constexpr CF_PLACEHOLDER_STATE kPartial = CF_PLACEHOLDER_STATE_PARTIAL;

// Joins the two parts of the time into one count: 1 s and 5 ns give 1'000'000'005. The zeroed
// struct makes a path that cannot be read give 0 instead of an arbitrary value.
std::int64_t MtimeNs(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The logical size, not the space used: a placeholder of 100 bytes with no data on disk still
// gives 100. A path that cannot be read gives 0.
std::int64_t SizeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_size;
}

// Reads through an ordinary stream, so ranges whose data is not on disk come back as zero bytes. A
// file that cannot be opened gives an empty string.
std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Helpers shared by the tests. Those that return an HRESULT leave the judgement to the caller, so
// that refusals can be tested as well as successes.
class Placeholders : public testing::SyncRootTest {
 protected:
  // A plain file with data, made a placeholder in sync.
  void Convert(const std::string& rel, const std::string& data, const std::string& identity) {
    // The temporary stream is closed at the end of this statement, so the data and its final write
    // time are in place before the item is marked in sync against them.
    std::ofstream(N(rel), std::ios::binary) << data;
    HANDLE h = Open(rel);
    ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
    // Marking in sync records the file as it stands now; a later write through any path then shows
    // as a difference from that record.
    ASSERT_EQ(CfConvertToPlaceholder(h, identity.data(), static_cast<DWORD>(identity.size()),
                                     CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr),
              win32::S_OK);
    win32::CloseHandle(h);
  }

  // With no metadata, no identity and no ranges, the flag alone acts, and it asks for the whole
  // file to leave. Whether that is allowed depends on the handle as well as on the item.
  HRESULT DehydrateWith(HANDLE h) {
    return CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_DEHYDRATE, nullptr, nullptr);
  }

  // Opens a handle of its own, so a pin can be changed while a test still holds another handle to
  // the same item.
  HRESULT Pin(const std::string& rel, CF_PIN_STATE pin, CF_SET_PIN_FLAGS flags = CF_SET_PIN_FLAG_NONE) {
    HANDLE h = Open(rel);
    HRESULT hr = CfSetPinState(h, pin, flags, nullptr);
    win32::CloseHandle(h);
    return hr;
  }
};

TEST_F(Placeholders, EachRecordGetsItsResultAndTheProcessedCountIsWritten) {
  // Differs from the second record's name only in case, so that record must collide with it
  // although a plain lstat of the record's spelling would find nothing.
  std::ofstream(N("r/Taken.txt")) << "mine";
  const std::u16string names[] = {u"a.txt", u"taken.TXT", u"lazy", u"filled", u"..\\escape.txt"};
  const std::string identities[] = {"id-a", "id-t", "id-l", "id-f", "id-e"};
  CF_PLACEHOLDER_CREATE_INFO records[] = {
      Record(names[0], identities[0], 100),
      Record(names[1], identities[1], 5),
      Record(names[2], identities[2], 0, win32::FILE_ATTRIBUTE_DIRECTORY, CF_PLACEHOLDER_CREATE_FLAG_NONE),
      Record(names[3], identities[3], 0, win32::FILE_ATTRIBUTE_DIRECTORY,
             CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION | CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC),
      Record(names[4], identities[4], 1),
  };
  DWORD processed = 0;
  // Without the stop flag the loop goes through all five records, and the call returns the first
  // failure: the name already taken in record 1, not the invalid name in record 4.
  EXPECT_EQ(CfCreatePlaceholders(W("r").c_str(), records, 5, CF_CREATE_FLAG_NONE, &processed), H(0x800700B7));
  EXPECT_EQ(processed, 5u);
  EXPECT_EQ(records[0].Result, win32::S_OK);
  EXPECT_EQ(records[1].Result, H(0x800700B7));
  EXPECT_EQ(records[2].Result, win32::S_OK);
  EXPECT_EQ(records[3].Result, win32::S_OK);
  EXPECT_EQ(records[4].Result, H(0x8007007B));
  // The name's ".." would have led from r to its parent. The name is split at backslashes as well
  // as slashes, so the element is found and refused before any path is built.
  EXPECT_FALSE(std::filesystem::exists(win.volumes().root() + "/C/escape.txt"));
  EXPECT_EQ(Content(N("r/Taken.txt")), "mine");

  // 100 bytes were declared and none are on disk, hence partial. An empty file would count as
  // complete.
  EXPECT_EQ(StateOf("r/a.txt"), kPlaceholder | kInSync | kPartial);
  EXPECT_EQ(SizeOf(N("r/a.txt")), 100);
  // A file time counts 100 ns steps from 1601: 133000000000000000 is 13,300,000,000 s, and less
  // the 11,644,473,600 s up to 1970 it is 1,655,526,400 s in Unix time.
  EXPECT_EQ(MtimeNs(N("r/a.txt")), win32::UnixNsFromFileTime(133000000000000000));
  EXPECT_EQ(StandardOf("r/a.txt").head.OnDiskDataSize.QuadPart, 0);
  EXPECT_EQ(StandardOf("r/a.txt").identity, "id-a");
  // For a folder, partial means that its entries are still to be supplied on demand. The record's
  // flags were none, so it is not in sync either; the next folder sets both flags and gets the
  // opposite of both.
  EXPECT_EQ(StateOf("r/lazy"), kPlaceholder | kPartial);
  EXPECT_EQ(StateOf("r/filled"), kPlaceholder | kInSync);

  // Creating outside every root is refused before anything is made.
  std::filesystem::create_directories(N("elsewhere"));
  // The count still holds 5 from the call above, so the 0 below shows that the call resets it even
  // when it fails before its loop.
  EXPECT_EQ(CfCreatePlaceholders(W("elsewhere").c_str(), records, 1, CF_CREATE_FLAG_NONE, &processed), H(0x80070186));
  EXPECT_EQ(processed, 0u);
}

// A watcher of the folder sees a new placeholder file once, when it is whole: a name that
// appeared plain and then changed would be taken for a user's new item.
TEST_F(Placeholders, AWatcherSeesEachNewPlaceholderFileOnceAndNeverChanging) {
  // Opened before anything is created, so the watch cannot miss the first change.
  auto watch = dirchanges::Watch::Open(N("r"));
  ASSERT_TRUE(watch) << watch.error().message();
  // The three differ in what has to be done to the file: setting a size, a hidden mark or a
  // read-only mode. Each would be a visible change if it came after the name.
  const std::u16string names[] = {u"report.txt", u"hidden.txt", u"readonly.txt"};
  const std::string identities[] = {"id-r", "id-h", "id-o"};
  CF_PLACEHOLDER_CREATE_INFO records[] = {
      Record(names[0], identities[0], 4096),
      Record(names[1], identities[1], 10, win32::FILE_ATTRIBUTE_HIDDEN),
      Record(names[2], identities[2], 3, win32::FILE_ATTRIBUTE_READONLY),
  };
  DWORD processed = 0;
  ASSERT_EQ(CfCreatePlaceholders(W("r").c_str(), records, 3, CF_CREATE_FLAG_NONE, &processed), win32::S_OK);
  // A marker: once its record arrives, the records of the earlier changes have arrived too,
  // including any unwanted second one for a placeholder.
  std::ofstream(N("r/end")) << "the last change";

  std::map<std::string, std::vector<dirchanges::Action>> seen;
  auto [ctx, cancel] = with_timeout(Context::background(), 10s);
  while (!seen.contains("end")) {
    auto changes = (*watch)->Read(ctx);
    ASSERT_TRUE(changes) << changes.error().message();
    // An overflow means lost records, and the counts below would then prove nothing.
    ASSERT_FALSE(changes->overflow);
    for (const auto& r : changes->records) seen[r.name].push_back(r.action);
  }
  for (const char* name : {"report.txt", "hidden.txt", "readonly.txt"}) {
    ASSERT_TRUE(seen.contains(name)) << name;
    ASSERT_EQ(seen[name].size(), 1u) << name;
    // The other kinds of action are left open, since a finished file gets its name by a link or,
    // where the file system makes no nameless files, by a rename.
    EXPECT_NE(seen[name][0], dirchanges::Action::Modified) << name;
    EXPECT_EQ(StateOf(std::string("r/") + name) & kPlaceholder, kPlaceholder) << name;
  }
  EXPECT_EQ(SizeOf(N("r/report.txt")), 4096);
  EXPECT_EQ(MtimeNs(N("r/report.txt")), win32::UnixNsFromFileTime(133000000000000000));
  auto hidden = fs::IsHidden(N("r/hidden.txt"));
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_TRUE(*hidden);
  // Nothing was left behind under another name.
  std::set<std::string> left;
  // Lists the real folder, so a staging file that was not renamed or removed would show up here.
  for (const auto& entry : std::filesystem::directory_iterator(N("r"))) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"end", "hidden.txt", "readonly.txt", "report.txt"}));
}

// A watcher that looks at a new name at once finds the placeholder whole, as Windows shows it:
// never a plain file of zeros, which a provider would take for a file made locally.
TEST_F(Placeholders, ANewPlaceholderIsWholeTheMomentItsNameAppears) {
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  // Linking a finished file into the folder raises IN_CREATE, so the event marks the very moment
  // the name appears. Events queue from here on, even before the thread below runs.
  ASSERT_GE(::inotify_add_watch(in, N("r").c_str(), IN_CREATE), 0);
  constexpr int kFiles = 300;
  std::atomic<int> seen{0};
  std::atomic<int> unfinished{0};
  std::atomic<bool> stop{false};
  std::jthread looker([&] {
    // The alignment lets the bytes be read as event structs. An event here takes 32 bytes, 16 for
    // the head and 16 for the padded name, so one read has room for 2048 of them.
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stop && seen < kFiles) {
      pollfd p{in, POLLIN, 0};
      // The 100 ms limit lets the thread notice the stop flag even when no more events come.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        // The length counts the padding after the name, so this lands exactly on the next event. A
        // failed read gives -1 and the loop is not entered.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string rel = std::string("r/") + e->name;
        struct stat st {};
        // The size is the one given at creation below. A name shown too early would fail one of
        // these checks: plain, still empty, or already gone again.
        if (::lstat(N(rel).c_str(), &st) != 0 || st.st_size != 100 || (StateOf(rel) & kPlaceholder) == 0) ++unfinished;
        // Raised only after the check, so when the count reaches the total, the number of
        // unfinished files is final too.
        ++seen;
      }
    }
  });
  for (int i = 0; i < kFiles; ++i) CreateFile("new" + std::to_string(i) + ".bin", "id", 100);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return seen == kFiles; }, 30s)) << seen;
  // The thread must have ended before the descriptor is closed, as it may still be polling it.
  stop = true;
  looker.join();
  ::close(in);
  EXPECT_EQ(unfinished, 0) << "of " << seen << " names seen";
  EXPECT_EQ(StateOf("r/new0.bin"), kPlaceholder | kInSync | kPartial);
}

// An item reached through a link in one sync root to a folder of another belongs to the root
// that holds it, as the handle leads to the item itself.
TEST_F(Placeholders, AnItemOpenedThroughALinkNamesTheSyncRootThatHoldsIt) {
  std::filesystem::create_directories(N("s"));
  ASSERT_EQ(Register("s", kUser, CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT, "other-root"), win32::S_OK);
  const std::u16string name = u"x.txt";
  const std::string identity = "id-x";
  auto info = Record(name, identity, 3);
  DWORD processed = 0;
  ASSERT_EQ(CfCreatePlaceholders(W("s").c_str(), &info, 1, CF_CREATE_FLAG_NONE, &processed), win32::S_OK);
  // The path r/link/x.txt starts with one root while the file lies in the other, so taking the
  // root from the spelling of the path would give the wrong answer.
  ASSERT_EQ(::symlink(N("s").c_str(), N("r/link").c_str()), 0);
  struct stat other {};
  ::stat(N("s").c_str(), &other);
  // A root is identified by the inode number of its folder, which is why a stat of that folder
  // gives the expected value.
  EXPECT_EQ(StandardOf("r/link/x.txt").head.SyncRootFileId.QuadPart, static_cast<std::int64_t>(other.st_ino));
  EXPECT_EQ(StandardOf("s/x.txt").head.SyncRootFileId.QuadPart, static_cast<std::int64_t>(other.st_ino));
}

// The sync root is the one that holds the item when it is asked, not where it was opened.
TEST_F(Placeholders, AnItemMovedAfterItsOpenNamesTheSyncRootThatHoldsItNow) {
  std::filesystem::create_directories(N("s"));
  std::filesystem::create_directories(N("outside"));
  ASSERT_EQ(Register("s", kUser, CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT, "other-root"), win32::S_OK);
  struct stat r {}, s {};
  ASSERT_EQ(::stat(N("r").c_str(), &r), 0);
  ASSERT_EQ(::stat(N("s").c_str(), &s), 0);
  // One move within the root, one into another root and one out of both; an item that no root
  // holds reports 0.
  const struct {
    const char* to;
    std::int64_t root;
  } moves[] = {{"r/renamed.txt", static_cast<std::int64_t>(r.st_ino)},
               {"s/moved.txt", static_cast<std::int64_t>(s.st_ino)},
               {"outside/moved.txt", 0}};
  for (const auto& move : moves) {
    SCOPED_TRACE(move.to);
    // Made anew in each round, because the previous round moved the file away.
    CreateFile("m.txt", "id-m", 3);
    HANDLE h = Open("r/m.txt");
    ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
    // Renamed while the handle is open, so the path used for the open no longer exists when the
    // information is asked for.
    std::filesystem::rename(N("r/m.txt"), N(move.to));
    // The extra 4 bytes are for the identity "id-m", which follows the head; without them the call
    // would report that more data is available.
    std::vector<unsigned char> buffer(kPlaceholderStandardInfoHead + 4);
    DWORD returned = 0;
    EXPECT_EQ(CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_STANDARD, buffer.data(), static_cast<DWORD>(buffer.size()),
                                   &returned),
              win32::S_OK);
    win32::CloseHandle(h);
    CF_PLACEHOLDER_STANDARD_INFO info{};
    // Only the fixed head is copied into the struct. Copying also avoids reading a byte buffer
    // through a struct pointer.
    std::memcpy(&info, buffer.data(), kPlaceholderStandardInfoHead);
    EXPECT_EQ(info.SyncRootFileId.QuadPart, move.root);
  }
}

TEST_F(Placeholders, InformationClassesHaveTheirLayouts) {
  CreateFile("p.txt", "identity-bytes", 42);
  HANDLE h = Open("r/p.txt");
  struct stat st {}, root {};
  ::stat(N("r/p.txt").c_str(), &st);
  ::stat(N("r").c_str(), &root);

  std::vector<unsigned char> basic(kPlaceholderBasicInfoHead + 14);
  DWORD returned = 0;
  ASSERT_EQ(CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_BASIC, basic.data(), static_cast<DWORD>(basic.size()), &returned),
            win32::S_OK);
  // Written as numbers, not with the head constant, so that a change in the layout fails here: 28
  // bytes of head and 14 of identity make 42.
  EXPECT_EQ(returned, 28u + 14u);
  CF_PLACEHOLDER_BASIC_INFO b{};
  std::memcpy(&b, basic.data(), kPlaceholderBasicInfoHead);
  EXPECT_EQ(b.PinState, 0u);
  EXPECT_EQ(b.InSyncState, 1u);
  EXPECT_EQ(b.FileId.QuadPart, static_cast<std::int64_t>(st.st_ino));
  EXPECT_EQ(b.SyncRootFileId.QuadPart, static_cast<std::int64_t>(root.st_ino));
  EXPECT_EQ(b.FileIdentityLength, 14u);
  // The identity starts right at byte 28, with no padding between it and the head.
  EXPECT_EQ(std::string(basic.begin() + 28, basic.end()), "identity-bytes");

  std::vector<unsigned char> standard(kPlaceholderStandardInfoHead + 14);
  ASSERT_EQ(CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_STANDARD, standard.data(), static_cast<DWORD>(standard.size()),
                                 &returned),
            win32::S_OK);
  EXPECT_EQ(returned, 60u + 14u);
  CF_PLACEHOLDER_STANDARD_INFO s{};
  std::memcpy(&s, standard.data(), kPlaceholderStandardInfoHead);
  EXPECT_EQ(s.OnDiskDataSize.QuadPart, 0);
  EXPECT_EQ(s.InSyncState, 1u);
  EXPECT_EQ(s.FileId.QuadPart, static_cast<std::int64_t>(st.st_ino));
  EXPECT_EQ(s.SyncRootFileId.QuadPart, static_cast<std::int64_t>(root.st_ino));
  EXPECT_EQ(s.FileIdentityLength, 14u);
  EXPECT_EQ(std::string(standard.begin() + 60, standard.end()), "identity-bytes");

  // The file system shows the placeholder's times from its record and its cloud attributes.
  win32::FILE_BASIC_INFO file{};
  ASSERT_EQ(win32::GetFileInformationByHandleEx(h, win32::FileBasicInfo, &file, sizeof file), win32::TRUE);
  EXPECT_EQ(file.LastWriteTime.QuadPart, 133000000000000000);
  // The archive bit is masked out, as it says nothing about the cloud state. The rest must match
  // exactly: a placeholder whose data has to be fetched on access.
  EXPECT_EQ(file.FileAttributes & ~win32::FILE_ATTRIBUTE_ARCHIVE,
            win32::FILE_ATTRIBUTE_REPARSE_POINT | win32::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS |
                win32::FILE_ATTRIBUTE_SPARSE_FILE | win32::FILE_ATTRIBUTE_OFFLINE);

  // 61 bytes hold the 60-byte head and only the first byte of the identity. The next call does not
  // even have room for the head, and both must report that more data is available.
  EXPECT_EQ(CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_STANDARD, standard.data(), 61, &returned), H(0x800700EA));
  EXPECT_EQ(CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_BASIC, basic.data(), 10, &returned), H(0x800700EA));
  win32::CloseHandle(h);

  std::ofstream(N("r/plain.txt")) << "x";
  h = Open("r/plain.txt");
  EXPECT_EQ(CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_BASIC, basic.data(), static_cast<DWORD>(basic.size()), &returned),
            H(0x80070178));
  win32::FILE_ATTRIBUTE_TAG_INFO tag{};
  ASSERT_EQ(win32::GetFileInformationByHandleEx(h, win32::FileAttributeTagInfo, &tag, sizeof tag), win32::TRUE);
  // Sets a stale error first, so the 0 read afterwards proves that the call cleared it. An empty
  // state is thus told apart from a failure.
  win32::SetLastError(5);
  EXPECT_EQ(CfGetPlaceholderStateFromAttributeTag(tag.FileAttributes, tag.ReparseTag), 0u);
  EXPECT_EQ(win32::GetLastError(), 0u);
  win32::CloseHandle(h);
}

TEST_F(Placeholders, DehydrationNeedsInSyncUnpinnedAndAnExclusiveOplock) {
  Convert("r/doc.txt", "hello world", "doc-id");
  EXPECT_EQ(StateOf("r/doc.txt"), kPlaceholder | kInSync);
  EXPECT_EQ(StandardOf("r/doc.txt").head.OnDiskDataSize.QuadPart, 11);
  HANDLE exclusive = win32::INVALID_HANDLE_VALUE;

  // Modified since it was in sync.
  std::ofstream(N("r/doc.txt"), std::ios::app) << "!";
  // This one handle stays open through the refusals below, so the final success differs from them
  // by the item's state and the handle used, not by a new open.
  ASSERT_EQ(CfOpenFileWithOplock(W("r/doc.txt").c_str(), CF_OPEN_FILE_FLAG_EXCLUSIVE, &exclusive), win32::S_OK);
  EXPECT_EQ(DehydrateWith(exclusive), H(0x80070179));
  // Removes the first obstacle, so that the next refusal can come only from the pin.
  EXPECT_EQ(CfSetInSyncState(exclusive, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE, nullptr), win32::S_OK);

  // Pinned.
  ASSERT_EQ(Pin("r/doc.txt", CF_PIN_STATE_PINNED), win32::S_OK);
  EXPECT_EQ(DehydrateWith(exclusive), H(0x80070188));
  ASSERT_EQ(Pin("r/doc.txt", CF_PIN_STATE_UNSPECIFIED), win32::S_OK);

  // Through a handle that has no exclusive oplock.
  HANDLE shared = win32::INVALID_HANDLE_VALUE;
  ASSERT_EQ(CfOpenFileWithOplock(W("r/doc.txt").c_str(), CF_OPEN_FILE_FLAG_NONE, &shared), win32::S_OK);
  // The exclusive oplock is still held through the other handle, so this shows that it must belong
  // to the very handle passed in.
  EXPECT_EQ(DehydrateWith(shared), H(0x80070187));
  CfCloseHandle(shared);
  HANDLE plain = Open("r/doc.txt");
  EXPECT_EQ(DehydrateWith(plain), H(0x80070187));
  win32::CloseHandle(plain);
  // The refused calls must not have touched the data, the appended byte included.
  EXPECT_EQ(Content(N("r/doc.txt")), "hello world!");

  const std::int64_t mtime = MtimeNs(N("r/doc.txt"));
  ASSERT_EQ(DehydrateWith(exclusive), win32::S_OK);
  CfCloseHandle(exclusive);
  // Only the data leaves: the 11 bytes written first and the 1 appended still count in the size,
  // and the write time stays, or the file would look modified.
  EXPECT_EQ(SizeOf(N("r/doc.txt")), 12);
  EXPECT_EQ(MtimeNs(N("r/doc.txt")), mtime);
  EXPECT_EQ(StateOf("r/doc.txt"), kPlaceholder | kInSync | kPartial);
  EXPECT_EQ(StandardOf("r/doc.txt").head.OnDiskDataSize.QuadPart, 0);
  EXPECT_EQ(Content(N("r/doc.txt")), std::string(12, '\0'));
  EXPECT_EQ(StandardOf("r/doc.txt").identity, "doc-id");
}

TEST_F(Placeholders, PartOfTheDataLeavesWithRangesEvenFromAReadOnlyFile) {
  Convert("r/big.bin", std::string(3 * 4096, 'z'), "big");
  // Made read-only after the conversion, so the layer has to punch out the data of a file whose
  // mode forbids writing.
  ASSERT_EQ(::chmod(N("r/big.bin").c_str(), 0444), 0);
  HANDLE h = win32::INVALID_HANDLE_VALUE;
  ASSERT_EQ(CfOpenFileWithOplock(W("r/big.bin").c_str(), CF_OPEN_FILE_FLAG_EXCLUSIVE, &h), win32::S_OK);
  CF_FILE_RANGE range{};
  range.StartingOffset.QuadPart = 4096;
  range.Length.QuadPart = 4096;
  // The range covers bytes 4096 to 8191, the middle third. Of 12288 bytes on disk, 8192 must
  // remain, with the data on both sides intact.
  ASSERT_EQ(CfUpdatePlaceholder(h, nullptr, nullptr, 0, &range, 1, CF_UPDATE_FLAG_DEHYDRATE, nullptr, nullptr),
            win32::S_OK);
  CfCloseHandle(h);
  EXPECT_EQ(StateOf("r/big.bin"), kPlaceholder | kInSync | kPartial | CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK);
  EXPECT_EQ(StandardOf("r/big.bin").head.OnDiskDataSize.QuadPart, 2 * 4096);
  std::string data = Content(N("r/big.bin"));
  EXPECT_EQ(data.substr(0, 4096), std::string(4096, 'z'));
  EXPECT_EQ(data.substr(4096, 4096), std::string(4096, '\0'));
  EXPECT_EQ(data.substr(8192), std::string(4096, 'z'));
  struct stat st {};
  ::stat(N("r/big.bin").c_str(), &st);
  // The call must leave the mode as it found it.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(Placeholders, AnAppendFromAShellClearsInSync) {
  CreateFile("s.txt", "s", 3);
  ASSERT_EQ(StateOf("r/s.txt") & kInSync, kInSync);
  // The write comes from another process that knows nothing of the layer, so the change has to be
  // noticed from the file itself. The path is passed as $0 and needs no quoting of its own.
  auto r = fs::RunProgram({"/bin/sh", "-c", "echo x >> \"$0\"", N("r/s.txt")});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->output;
  EXPECT_EQ(StateOf("r/s.txt"), kPlaceholder | kPartial);
  EXPECT_EQ(StandardOf("r/s.txt").head.InSyncState, CF_IN_SYNC_STATE_NOT_IN_SYNC);
}

TEST_F(Placeholders, RenamedPlaceholdersKeepTheirIdentityUpToTheLargest) {
  const std::string large(CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH, 'L');
  CreateFile("small.txt", "small", 1);
  CreateFile("large.txt", large, 1);
  std::filesystem::create_directories(N("r/sub"));
  // An ordinary rename that does not go through the layer, so the identity has to travel with the
  // file and not depend on its path.
  std::filesystem::rename(N("r/small.txt"), N("r/sub/small-renamed.txt"));
  std::filesystem::rename(N("r/large.txt"), N("r/sub/large-renamed.txt"));
  EXPECT_EQ(StandardOf("r/sub/small-renamed.txt").identity, "small");
  EXPECT_EQ(StandardOf("r/sub/large-renamed.txt").identity, large);

  // A longer identity than Windows allows is refused.
  HANDLE h = Open("r/sub/small-renamed.txt");
  // One byte over the limit, the smallest length that must be refused; the largest allowed one is
  // accepted just below.
  const std::string too_long(CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH + 1, 'x');
  EXPECT_EQ(CfUpdatePlaceholder(h, nullptr, too_long.data(), static_cast<DWORD>(too_long.size()), nullptr, 0,
                                CF_UPDATE_FLAG_NONE, nullptr, nullptr),
            win32::E_INVALIDARG);
  // Replacing the large identity with a small one and back again.
  EXPECT_EQ(CfUpdatePlaceholder(h, nullptr, large.data(), static_cast<DWORD>(large.size()), nullptr, 0,
                                CF_UPDATE_FLAG_NONE, nullptr, nullptr),
            win32::S_OK);
  win32::CloseHandle(h);
  EXPECT_EQ(StandardOf("r/sub/small-renamed.txt").identity, large);
}

TEST_F(Placeholders, UpdatesChangeOnlyWhatTheyName) {
  Convert("r/u.txt", "12345", "first");
  const std::int64_t mtime = MtimeNs(N("r/u.txt"));
  HANDLE h = Open("r/u.txt");
  // Zeros in the metadata mean no change, not a size of 0 or a time at the epoch. The checks below
  // would find an emptied file or a moved time.
  CF_FS_METADATA nothing{};
  const std::string second = "second";
  ASSERT_EQ(CfUpdatePlaceholder(h, &nothing, second.data(), static_cast<DWORD>(second.size()), nullptr, 0,
                                CF_UPDATE_FLAG_NONE, nullptr, nullptr),
            win32::S_OK);
  EXPECT_EQ(SizeOf(N("r/u.txt")), 5);
  EXPECT_EQ(MtimeNs(N("r/u.txt")), mtime);
  EXPECT_EQ(Content(N("r/u.txt")), "12345");
  EXPECT_EQ(StateOf("r/u.txt"), kPlaceholder | kInSync);
  EXPECT_EQ(StandardOf("r/u.txt").identity, "second");

  // A new size from the provider keeps the item in sync; the new tail is not on disk.
  CF_FS_METADATA longer{};
  longer.FileSize.QuadPart = 4096 * 2;
  ASSERT_EQ(CfUpdatePlaceholder(h, &longer, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_NONE, nullptr, nullptr), win32::S_OK);
  EXPECT_EQ(SizeOf(N("r/u.txt")), 8192);
  // The first 5 bytes are still on disk and the rest up to 8192 is not, which gives both partial
  // bits.
  EXPECT_EQ(StateOf("r/u.txt"), kPlaceholder | kInSync | kPartial | CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK);
  // Population on demand concerns the entries of a folder, so the flag is refused for a file.
  EXPECT_EQ(CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION, nullptr,
                                nullptr),
            win32::E_INVALIDARG);
  win32::CloseHandle(h);

  std::filesystem::create_directories(N("r/folder"));
  h = Open("r/folder", win32::GENERIC_READ);
  ASSERT_EQ(CfConvertToPlaceholder(h, "f", 1, CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION, nullptr, nullptr), win32::S_OK);
  // Converted without the in-sync flag, so only the pending population shows; turning that off
  // below must leave the bare placeholder bit.
  EXPECT_EQ(StateOf("r/folder"), kPlaceholder | kPartial);
  ASSERT_EQ(CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION, nullptr,
                                nullptr),
            win32::S_OK);
  EXPECT_EQ(StateOf("r/folder"), kPlaceholder);
  win32::CloseHandle(h);
}

TEST_F(Placeholders, RevertLeavesAPlainFileWhoseMissingDataReadsAsZeros) {
  CreateFile("cloud.txt", "c", 4);
  HANDLE h = Open("r/cloud.txt");
  ASSERT_EQ(CfRevertPlaceholder(h, CF_REVERT_FLAG_NONE, nullptr), win32::S_OK);
  // The first call removed the record, so the second finds a plain file through the same handle.
  EXPECT_EQ(CfRevertPlaceholder(h, CF_REVERT_FLAG_NONE, nullptr), H(0x80070178));
  win32::CloseHandle(h);
  EXPECT_EQ(StateOf("r/cloud.txt"), CF_PLACEHOLDER_STATE_NO_STATES);
  EXPECT_EQ(Content(N("r/cloud.txt")), std::string(4, '\0'));

  // Converting needs a sync root.
  std::filesystem::create_directories(N("out"));
  std::ofstream(N("out/x.txt")) << "x";
  h = Open("out/x.txt");
  EXPECT_EQ(CfConvertToPlaceholder(h, "x", 1, CF_CONVERT_FLAG_NONE, nullptr, nullptr), H(0x80070186));
  win32::CloseHandle(h);
}

TEST_F(Placeholders, AnItemCreatedInAPinnedFolderIsPinned) {
  std::filesystem::create_directories(N("r/kept"));
  HANDLE h = Open("r/kept", win32::GENERIC_READ);
  // The folder has to become a placeholder first, since a plain item cannot be pinned.
  ASSERT_EQ(CfConvertToPlaceholder(h, "d", 1, CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr), win32::S_OK);
  win32::CloseHandle(h);
  CreateFile("before.txt", "b", 1);
  ASSERT_EQ(Pin("r/kept", CF_PIN_STATE_PINNED), win32::S_OK);
  // The pin is taken from the folder that directly holds the new item, here kept, not from the
  // base folder of the call. The files made beside it before and after must stay unpinned.
  CreateFile("kept\\new.txt", "n", 1);
  CreateFile("after.txt", "a", 1);
  EXPECT_EQ(StandardOf("r/kept/new.txt").head.PinState, CF_PIN_STATE_PINNED);
  EXPECT_EQ(StandardOf("r/after.txt").head.PinState, CF_PIN_STATE_UNSPECIFIED);
  EXPECT_EQ(StandardOf("r/before.txt").head.PinState, CF_PIN_STATE_UNSPECIFIED);
}

TEST_F(Placeholders, APinChangeReachesAWatcherAsModified) {
  std::filesystem::create_directories(N("r/tree/deeper"));
  for (const char* rel : {"r/tree", "r/tree/deeper"}) {
    HANDLE h = Open(rel, win32::GENERIC_READ);
    ASSERT_EQ(CfConvertToPlaceholder(h, "d", 1, CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr), win32::S_OK);
    win32::CloseHandle(h);
  }
  CreateFile("tree/deeper/leaf.txt", "leaf", 2);
  // A plain file inside the tree, which the recursive pin must pass over without failing and
  // without converting it.
  std::ofstream(N("r/tree/plain.txt")) << "p";

  // Opened after the tree is built and only for attribute changes, so the creations above do not
  // show up as records.
  auto watch = dirchanges::Watch::Open(N("r"), dirchanges::kChangeAttributes);
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_EQ(Pin("r/tree", CF_PIN_STATE_PINNED, CF_SET_PIN_FLAG_RECURSE), win32::S_OK);

  auto [ctx, cancel] = with_timeout(Context::background(), 10s);
  bool seen = false;
  while (!seen) {
    auto changes = (*watch)->Read(ctx);
    ASSERT_TRUE(changes) << changes.error().message();
    for (const auto& r : changes->records) {
      // The leaf lies two folders below the pinned one, so its record proves both the recursion
      // and the report. Other records may come in any order and are ignored.
      if (r.action == dirchanges::Action::Modified && r.name == "tree/deeper/leaf.txt") seen = true;
    }
  }
  EXPECT_EQ(StandardOf("r/tree/deeper/leaf.txt").head.PinState, CF_PIN_STATE_PINNED);
  EXPECT_EQ(StandardOf("r/tree").head.PinState, CF_PIN_STATE_PINNED);
  EXPECT_EQ(StateOf("r/tree/plain.txt"), CF_PLACEHOLDER_STATE_NO_STATES);
  // The recursive call skipped this file quietly, but naming it directly is an error.
  EXPECT_EQ(Pin("r/tree/plain.txt", CF_PIN_STATE_PINNED), H(0x80070178));
  EXPECT_EQ(Pin("r/tree", 5), win32::E_INVALIDARG);
}

TEST_F(Placeholders, AnEditorWithoutWriteSharingBlocksWritesAndOplocksUntilKilled) {
  std::ofstream(N("r/held.docx")) << "report";
  const std::string control = win.volumes().root() + "/editors";
  std::filesystem::create_directories(control);
  ::setenv("ZX_EDITOR_CONTROL_DIR", control.c_str(), 1);
  ::setenv("ZX_EDITOR_SHARE_MODE", "1", 1);  // FILE_SHARE_READ, as a word processor holds a document
  // The program reports success and returns while the editor goes on holding the document, so the
  // editor's process has to be found through the control folder.
  auto started = fs::RunProgram({ZX_EDITOR_BIN, N("r/held.docx")});
  ::unsetenv("ZX_EDITOR_SHARE_MODE");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->exit_code, 0) << started->output;
  int pid = 0;
  for (const auto& entry : std::filesystem::directory_iterator(control)) {
    if (entry.path().extension() == ".editor") std::ifstream(entry.path()) >> pid;
  }
  // Also guards the kill below, where 0 or a negative number would signal a whole group of
  // processes.
  ASSERT_GT(pid, 0);

  HANDLE writer = Open("r/held.docx", win32::GENERIC_WRITE, kShareAll);
  EXPECT_EQ(writer, win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_SHARING_VIOLATION);
  HANDLE oplock = win32::INVALID_HANDLE_VALUE;
  // The same sharing violation as for the writer above, here returned as an HRESULT instead of
  // through the last error.
  EXPECT_EQ(CfOpenFileWithOplock(W("r/held.docx").c_str(), CF_OPEN_FILE_FLAG_EXCLUSIVE, &oplock), H(0x80070020));
  // Reading is shared.
  HANDLE reader = Open("r/held.docx", win32::GENERIC_READ, kShareAll);
  EXPECT_NE(reader, win32::INVALID_HANDLE_VALUE);
  win32::CloseHandle(reader);

  // This signal cannot be caught, so the editor gets no chance to let go of the file: its hold
  // must end with the process.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(zx::testing::WaitFor([&] {
    // The last try that succeeds leaves its handle in writer, to be closed before the exclusive
    // oplock is asked for.
    writer = Open("r/held.docx", win32::GENERIC_WRITE, kShareAll);
    return writer != win32::INVALID_HANDLE_VALUE;
  }));
  win32::CloseHandle(writer);
  EXPECT_EQ(CfOpenFileWithOplock(W("r/held.docx").c_str(), CF_OPEN_FILE_FLAG_EXCLUSIVE, &oplock), win32::S_OK);
  // An exclusive oplock lets later opens in, as Windows breaks the oplock for them.
  writer = Open("r/held.docx", win32::GENERIC_WRITE, kShareAll);
  EXPECT_NE(writer, win32::INVALID_HANDLE_VALUE);
  win32::CloseHandle(writer);
  CfCloseHandle(oplock);
}

// The layer writes and drops data with the file's own calls, which move the file's time until
// it is put back: a reader of the state in the meantime must not take the placeholder for one
// modified since it was in sync (the provider would then send its unchanged content again).
TEST_F(Placeholders, AReaderNeverSeesAnInSyncPlaceholderOutOfSyncWhileItsDataLeaves) {
  Convert("r/left.txt", std::string(4096, 'x'), "left-id");
  std::atomic<bool> stop{false};
  std::atomic<int> outOfSync{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      // Asks by two separate calls, because the state bits and the information record could each
      // show the moved time on their own.
      if ((StateOf("r/left.txt") & kInSync) == 0 || StandardOf("r/left.txt").head.InSyncState != CF_IN_SYNC_STATE_IN_SYNC)
        ++outOfSync;
      ++reads;
    }
  });
  // Many rounds give the reader chances to fall between the change of the data and the restoring
  // of the time. From the second round on no data is left, and the call must succeed all the same.
  for (int i = 0; i < 1000; ++i) {
    HANDLE exclusive = win32::INVALID_HANDLE_VALUE;
    ASSERT_EQ(CfOpenFileWithOplock(W("r/left.txt").c_str(), CF_OPEN_FILE_FLAG_EXCLUSIVE, &exclusive), win32::S_OK);
    EXPECT_EQ(DehydrateWith(exclusive), win32::S_OK);
    CfCloseHandle(exclusive);
  }
  stop = true;
  // Joined first, so both counts are final when they are checked.
  reader.join();
  // Without a single read, the zero below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(outOfSync.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
}  // namespace zx::platform::cfapi
