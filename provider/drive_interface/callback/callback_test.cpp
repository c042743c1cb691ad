// The provider's callback entries on a connected root: what Windows does to the files reaches
// the user's channels as typed requests, and what cannot be posted is refused at once.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "common/uuid.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/cfapi/journal.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/testing.hpp"
#include "platform/win32/wide.hpp"
#include "provider/cldapi/connection.hpp"
#include "provider/cldapi/execute.hpp"
#include "provider/cldapi/sync_root.hpp"
#include "provider/drive_interface/callback/callback_table.hpp"
#include "provider/drive_interface/callback/log_entries.hpp"
#include "provider/drive_interface/callback/params.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/logging/logging.hpp"
#include "provider/logging/test_support.hpp"

namespace zx::skyfold::callback {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;
using namespace std::chrono_literals;
using cldapi::CallBackContext;
using cldapi::CF_CONNECTION_KEY;
using win32::DWORD;
using win32::HRESULT;

const std::string kRoot = "C:\\Users\\u1\\Zembrix-u1";
const std::string kImage = "C:\\Program Files\\Editor\\editor.exe";
const std::string kUser = "u1";

cldapi::EntryInfoRequest Entry(std::uint8_t entry, std::string kind = "FILE") {
  cldapi::EntryInfoRequest e;
  e.DriveFSType = std::move(kind);
  e.Info.CollUUID.fill(1);
  e.Info.ParentUUID.fill(2);
  e.Info.EntryUUID.fill(entry);
  e.Info.Version.assign(32, 9);
  e.Info.HasBeenCreatedOnServer = "1";
  e.Info.LastLocalFSUpdate = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5};
  return e;
}

TEST(CallbackTable, HasTheFourteenRowsInThePlatformsOrder) {
  auto table = InitCbTable();
  const std::vector<std::uint32_t> types{0, 3, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFFFFFFFF};
  ASSERT_EQ(table.size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(static_cast<std::uint32_t>(table[i].CbType), types[i]) << "row " << i + 1;
    EXPECT_NE(table[i].CbPtr, nullptr);
  }
  auto again = InitCbTable();
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].CbPtr, again[i].CbPtr);
}

TEST(CallbackTable, NullPointersFailAndDoNothingEntriesGiveZero) {
  cf::CF_CALLBACK_INFO info{};
  cf::CF_CALLBACK_PARAMETERS params{};
  for (auto* entry : {&FetchDataCallback, &FetchPlaceholdersCallback, &NotifyDeleteCallBack,
                      &NotifyRenameOrMoveCallback, &NoOpsCancelFetchPlaceholders}) {
    EXPECT_EQ(entry(&info, nullptr), cldapi::Failed);
    EXPECT_EQ(entry(nullptr, &params), cldapi::Failed);
  }
  // An all-zero record is refused by the size check, and the entry still succeeds.
  EXPECT_EQ(FetchDataCallback(&info, &params), cldapi::Success);
  for (auto* entry : {&NoOpsValidateData, &NoOpsNotifyDehydrate, &NoOpsNotifyDehydrateCompletion, &NoOps})
    EXPECT_EQ(entry(nullptr, nullptr), 0u);
}

TEST(CallbackParams, SizeChecksNameTheStructureAndBothSizes) {
  CallBackInfo info{};
  FetchDataParam fetch;
  EXPECT_EQ(fetch.checkStructSize(info).error().message(), "fetchDataParam is nil");
  fetch.record.ParamSize = 65;
  EXPECT_EQ(fetch.checkStructSize(info).error().message(),
            "size mismatch for FetchDataParameters. Received: 65, Expected: 64");
  fetch.record.ParamSize = 64;
  EXPECT_EQ(fetch.checkStructSize(info).error().message(), "cfcbInfo is nil");
  info.StructSize = 151;
  EXPECT_EQ(fetch.checkStructSize(info).error().message(), "size mismatch for cfcbInfo. Received: 151, Expected: 152");
  info.StructSize = 152;
  EXPECT_TRUE(fetch.checkStructSize(info).has_value());
  NotifyRenameParam rename;
  rename.record.ParamSize = 12;
  EXPECT_EQ(rename.checkStructSize(info).error().message(),
            "size mismatch for NotifyRenameParam. Received: 12, Expected: 24");
}

