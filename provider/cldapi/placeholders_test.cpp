// Placeholder operations, information queries and the answers to callbacks, against the
// cloud-files stand-in in a connected root.

#include "provider/cldapi/placeholders.hpp"

#include <future>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/wide.hpp"
#include "provider/cldapi/check.hpp"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/execute.hpp"
#include "provider/cldapi/placeholder_info.hpp"
#include "provider/cldapi/printers.hpp"
#include "provider/cldapi/test_support.hpp"

namespace zx::skyfold::cldapi {
namespace {

namespace win32 = platform::win32;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::vector<std::uint8_t> Identity(std::string_view text) { return {text.begin(), text.end()}; }

class PlaceholderOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root.Connect().has_value()); }

  // In-sync placeholder records of the names, which must outlive the records.
  std::vector<CreatePlaceHolderInfo> Records(const std::vector<std::u16string>& names, std::int64_t size,
                                             Clock::time_point when) {
    std::vector<CreatePlaceHolderInfo> records;
    for (const auto& name : names) {
      records.push_back(FillCreatePlaceholderInfo(name.c_str(), when, size, win32::FILE_ATTRIBUTE_NORMAL,
                                                  cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC, identity.data(),
                                                  static_cast<std::uint32_t>(identity.size())));
    }
    return records;
  }

  HANDLE Open(const std::string& name) {
    auto wide = *win32::ToWide(root.Path(name));
    HANDLE h = win32::CreateFileW(wide.c_str(), win32::FILE_READ_ATTRIBUTES | win32::FILE_WRITE_ATTRIBUTES,
                                  win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE, nullptr,
                                  win32::OPEN_EXISTING, win32::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(h, win32::INVALID_HANDLE_VALUE) << name;
    return h;
  }

  void CreateOne(const std::string& name, std::int64_t size) {
    const std::vector<std::u16string> names = {*win32::ToWide(name) + u'\0'};
    auto records = Records(names, size, Clock::now());
    auto created = CreatePlaceholders(testing::kConnectedRoot, records.data(), 1, 0, log.Entry());
    ASSERT_TRUE(created.has_value()) << created.error().message();
  }

  testing::ConnectedRoot root;
  testing::RecordedLog log;
  std::vector<std::uint8_t> identity = Identity("identity-of-entry");
};

TEST(FileTimes, ConvertBothWays) {
  const Clock::time_point unixEpoch{};
  EXPECT_EQ(ConvertToWindowsFileTime(unixEpoch), 116444736000000000);
  // 1601 itself lies outside what a point in time of nanoseconds holds; its last whole second
  // before 1970 does not.
  EXPECT_EQ(ConvertToWindowsFileTime(unixEpoch - 1s + 999ns), 116444735990000009);
  EXPECT_EQ(ConvertToWindowsFileTime(unixEpoch + 1s + 250ns), 116444736010000002);
  EXPECT_EQ(ConvertFromWindowsFileTime(116444736000000000), unixEpoch);
  EXPECT_EQ(ConvertFromWindowsFileTime(0), Clock::time_point{});
  const auto t = Clock::time_point(std::chrono::duration_cast<Clock::duration>(1734567890123456700ns));
  EXPECT_EQ(ConvertFromWindowsFileTime(ConvertToWindowsFileTime(t)), t);
}

TEST(CreateRecords, FillSetsAllFourTimesAndLeavesTheResultsZero) {
  const std::u16string name = u"a.txt";
  const std::uint8_t id[3] = {1, 2, 3};
  const auto when = Clock::time_point{} + 1000s;
  auto r = FillCreatePlaceholderInfo(name.c_str(), when, 42, win32::FILE_ATTRIBUTE_NORMAL, 2, id, 3);
  const auto t = ConvertToWindowsFileTime(when);
  EXPECT_EQ(r.FsMetadata.BasicInfo.CreationTime, t);
  EXPECT_EQ(r.FsMetadata.BasicInfo.LastAccessTime, t);
  EXPECT_EQ(r.FsMetadata.BasicInfo.LastWriteTime, t);
  EXPECT_EQ(r.FsMetadata.BasicInfo.ChangeTime, t);
  EXPECT_EQ(r.FsMetadata.FileSize, 42);
  EXPECT_EQ(r.FileIdentity, id);
  EXPECT_EQ(r.FileIdentityLength, 3u);
  EXPECT_EQ(r.Flags, 2u);
  EXPECT_EQ(r.Result, 0);
  EXPECT_EQ(r.CreateUsn, 0);
}

