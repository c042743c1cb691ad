// Windows' actions on a connected root arrive as request records on the user's channels: a
// table of test callback entries copies what the platform hands over into requests, as the
// provider's own entries do.

#include <stdlib.h>

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "common/uuid.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/cfapi/journal.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/testing.hpp"
#include "platform/win32/wide.hpp"
#include "provider/cldapi/callback_records.hpp"
#include "provider/cldapi/connection.hpp"
#include "provider/cldapi/sync_root.hpp"
#include "provider/cldapi/test_support.hpp"

namespace zx::skyfold::cldapi {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;
using namespace std::chrono_literals;

using testing::kRoot;
const std::string kImage = "C:\\Program Files\\Editor\\editor.exe";

std::string Text(LPCWSTR wide) { return wide ? win32::FromWide(wide).value_or("") : ""; }

std::string NewRequestID() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  zx::uuid::Bytes b;
  for (auto& byte : b) byte = static_cast<std::uint8_t>(gen());
  return zx::uuid::format(b);
}

RequestContext ContextOf(const cf::CF_CALLBACK_INFO* platformInfo) {
  auto info = Mirror<CallBackInfo>(platformInfo);
  RequestContext rc;
  rc.RequestID = NewRequestID();
  rc.Trace = "callback-test";
  rc.UserID.assign(static_cast<const char*>(info.SyncRootIdentity), info.SyncRootIdentityLength);
  rc.FullPath = Text(info.VolumeDosName) + Text(info.NormalizedPath);
  rc.CbContext = static_cast<CallBackContext*>(info.CallbackContext)->shared_from_this();
  rc.CbKeys = {info.ConnectionKey, info.TransferKey, info.RequestKey};
  if (info.ProcInfo != nullptr) {
    auto p = Mirror<ProcessInfoWin>(info.ProcInfo);
    rc.ProcessInfo = {p.StructSize, p.ProcessID, Text(p.ImagePath), Text(p.PackageName), Text(p.ApplicationID),
                      Text(p.CommandLine), p.SessionID};
  }
  return rc;
}

template <class R>
void Post(R request) {
  auto cb = request.CbContext;
  ASSERT_TRUE(cb->Post(std::move(request)).has_value());
}

void OnFetchData(const cf::CF_CALLBACK_INFO* info, const cf::CF_CALLBACK_PARAMETERS* params) {
  auto p = Mirror<FetchDataParam>(params);
  FetchDataRequest r;
  static_cast<RequestContext&>(r) = ContextOf(info);
  r.Flag = p.FetchDataPayload.Flag;
  r.RequiredFileOffset = p.FetchDataPayload.RequiredFileOffset;
  r.RequiredLength = p.FetchDataPayload.RequiredLength;
  Post(std::move(r));
}

void OnNotifyDelete(const cf::CF_CALLBACK_INFO* info, const cf::CF_CALLBACK_PARAMETERS*) {
  NotifyDeleteRequest r;
  static_cast<RequestContext&>(r) = ContextOf(info);
  Post(std::move(r));
}

void OnNotifyRename(const cf::CF_CALLBACK_INFO* info, const cf::CF_CALLBACK_PARAMETERS* params) {
  auto p = Mirror<NotifyRenameParam>(params);
  auto dos = Mirror<CallBackInfo>(info).VolumeDosName;
  NotifyRenameOrMoveRequest r;
  static_cast<RequestContext&>(r) = ContextOf(info);
  r.FullTargetPath = Text(dos) + Text(p.TargetPath);
  r.RenameFlags = p.RenameFlags;
  Post(std::move(r));
}