TEST(CallbackLog, CommandLinesAreLoggedAsTheirExecutable) {
  struct Case {
    std::string image, line, logged;
  } cases[] = {
      {kImage, kImage + " --password=x", kImage},
      {kImage, "\"" + kImage + "\" --token y", kImage},
      {"", "\"C:\\a b\\t.exe\" --password=x", "C:\\a b\\t.exe"},
      {"", "tool.exe --password=x", "tool.exe"},
      {kImage, "\"C:\\other.exe --password=x", kImage},
      {"", "\"C:\\other.exe --password=x", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    cldapi::ProcessInfo p;
    p.ImagePath = c.image;
    p.CommandLine = c.line;
    EXPECT_EQ(LoggedCommandLine(p), c.logged) << c.line;
  }
}

class CallbackEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("USERPROFILE", "C:\\Users\\u1", 1);
    ASSERT_TRUE(platform::fs::MkdirAll(kRoot).has_value());
    ASSERT_TRUE(platform::fs::MkdirAll(kRoot + "\\docs").has_value());
    auto rootIdentity = identity::Marshal(Entry(0x10, "DIR"));
    ASSERT_TRUE(rootIdentity.has_value()) << rootIdentity.error().message();
    auto registered = cldapi::RegisterSyncRoot(kRoot, kUser, *rootIdentity, cf::CF_REGISTER_FLAG_NONE, {});
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    for (auto [name, entry] : {std::pair{"a.txt", 0xa1}, {"b.txt", 0xb1}, {"c.txt", 0xc1}})
      CreatePlaceholder(name, static_cast<std::uint8_t>(entry));
    cb = cldapi::NewCallBackContext(handler.ctx);
    auto connected = cldapi::ConnectSyncRoot(kRoot, *cb, table, {});
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    key = *connected;
  }
  void TearDown() override {
    cf::SetCallbackFaults({});
    if (key != 0) {
      EXPECT_TRUE(cldapi::DisconnectSyncRoot(key, {}).has_value());
    }
    handler.cancel();
    cf::driver::SetTimeout(60s);
    ::unsetenv("USERPROFILE");
  }

  // A dehydrated file of 5 bytes, or a folder populated on its first listing.
  static void CreatePlaceholder(const std::string& name, std::uint8_t entry, bool folder = false) {
    auto wide = *win32::ToWide(name);
    auto identity = *identity::Marshal(Entry(entry, folder ? "DIR" : "FILE"));
    cf::CF_PLACEHOLDER_CREATE_INFO info{};
    info.RelativeFileName = wide.c_str();
    info.FsMetadata.BasicInfo.FileAttributes = folder ? win32::FILE_ATTRIBUTE_DIRECTORY : win32::FILE_ATTRIBUTE_NORMAL;
    info.FsMetadata.FileSize.QuadPart = folder ? 0 : 5;
    info.FileIdentity = identity.data();
    info.FileIdentityLength = static_cast<DWORD>(identity.size());
    info.Flags = folder ? cf::CF_PLACEHOLDER_CREATE_FLAG_NONE : cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    DWORD processed = 0;
    ASSERT_EQ(cf::CfCreatePlaceholders(win32::ToWide(kRoot)->c_str(), &info, 1, cf::CF_CREATE_FLAG_NONE, &processed),
              win32::S_OK);
  }

  template <class R>
  R Take(zx::Channel<R>& chan) {
    std::optional<R> got;
    EXPECT_TRUE(zx::testing::WaitFor([&] { return (got = chan.try_receive()).has_value(); })) << "no request";
    return got.value_or(R{});
  }

  std::size_t Posted() const {
    return cb->FetchDataChan.size() + cb->FetchPlaceholderChan.size() + cb->DeleteRequestChan.size() +
           cb->NotifyRenameOrMoveChan.size() + cb->RenameOrMoveCompletionChan.size() +
           cb->NotifyOpenCompletionChan.size() + cb->NotifyCloseCompletionChan.size() +
           cb->NotifyDeleteCompletionChan.size() + cb->CancelFetchDataChan.size();
  }

  void ExpectFromEditor(const cldapi::RequestContext& rc, const std::string& name, std::uint8_t entry) {
    EXPECT_EQ(rc.UserID, kUser);
    EXPECT_EQ(rc.FullPath, kRoot + "\\" + name);
    EXPECT_EQ(rc.EntryInfo.Info.EntryUUID, Entry(entry).Info.EntryUUID);
    EXPECT_EQ(rc.EntryInfo.DriveFSType, "FILE");
    EXPECT_EQ(rc.ProcessInfo.ImagePath, kImage);
    EXPECT_EQ(rc.ProcessInfo.CommandLine, editor.command_line);
    EXPECT_EQ(rc.ProcessInfo.ProcessID, 4242u);
    EXPECT_EQ(rc.CbContext, cb);
    EXPECT_EQ(rc.CbKeys.ConnectionKey, key);
    EXPECT_NE(rc.CbKeys.TransferKey, 0);
    ASSERT_EQ(rc.RequestID.size(), 36u);
    EXPECT_EQ(rc.RequestID[14], '4');
    EXPECT_TRUE(rc.Trace.starts_with("callback-") && rc.Trace.size() == 15u) << rc.Trace;
    EXPECT_TRUE(requestIDs.insert(rc.RequestID).second) << "request id reused";
    EXPECT_TRUE(traces.insert(rc.Trace).second) << "trace reused";
  }

  // The action's result and how long it took, run beside the test that answers for it.
  struct Timed {
    HRESULT hr = 0;
    std::chrono::steady_clock::duration took{};
  };
  static Timed Time(const std::function<HRESULT()>& action) {
    auto start = std::chrono::steady_clock::now();
    HRESULT hr = action();
    return {hr, std::chrono::steady_clock::now() - start};
  }

  std::vector<cldapi::CbRegistration> table = InitCbTable();
  win32::testing::TempWindows win;
  zx::Cancellable handler = zx::with_cancel(zx::Context());
  std::shared_ptr<CallBackContext> cb;
  CF_CONNECTION_KEY key = 0;
  std::set<std::string> requestIDs, traces;
  const cf::driver::Process editor{4242, kImage, kImage + " --password=x a.txt"};
};