TEST(CreateRecords, CopiesThatDoNotFitNameTheCountCopied) {
  std::vector<std::uint8_t> idBlock(3);
  std::vector<WCHAR> nameBlock(4);
  const std::vector<std::uint8_t> id = {1, 2, 3, 4, 5};
  auto st = CopyToHeapForPlaceholderInfo(idBlock, id, nameBlock, u"ab");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to copy file identity to memory block. bytesCopied: 3, fileIdentityLength: 5");
  idBlock.resize(5);
  st = CopyToHeapForPlaceholderInfo(idBlock, id, nameBlock, std::u16string_view(u"abcdef\0", 7));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "failed to copy relative file name to memory block. bytesCopied: 4, len(relativeName): 7");
  ASSERT_TRUE(CopyToHeapForPlaceholderInfo(idBlock, id, nameBlock, std::u16string_view(u"abc\0", 4)).has_value());
  EXPECT_EQ(idBlock, id);
  EXPECT_EQ(std::u16string(nameBlock.data()), u"abc");
}

TEST_F(PlaceholderOpsTest, CreateCountsTheEntriesAndAFailureCountsNone) {
  std::vector<std::u16string> names = {std::u16string(u"f.txt\0", 6), std::u16string(u"g.txt\0", 6)};
  auto records = Records(names, 10, Clock::now());
  auto created = CreatePlaceholders(testing::kConnectedRoot, records.data(), 2, 0, log.Entry());
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(*created, 2u);
  auto traced = log.hook->Records("[CfApi] created placeholders successfully");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].level, zx::log::Level::Trace);
  EXPECT_EQ(std::get<std::uint64_t>(traced[0].fields.at("numEntriesProcessed")), 2u);
  // A new name beside an existing one: the platform processes one, the call still fails.
  names = {std::u16string(u"h.txt\0", 6), std::u16string(u"f.txt\0", 6)};
  records = Records(names, 10, Clock::now());
  created = CreatePlaceholders(testing::kConnectedRoot, records.data(), 2, 0, log.Entry());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(records[0].Result, 0);
  EXPECT_NE(records[1].Result, 0);
  EXPECT_TRUE(PlatformCodeOf(created.error()).has_value());
  EXPECT_TRUE(platform::fs::Stat(root.Path("h.txt")).has_value());
  // No records at all is no failure.
  created = CreatePlaceholders(testing::kConnectedRoot, nullptr, 0, 0, log.Entry());
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, 0u);
}

TEST_F(PlaceholderOpsTest, AnEmptyIdentityIsRefusedBeforeThePlatformIsCalled) {
  ASSERT_TRUE(platform::fs::WriteFile(root.Path("plain.txt"), "data").has_value());
  CreateOne("p.txt", 4);
  HANDLE plain = Open("plain.txt"), p = Open("p.txt");
  const std::vector<std::uint8_t> empty;
  for (auto st : {ConvertToPlaceholder(plain, empty, 0, {}), UpdatePlaceholderIdentity(p, empty, {}),
                  UpdateFileSizeAndIdentity(p, 9, empty, {})}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "file identity is empty");
  }
  auto state = GetPlaceholderState(plain);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, 0u);
  EXPECT_TRUE(IsNotPlaceholder(*state));
  EXPECT_FALSE(IsPlaceholder(*state));
  auto info = GetPlaceholderStandardInfo(p, static_cast<std::uint32_t>(identity.size()));
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->FileIdentity, identity);
  win32::CloseHandle(plain);
  win32::CloseHandle(p);
}

TEST_F(PlaceholderOpsTest, AnIdentityUpdateLeavesSizeTimesAndAttributesAlone) {
  CreateOne("u.txt", 1234);
  HANDLE h = Open("u.txt");
  auto before = GetFileBasicInfo(h);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  const auto next = Identity("the-next-identity-of-it");
  ASSERT_TRUE(UpdatePlaceholderIdentity(h, next, {}).has_value());
  auto after = GetFileBasicInfo(h);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->CreationTime, before->CreationTime);
  EXPECT_EQ(after->LastWriteTime, before->LastWriteTime);
  // The change time is the file system's own and moves with any change of the metadata.
  EXPECT_EQ(after->FileAttributes, before->FileAttributes);
  EXPECT_EQ(platform::fs::Stat(root.Path("u.txt"))->size, 1234);
  auto info = GetPlaceholderBasicInfo(h, static_cast<std::uint32_t>(next.size()));
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->FileIdentity, next);
  // The size and the identity together.
  ASSERT_TRUE(UpdateFileSizeAndIdentity(h, 99, identity, {}).has_value());
  EXPECT_EQ(platform::fs::Stat(root.Path("u.txt"))->size, 99);
  EXPECT_EQ(GetPlaceholderBasicInfo(h, static_cast<std::uint32_t>(identity.size()))->FileIdentity, identity);
  win32::CloseHandle(h);
}