class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("USERPROFILE", "C:\\Users\\u1", 1);
    ASSERT_TRUE(platform::fs::MkdirAll(kRoot).has_value());
    const std::vector<std::uint8_t> rootIdentity(175, 1);
    ASSERT_TRUE(RegisterSyncRoot(kRoot, "u1", rootIdentity, cf::CF_REGISTER_FLAG_NONE, {}).has_value());
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) CreatePlaceholder(name);
    cb = NewCallBackContext(handler.ctx);
    auto connected = ConnectSyncRoot(kRoot, *cb, kTable, {});
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    key = *connected;
    // Nothing answers here: each action gives up soon after its callback.
    cf::driver::SetTimeout(200ms);
  }
  void TearDown() override {
    if (key != 0) {
      EXPECT_TRUE(DisconnectSyncRoot(key, {}).has_value());
    }
    handler.cancel();
    cf::driver::SetTimeout(60s);
    ::unsetenv("USERPROFILE");
  }

  static void CreatePlaceholder(const std::string& name) {
    auto wide = *win32::ToWide(name);
    const std::string identity = "entry-" + name;
    cf::CF_PLACEHOLDER_CREATE_INFO info{};
    info.RelativeFileName = wide.c_str();
    info.FsMetadata.BasicInfo.FileAttributes = win32::FILE_ATTRIBUTE_NORMAL;
    info.FsMetadata.FileSize.QuadPart = 5;
    info.FileIdentity = identity.data();
    info.FileIdentityLength = static_cast<DWORD>(identity.size());
    info.Flags = cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    DWORD processed = 0;
    ASSERT_EQ(cf::CfCreatePlaceholders(win32::ToWide(kRoot)->c_str(), &info, 1, cf::CF_CREATE_FLAG_NONE, &processed),
              win32::S_OK);
  }

  // The one record that the action put on the channel.
  template <class R>
  R Take(zx::Channel<R>& chan) {
    std::optional<R> got;
    EXPECT_TRUE(zx::testing::WaitFor([&] { return (got = chan.try_receive()).has_value(); })) << "no request";
    if (!got) return R{};
    EXPECT_FALSE(chan.try_receive().has_value()) << "more than one request";
    return *got;
  }

  void ExpectFromEditor(const RequestContext& rc, const std::string& name) {
    EXPECT_EQ(rc.UserID, "u1");
    EXPECT_EQ(rc.FullPath, kRoot + "\\" + name);
    EXPECT_EQ(rc.ProcessInfo.ImagePath, kImage);
    EXPECT_EQ(rc.ProcessInfo.ProcessID, 4242u);
    EXPECT_EQ(rc.CbContext, cb);
    EXPECT_EQ(rc.CbKeys.ConnectionKey, key);
    EXPECT_EQ(rc.RequestID.size(), 36u);
    EXPECT_TRUE(requestIDs.insert(rc.RequestID).second) << "request id reused: " << rc.RequestID;
  }

  static constexpr CbRegistration kTable[] = {
      {cf::CF_CALLBACK_TYPE_FETCH_DATA, &OnFetchData},
      {cf::CF_CALLBACK_TYPE_NOTIFY_DELETE, &OnNotifyDelete},
      {cf::CF_CALLBACK_TYPE_NOTIFY_RENAME, &OnNotifyRename},
      {cf::CF_CALLBACK_TYPE_NONE, nullptr},
  };
  win32::testing::TempWindows win;
  zx::Cancellable handler = zx::with_cancel(zx::Context());
  std::shared_ptr<CallBackContext> cb;
  CF_CONNECTION_KEY key = 0;
  std::set<std::string> requestIDs;
  const cf::driver::Process editor{4242, kImage, kImage + " a.txt"};
};

TEST_F(CallbacksTest, ReadDeleteAndRenameEachPostOneRequestOnTheirChannel) {
  cf::driver::Read(kRoot + "\\a.txt", nullptr, editor);
  auto fetch = Take(cb->FetchDataChan);
  ExpectFromEditor(fetch, "a.txt");
  EXPECT_EQ(fetch.RequiredFileOffset, 0);
  EXPECT_EQ(fetch.RequiredLength, 5);
  EXPECT_NE(fetch.CbKeys.TransferKey, 0);
  EXPECT_NE(fetch.CbKeys.RequestKey, 0);
  // Progress on the request's keys: the platform takes the total first.
  cf::ClearJournal();
  ASSERT_TRUE(CfReportProviderProgress(fetch.CbKeys, 10, 100).has_value());
  auto journal = cf::Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].kind, cf::JournalEntry::Kind::kProgress);
  EXPECT_EQ(journal[0].transfer, fetch.CbKeys.TransferKey);
  EXPECT_EQ(journal[0].offset, 100);
  EXPECT_EQ(journal[0].length, 10);

  cf::driver::Remove(kRoot + "\\b.txt", editor);
  ExpectFromEditor(Take(cb->DeleteRequestChan), "b.txt");

  cf::driver::Move(kRoot + "\\c.txt", kRoot + "\\d.txt", editor);
  auto rename = Take(cb->NotifyRenameOrMoveChan);
  ExpectFromEditor(rename, "c.txt");
  EXPECT_EQ(rename.FullTargetPath, kRoot + "\\d.txt");
  EXPECT_EQ(rename.CbType(), "NotifyRenameOrMove");

  EXPECT_EQ(cb->FetchDataChan.size() + cb->DeleteRequestChan.size() + cb->NotifyRenameOrMoveChan.size(), 0u);
}

}  // namespace
}  // namespace zx::skyfold::cldapi