TEST_F(CallbackEntriesTest, ReadDeleteAndRenameReachTheirChannelsAsTypedRequests) {
  cf::driver::SetTimeout(300ms);  // nobody answers here
  (void)cf::driver::Read(kRoot + "\\a.txt", nullptr, editor);
  auto fetch = Take(cb->FetchDataChan);
  ExpectFromEditor(fetch, "a.txt", 0xa1);
  EXPECT_EQ(fetch.RequiredFileOffset, 0);
  EXPECT_EQ(fetch.RequiredLength, 5);
  EXPECT_NE(fetch.CbKeys.RequestKey, 0);

  (void)cf::driver::Remove(kRoot + "\\b.txt", editor);
  ExpectFromEditor(Take(cb->DeleteRequestChan), "b.txt", 0xb1);

  (void)cf::driver::Move(kRoot + "\\c.txt", kRoot + "\\docs\\..\\d.txt", editor);
  auto rename = Take(cb->NotifyRenameOrMoveChan);
  ExpectFromEditor(rename, "c.txt", 0xc1);
  EXPECT_EQ(rename.FullTargetPath, kRoot + "\\d.txt");
  // The read that nobody answered was cancelled when it gave up.
  if (auto cancel = cb->CancelFetchDataChan.try_receive()) {
    EXPECT_EQ(cancel->FullPath, kRoot + "\\a.txt");
  }
  EXPECT_EQ(Posted(), 0u) << "one request per action";
}