TEST_F(PlaceholderOpsTest, InformationOfAnotherIdentityLengthFails) {
  CreateOne("i.txt", 8);
  HANDLE h = Open("i.txt");
  const auto n = static_cast<std::uint32_t>(identity.size());
  auto shorter = GetPlaceholderStandardInfo(h, n - 1);
  ASSERT_FALSE(shorter.has_value());
  EXPECT_TRUE(PlatformCodeOf(shorter.error()).has_value()) << shorter.error().message();
  auto longer = GetPlaceholderBasicInfo(h, n + 1);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().message(), fmt::format("returnedLength {} does not match infoBufferLength {}", 28 + n, 29 + n));
  auto none = GetPlaceholderBasicInfo(h, 0);
  ASSERT_FALSE(none.has_value());
  auto standard = GetPlaceholderStandardInfo(h, n);
  ASSERT_TRUE(standard.has_value());
  EXPECT_EQ(standard->InSyncState, cf::CF_IN_SYNC_STATE_IN_SYNC);
  auto text = standard->ToString();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(fmt::format("FileIdentityLength: {}\nFileIdentity: 6964656e", n)), std::string::npos) << *text;
  EXPECT_EQ(text->find("OnDiskDataSize: "), 0u);
  win32::CloseHandle(h);
}

TEST_F(PlaceholderOpsTest, AConvertedFileDehydratesToAPartialInSyncPlaceholder) {
  ASSERT_TRUE(platform::fs::WriteFile(root.Path("doc.txt"), std::string(10000, 'x')).has_value());
  HANDLE h = Open("doc.txt");
  ASSERT_TRUE(ConvertToPlaceholder(h, identity, 0, {}).has_value());
  ASSERT_TRUE(CfSetInSyncState(h, cf::CF_IN_SYNC_STATE_IN_SYNC).has_value());
  ASSERT_TRUE(CfSetPinState(h, cf::CF_PIN_STATE_UNPINNED, cf::CF_SET_PIN_FLAG_NONE).has_value());
  EXPECT_EQ(GetPlaceholderBasicInfo(h, static_cast<std::uint32_t>(identity.size()))->PinState, cf::CF_PIN_STATE_UNPINNED);
  win32::CloseHandle(h);

  auto p = OpenFileForDehydrate(root.Path("doc.txt"), {});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(UpdatePlaceholderWithFlag(*p, cf::CF_UPDATE_FLAG_DEHYDRATE).has_value());
  auto state = GetPlaceholderState(*p);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(IsNotInSync(*state));
  const std::string text = PlaceholderStateString(*state);
  for (const char* name : {"CF_PLACEHOLDER_STATE_PLACEHOLDER", "CF_PLACEHOLDER_STATE_IN_SYNC",
                           "CF_PLACEHOLDER_STATE_PARTIAL"}) {
    EXPECT_NE(text.find(name), std::string::npos) << text;
  }
  EXPECT_NE(text.find(" | "), std::string::npos);
  EXPECT_TRUE(CfCloseHandle(*p).has_value());
  EXPECT_EQ(platform::fs::Stat(root.Path("doc.txt"))->size, 10000);
}

TEST_F(PlaceholderOpsTest, ARevertedPlaceholderIsAPlainFileAgain) {
  ASSERT_TRUE(platform::fs::WriteFile(root.Path("r.txt"), "abc").has_value());
  HANDLE h = Open("r.txt");
  ASSERT_TRUE(ConvertToPlaceholder(h, identity, 0, {}).has_value());
  EXPECT_TRUE(IsPlaceholder(*GetPlaceholderState(h)));
  ASSERT_TRUE(RevertPlaceholder(h).has_value());
  EXPECT_EQ(*GetPlaceholderState(h), 0u);
  win32::CloseHandle(h);
  EXPECT_EQ(*platform::fs::ReadFile(root.Path("r.txt")), "abc");
}

TEST_F(PlaceholderOpsTest, AFailedProtectedOpenGivesNoHandle) {
  auto p = OpenFileForDehydrate(root.Path("missing.txt"), {});
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(PlatformCodeOf(p.error()).has_value());
  EXPECT_TRUE(CfCloseHandle(win32::INVALID_HANDLE_VALUE).has_value());
}

TEST_F(PlaceholderOpsTest, ATransferAfterTheReaderCancelledFailsWithTheCancelCode) {
  constexpr std::int64_t kBlock = 2 << 20;
  CreateOne("big.bin", 2 * kBlock);
  auto read = std::async(std::launch::async, [&] { return cf::driver::Read(root.Path("big.bin"), nullptr); });
  std::optional<FetchDataRequest> fetch;
  ASSERT_TRUE(zx::testing::WaitFor([&] { return (fetch = root.cb->FetchDataChan.try_receive()).has_value(); }));
  const std::string data(kBlock, 'd');
  const auto op = NewOpInfo(cf::CF_OPERATION_TYPE_TRANSFER_DATA, fetch->CbKeys);
  EXPECT_EQ(op.StructSize, 48u);
  EXPECT_EQ(op.RequestKey, fetch->CbKeys.RequestKey);
  OpParamTransferData params;
  params.BufferAddr = data.data();
  params.Length = kBlock;
  ASSERT_TRUE(CfExecuteTransferData(op, params).has_value());
  ASSERT_EQ(cf::driver::Cancel(root.Path("big.bin")), win32::S_OK);
  read.get();
  params.Offset = kBlock;
  auto second = CfExecuteTransferData(op, params);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(HasPlatformCode(second.error(), 0x8007018E)) << second.error().message();
}

