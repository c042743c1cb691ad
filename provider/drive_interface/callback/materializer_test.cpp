/*
 * Checks how server entries become placeholder records, without asking Windows to create any.
 * Entries from entryOf go through buildTransferArray; the tests then follow the pointers in the
 * records, decode the identities and compare them with what went in. The last test sets a record's
 * result by hand and reads what logTransferPlaceholderResults left in the user's telemetry. A
 * transfer array owns the heap blocks behind its records, so these are read while the array lives
 * and before Cleanup.
 */
#include "provider/drive_interface/callback/materializer.hpp"

#include <gtest/gtest.h>

#include "platform/win32/types.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {
namespace {

namespace win32 = platform::win32;

// A filled entry that buildTransferArray accepts, so when a test spoils one field, that field
// explains the outcome. The IDs are random on each call, which keeps the entries of a page apart.
drivetype::Entry entryOf(std::string name, std::string type) {
  drivetype::Entry e;
  e.ID = drivetype::ToID(uuid::random_v4());
  e.MaintainerID = drivetype::ToID(uuid::random_v4());
  e.Name = std::move(name);
  e.Type = std::move(type);
  e.Size = 1234;
  e.LastModificationDate = "2024-05-01T10:20:30Z";
  auto v = drivetype::NewVersion();
  e.Version.assign(v->begin(), v->end());
  return e;
}

// Two different random values, so an identity with collection and parent swapped would fail the
// checks.
const uuid::Bytes kColl = uuid::random_v4(), kParent = uuid::random_v4();

TEST(Materializer, ARecordPerEntryPointsAtItsNameAndTheServersIdentity) {
  auto file = entryOf("report.pdf", "FILE");
  auto link = entryOf("Shared", "LINK");
  link.LinkedCollectionID = drivetype::ToID(uuid::random_v4());
  link.LinkedCollRootID = drivetype::ToID(uuid::random_v4());
  auto undated = entryOf("new", "DIR");
  undated.LastModificationDate.clear();
  // Taken before the build, because the undated entry gets its time from the clock during it.
  const auto before = std::chrono::system_clock::now();

  auto arr = buildTransferArray({file, link, undated}, kColl, kParent, {});
  ASSERT_TRUE(arr) << arr.error().message();
  ASSERT_EQ(arr->items.size(), 3u);
  // Three entries with two blocks each, name and identity, make six; the block of the record array
  // itself is held apart in placeholderArrayPtr.
  EXPECT_EQ(arr->heapPointers.size(), 6u);
  EXPECT_EQ(sizeof(arr->items[0]), 88u);
  const auto& rf = arr->items[0];
  EXPECT_EQ(std::u16string_view(rf.RelativeFileName), u"report.pdf");
  EXPECT_EQ(rf.FsMetadata.BasicInfo.FileAttributes, win32::FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(rf.FsMetadata.FileSize, 1234);
  EXPECT_EQ(rf.Flags, platform::cfapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC);
  const auto& b = rf.FsMetadata.BasicInfo;
  // Three equalities are enough to tie all four times to one value.
  EXPECT_TRUE(b.CreationTime == b.LastWriteTime && b.LastAccessTime == b.ChangeTime && b.CreationTime == b.ChangeTime);

  // A record carries its identity as a bare pointer and a length, so the view has to end at
  // FileIdentityLength.
  auto identityOf = [](const cldapi::CreatePlaceHolderInfo& r) {
    auto p = static_cast<const std::uint8_t*>(r.FileIdentity);
    return identity::ToEntryInfo({p, r.FileIdentityLength});
  };
  auto fileID = identityOf(rf);
  ASSERT_TRUE(fileID) << fileID.error().message();
  EXPECT_EQ(fileID->DriveFSType, "FILE");
  EXPECT_EQ(fileID->Info.CollUUID, kColl);
  EXPECT_EQ(fileID->Info.ParentUUID, kParent);
  EXPECT_EQ(uuid::format(fileID->Info.EntryUUID), file.ID.UUID());
  EXPECT_EQ(uuid::format(fileID->Info.MaintainerUUID), file.MaintainerID.UUID());
  EXPECT_EQ(fileID->Info.HasBeenCreatedOnServer, "1");

  // A link is a folder whose identity names the linked collection and its root.
  EXPECT_EQ(arr->items[1].FsMetadata.BasicInfo.FileAttributes, win32::FILE_ATTRIBUTE_DIRECTORY);
  auto linkID = identityOf(arr->items[1]);
  ASSERT_TRUE(linkID) << linkID.error().message();
  EXPECT_EQ(uuid::format(linkID->Info.LinkedCollUUID), link.LinkedCollectionID.UUID());
  EXPECT_EQ(uuid::format(linkID->Info.RootDirUUID), link.LinkedCollRootID.UUID());

  // No modification date on the server: now, for all four times.
  auto undatedID = identityOf(arr->items[2]);
  ASSERT_TRUE(undatedID);
  // The second of slack keeps this true if the identity stores time more coarsely than the clock.
  EXPECT_GE(undatedID->Info.LastLocalFSUpdate, before - std::chrono::seconds(1));
  // items is a view into heap memory that Cleanup gives back, so it must be emptied too or it
  // would dangle.
  arr->Cleanup();
  EXPECT_TRUE(arr->heapPointers.empty());
  EXPECT_TRUE(arr->items.empty());
}

TEST(Materializer, OneUnusableEntryFailsItsWholePage) {
  auto good = entryOf("fine.txt", "FILE");
  struct Case {
    const char* why;
    // The explicit length 3 keeps the zero inside the name; without it the string would end after
    // "a", a usable name.
    drivetype::Entry bad;
  } cases[] = {{"zero character", entryOf(std::string("a\0b", 3), "FILE")},
               {"no name", entryOf("", "FILE")},
               {"bad time", [] {
                  auto e = entryOf("t.txt", "FILE");
                  // A date that is present but unreadable is an error, unlike an empty one, which
                  // means now.
                  e.LastModificationDate = "yesterday";
                  return e;
                }()}};
  for (const auto& c : cases) EXPECT_FALSE(buildTransferArray({good, c.bad}, kColl, kParent, {})) << c.why;
}

TEST(Materializer, AnHResultReadsWithTheSystemsTextWhereItHasOne) {
  // Compares the prefix alone, since the system's text varies with the language of Windows.
  EXPECT_TRUE(formatHResultError(static_cast<std::int32_t>(0x80070005)).message().starts_with("HRESULT 0x80070005: "))
      << formatHResultError(static_cast<std::int32_t>(0x80070005)).message();
  EXPECT_EQ(formatHResultError(0x12345678).message(), "HRESULT 0x12345678");
}

// A record that Windows refused is reported; the page counts as done.
TEST(Materializer, ARefusedRecordIsLoggedAndRecorded) {
  auto arr = buildTransferArray({entryOf("ok.txt", "FILE"), entryOf("refused.txt", "FILE")}, kColl, kParent, {});
  ASSERT_TRUE(arr);
  // Plays the part of Windows refusing this record. The first record keeps the result it was built
  // with and must cause no event.
  arr->items[1].Result = static_cast<std::int32_t>(0x80070050);
  usercontext::NewUserContextArgs args;
  args.UserInfo = std::make_shared<usercontext::UserInfo>();
  args.UserInfo->UserID = "u1";
  args.Telemetry = telemetry::NewCollector(true);
  auto user = usercontext::NewUserContext(std::move(args));
  logTransferPlaceholderResults("C:\\r\\Docs", *arr, *user, "callback-1", {});
  auto events = user->Telemetry->GetCallbackEvent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "POST_TRANSFER_PLACEHOLDER");
  EXPECT_EQ(events[0].FullPath, "C:\\r\\Docs\\refused.txt");
  EXPECT_TRUE(events[0].ErrorMsg.starts_with("HRESULT 0x80070050")) << events[0].ErrorMsg;
}

}  // namespace
}  // namespace zx::skyfold::callback