// The test stands where the provider's handler will: it takes each request and answers it.
TEST_F(CallbackEntriesTest, ListingAndReadingAreAnsweredFromTheirRequests) {
  CreatePlaceholder("folder", 0xf1, true);
  auto list = std::async(std::launch::async, [&] {
    std::vector<std::string> names;
    HRESULT hr = cf::driver::List(kRoot + "\\folder", &names, editor);
    return std::pair{hr, names};
  });
  auto populate = Take(cb->FetchPlaceholderChan);
  EXPECT_EQ(populate.FullPath, kRoot + "\\folder");
  EXPECT_EQ(populate.EntryInfo.DriveFSType, "DIR");
  EXPECT_EQ(populate.EntryInfo.Info.EntryUUID, Entry(0xf1).Info.EntryUUID);
  cldapi::OpParamTransferPlaceholders none;
  none.Flags = cf::CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
  ASSERT_TRUE(cldapi::CfExecuteTransferPlaceholder(
                  cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS, populate.CbKeys), none)
                  .has_value());
  auto [hr, names] = list.get();
  EXPECT_EQ(hr, win32::S_OK);
  EXPECT_TRUE(names.empty());

  auto read = std::async(std::launch::async, [&] {
    std::string data;
    HRESULT hr = cf::driver::Read(kRoot + "\\a.txt", &data, editor);
    return std::pair{hr, data};
  });
  auto fetch = Take(cb->FetchDataChan);
  ExpectFromEditor(fetch, "a.txt", 0xa1);
  const std::string content = "hello";
  cldapi::OpParamTransferData data;
  data.BufferAddr = content.data();
  data.Offset = fetch.RequiredFileOffset;
  data.Length = fetch.RequiredLength;
  ASSERT_TRUE(
      cldapi::CfExecuteTransferData(cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_TRANSFER_DATA, fetch.CbKeys), data)
          .has_value());
  auto [readHr, got] = read.get();
  EXPECT_EQ(readHr, win32::S_OK);
  EXPECT_EQ(got, content);
}

// Whatever keeps a request from its channel, the application waiting on it fails at once.
TEST_F(CallbackEntriesTest, UnpostableRequestsAreRefusedAtOnce) {
  cf::driver::SetTimeout(30s);
  struct Case {
    const char* name;
    cf::CallbackFaults faults;
  } cases[] = {{"parameter size one byte off", {.param_size_delta = 1}},
               {"no identity", {.no_identity = true}}};
  for (const auto& c : cases) {
    cf::SetCallbackFaults(c.faults);
    auto read = Time([&] { return cf::driver::Read(kRoot + "\\a.txt", nullptr, editor); });
    EXPECT_LT(read.hr, 0) << c.name;
    EXPECT_LT(read.took, 10s) << c.name;
    auto remove = Time([&] { return cf::driver::Remove(kRoot + "\\b.txt", editor); });
    EXPECT_LT(remove.hr, 0) << c.name;
    EXPECT_LT(remove.took, 10s) << c.name;
    EXPECT_TRUE(platform::fs::Stat(kRoot + "\\b.txt").has_value()) << c.name;
    auto move = Time([&] { return cf::driver::Move(kRoot + "\\c.txt", kRoot + "\\e.txt", editor); });
    EXPECT_LT(move.hr, 0) << c.name;
    EXPECT_LT(move.took, 10s) << c.name;
    EXPECT_EQ(Posted(), 0u) << c.name;
  }
}