template <class R>
R TakeOne(zx::Channel<R>& chan) {
  std::optional<R> got;
  EXPECT_TRUE(zx::testing::WaitFor([&] { return (got = chan.try_receive()).has_value(); })) << "no request";
  return got.value_or(R{});
}

TEST_F(PlaceholderOpsTest, DeletesAndRenamesWaitForTheirAcknowledgement) {
  CreateOne("keep.txt", 3);
  CreateOne("gone.txt", 3);
  constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
  auto refused = std::async(std::launch::async, [&] { return cf::driver::Remove(root.Path("keep.txt")); });
  auto del = TakeOne(root.cb->DeleteRequestChan);
  OpParamAckDelete no;
  no.CompletionStatus = kAccessDenied;
  ASSERT_TRUE(CfExecuteAckDelete(NewOpInfo(cf::CF_OPERATION_TYPE_ACK_DELETE, del.CbKeys), no).has_value());
  EXPECT_NE(refused.get(), win32::S_OK);
  EXPECT_TRUE(platform::fs::Stat(root.Path("keep.txt")).has_value());

  auto removed = std::async(std::launch::async, [&] { return cf::driver::Remove(root.Path("gone.txt")); });
  del = TakeOne(root.cb->DeleteRequestChan);
  ASSERT_TRUE(CfExecuteAckDelete(NewOpInfo(cf::CF_OPERATION_TYPE_ACK_DELETE, del.CbKeys), {}).has_value());
  EXPECT_EQ(removed.get(), win32::S_OK);
  EXPECT_FALSE(platform::fs::Stat(root.Path("gone.txt")).has_value());

  auto moved = std::async(std::launch::async,
                          [&] { return cf::driver::Move(root.Path("keep.txt"), root.Path("kept.txt")); });
  auto rename = TakeOne(root.cb->NotifyRenameOrMoveChan);
  ASSERT_TRUE(CfExecuteAckRename(NewOpInfo(cf::CF_OPERATION_TYPE_ACK_RENAME, rename.CbKeys), {}).has_value());
  EXPECT_EQ(moved.get(), win32::S_OK);
  EXPECT_TRUE(platform::fs::Stat(root.Path("kept.txt")).has_value());
  // An answer to a request that was already answered is the platform's error.
  EXPECT_FALSE(CfExecuteAckRename(NewOpInfo(cf::CF_OPERATION_TYPE_ACK_RENAME, rename.CbKeys), {}).has_value());
}

TEST_F(PlaceholderOpsTest, AFolderIsPopulatedWithTheTransferredPlaceholders) {
  const std::vector<std::u16string> folder = {std::u16string(u"Projects\0", 9)};
  auto record = FillCreatePlaceholderInfo(folder[0].c_str(), Clock::now(), 0, win32::FILE_ATTRIBUTE_DIRECTORY,
                                          cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC, identity.data(),
                                          static_cast<std::uint32_t>(identity.size()));
  ASSERT_TRUE(CreatePlaceholders(testing::kConnectedRoot, &record, 1, 0, {}).has_value());
  std::vector<std::string> names;
  auto listed = std::async(std::launch::async, [&] { return cf::driver::List(root.Path("Projects"), &names); });
  auto fetch = TakeOne(root.cb->FetchPlaceholderChan);
  const std::vector<std::u16string> childNames = {std::u16string(u"a.txt\0", 6), std::u16string(u"b.txt\0", 6)};
  auto children = Records(childNames, 7, Clock::now());
  OpParamTransferPlaceholders params;
  params.Flags = cf::CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
  params.PlaceholderTotalCount = 2;
  params.PlaceholderArray = children.data();
  params.PlaceholderCount = 2;
  ASSERT_TRUE(
      CfExecuteTransferPlaceholder(NewOpInfo(cf::CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS, fetch.CbKeys), params)
          .has_value());
  ASSERT_EQ(listed.get(), win32::S_OK);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  // The records are the caller's: the entries processed are not read back into them.
  EXPECT_EQ(params.EntriesProcessed, 0u);
}

}  // namespace
}  // namespace zx::skyfold::cldapi