TEST_F(CallbackEntriesTest, AZeroTransferKeyIsDroppedWithItsLogLine) {
  logging::testing::LogFolder logs;
  ASSERT_TRUE(logging::InitGlobalLogFile(4, "dev", logging::WithJSON()));
  cf::driver::SetTimeout(300ms);  // no key to answer with: the platform's time-out ends it
  cf::SetCallbackFaults({.zero_transfer_key = true});
  EXPECT_LT(cf::driver::Read(kRoot + "\\a.txt", nullptr, editor), 0);
  EXPECT_EQ(Posted(), 0u);
  bool logged = false;
  for (const auto& line : logs.Lines("Skyfold_dev.json"))
    logged |= line.find("[Callback] failed to get request context") != std::string::npos &&
              line.find("transferKey is nil") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(CallbackEntriesTest, AfterTheUserContextEndsNothingIsPostedAndReadsFailAtOnce) {
  cf::driver::SetTimeout(30s);
  handler.cancel();
  auto read = Time([&] { return cf::driver::Read(kRoot + "\\a.txt", nullptr, editor); });
  EXPECT_LT(read.hr, 0);
  EXPECT_LT(read.took, 10s);
  auto list = Time([&] { return cf::driver::Remove(kRoot + "\\b.txt", editor); });
  EXPECT_LT(list.hr, 0);
  EXPECT_LT(list.took, 10s);
  EXPECT_EQ(Posted(), 0u);
}

// A post waiting on a full channel gives up once the user's context ends, and the request is
// refused rather than left to the platform's time-out.
TEST_F(CallbackEntriesTest, APostWaitingOnAFullChannelGivesUpWhenTheContextEnds) {
  cf::driver::SetTimeout(30s);
  while (cb->FetchDataChan.size() < cldapi::cbChanBufferSize) ASSERT_TRUE(cb->Post(cldapi::FetchDataRequest{}));
  std::atomic<HRESULT> hr{1};
  std::thread reader([&] { hr = cf::driver::Read(kRoot + "\\a.txt", nullptr, editor); });
  // The callback is stuck behind the full channel until the context ends.
  ASSERT_TRUE(zx::testing::WaitFor([] {
    for (const auto& e : cf::Journal())
      if (e.kind == cf::JournalEntry::Kind::kCallback && e.type == cf::CF_CALLBACK_TYPE_FETCH_DATA) return true;
    return false;
  }));
  EXPECT_EQ(hr.load(), 1);
  auto start = std::chrono::steady_clock::now();
  handler.cancel();
  reader.join();
  EXPECT_LT(hr.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(CallbackEntriesTest, ACommandLinePasswordStaysOutOfTheLogFiles) {
  logging::testing::LogFolder logs;
  ASSERT_TRUE(logging::InitGlobalLogFile(4, "dev", logging::WithJSON()));
  ASSERT_TRUE(logging::AddLogFileHook("Skyfold_dev_u1.json", kUser, 4));
  auto fileIdentity = *identity::Marshal(Entry(0xa1));
  auto path = *win32::ToWide("\\Users\\u1\\Zembrix-u1\\a.txt");
  auto image = *win32::ToWide(kImage);
  auto line = *win32::ToWide(kImage + " --password=x a.txt");
  cf::CF_PROCESS_INFO process{};
  process.StructSize = sizeof process;
  process.ProcessId = 4242;
  process.ImagePath = image.c_str();
  process.CommandLine = line.c_str();
  cf::CF_CALLBACK_INFO info{};
  info.StructSize = sizeof info;
  info.ConnectionKey = key;
  info.CallbackContext = cb.get();
  info.VolumeDosName = u"C:";
  info.NormalizedPath = path.c_str();
  info.SyncRootIdentity = kUser.data();
  info.SyncRootIdentityLength = static_cast<DWORD>(kUser.size());
  info.FileIdentity = fileIdentity.data();
  info.FileIdentityLength = static_cast<DWORD>(fileIdentity.size());
  info.TransferKey = 7;
  info.ProcessInfo = &process;
  cf::CF_CALLBACK_PARAMETERS params{};
  params.ParamSize = 8;
  EXPECT_EQ(NoOpsCancelFetchPlaceholders(&info, &params), 0u);

  bool logged = false;
  for (const char* file : {"Skyfold_dev.json", "Skyfold_dev_u1.json"})
    for (const auto& l : logs.Lines(file)) {
      EXPECT_EQ(l.find("password=x"), std::string::npos) << l;
      logged |= l.find("cancel_fetch_placeholders") != std::string::npos && l.find("editor.exe") != std::string::npos;
    }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace zx::skyfold::callback
