// What Explorer does in the demo user's registered sync root reaches the user's channels as typed
// requests, and the test, standing where the provider's handlers will, answers each one from the
// daemon it runs against.

#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "platform/cfapi/driver.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"
#include "provider/cldapi/execute.hpp"
#include "provider/drive_interface/drivehttp/requests.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;
using namespace std::chrono_literals;

const std::string kImage = "C:\\Program Files\\Editor\\editor.exe";

class ExplorerInTheWorld : public ProviderWorld {
 protected:
  cldapi::EntryInfoRequest entry(std::string kind, const zx::uuid::Bytes& parent, const zx::uuid::Bytes& id) const {
    cldapi::EntryInfoRequest e;
    e.DriveFSType = std::move(kind);
    e.Info.CollUUID = userInfo->DefaultCollUUID;
    e.Info.ParentUUID = parent;
    e.Info.EntryUUID = id;
    auto v = drivetype::NewVersion();
    e.Info.Version.assign(v->begin(), v->end());
    e.Info.HasBeenCreatedOnServer = "1";
    e.Info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return e;
  }

  // A placeholder in the sync root: a file of `size` bytes, dehydrated, or a folder populated on
  // its first listing.
  void placeholder(const std::string& rel, const cldapi::EntryInfoRequest& e, std::int64_t size = 0) const {
    const bool folder = e.DriveFSType == "DIR";
    auto wide = *win32::ToWide(rel);
    auto identity = identity::Marshal(e);
    ASSERT_TRUE(identity) << identity.error().message();
    cf::CF_PLACEHOLDER_CREATE_INFO info{};
    info.RelativeFileName = wide.c_str();
    info.FsMetadata.BasicInfo.FileAttributes = folder ? win32::FILE_ATTRIBUTE_DIRECTORY : win32::FILE_ATTRIBUTE_NORMAL;
    info.FsMetadata.FileSize.QuadPart = size;
    info.FileIdentity = identity->data();
    info.FileIdentityLength = static_cast<win32::DWORD>(identity->size());
    info.Flags = folder ? cf::CF_PLACEHOLDER_CREATE_FLAG_NONE : cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    win32::DWORD processed = 0;
    ASSERT_EQ(cf::CfCreatePlaceholders(win32::ToWide(syncRoot())->c_str(), &info, 1, cf::CF_CREATE_FLAG_NONE,
                                       &processed),
              win32::S_OK);
  }

  template <class R>
  R take(zx::Channel<R>& chan) {
    std::optional<R> got;
    EXPECT_TRUE(zx::testing::WaitFor([&] { return (got = chan.try_receive()).has_value(); })) << "no request";
    return got.value_or(R{});
  }

  void expectFromEditor(const cldapi::RequestContext& rc, const std::string& rel, const cldapi::EntryInfoRequest& e) {
    EXPECT_EQ(rc.UserID, kDemoUser);
    EXPECT_EQ(rc.FullPath, syncRoot() + "\\" + rel);
    EXPECT_TRUE(rc.FullPath.starts_with("C:\\")) << rc.FullPath;
    EXPECT_EQ(rc.EntryInfo.DriveFSType, e.DriveFSType);
    EXPECT_EQ(rc.EntryInfo.Info.CollUUID, e.Info.CollUUID);
    EXPECT_EQ(rc.EntryInfo.Info.ParentUUID, e.Info.ParentUUID);
    EXPECT_EQ(rc.EntryInfo.Info.EntryUUID, e.Info.EntryUUID);
    EXPECT_EQ(rc.EntryInfo.Info.Version, e.Info.Version);
    EXPECT_EQ(rc.CbContext, user->CbContext);
    EXPECT_EQ(rc.CbKeys.ConnectionKey, connectionKey);
    EXPECT_NE(rc.CbKeys.TransferKey, 0);
    EXPECT_EQ(rc.ProcessInfo.ImagePath, kImage);
    EXPECT_EQ(rc.ProcessInfo.CommandLine, editor.command_line);
    EXPECT_EQ(rc.ProcessInfo.ProcessID, 4242u);
  }

  // The folder's entries as the daemon lists them, answered as placeholders, population then off.
  void answerListing(const cldapi::FetchPlaceholderRequest& request) {
    auto page = user->DriveFuncs.BrowseDir(Context(), kDemoUser, syncRoot(), request.EntryInfo, daemonAddr(), {}, 100,
                                           uuid::format(uuid::random_v4()));
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::u16string> names;
    std::vector<std::vector<std::uint8_t>> identities;
    for (const auto& e : page->Entries) {
      if (e.Deleted) continue;
      auto child = entry(e.Type, request.EntryInfo.Info.EntryUUID, *e.GetEntryUUID());
      child.Info.Version.assign(e.Version.begin(), e.Version.end());
      names.push_back(*win32::ToWide(e.Name));
      auto bytes = identity::Marshal(child);
      ASSERT_TRUE(bytes) << bytes.error().message();
      identities.push_back(std::move(*bytes));
    }
    std::vector<cldapi::CreatePlaceHolderInfo> infos(names.size());
    for (std::size_t i = 0; i < infos.size(); ++i) {
      infos[i].RelativeFileName = names[i].c_str();
      infos[i].FsMetadata.BasicInfo.FileAttributes = win32::FILE_ATTRIBUTE_DIRECTORY;
      infos[i].FileIdentity = identities[i].data();
      infos[i].FileIdentityLength = static_cast<win32::DWORD>(identities[i].size());
      infos[i].Flags = cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    }
    cldapi::OpParamTransferPlaceholders params;
    params.Flags = cf::CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
    params.PlaceholderTotalCount = static_cast<std::int64_t>(infos.size());
    params.PlaceholderArray = infos.data();
    params.PlaceholderCount = static_cast<std::uint32_t>(infos.size());
    ASSERT_TRUE(cldapi::CfExecuteTransferPlaceholder(
        cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS, request.CbKeys), params));
  }

  const cf::driver::Process editor{4242, kImage, kImage + " --password=x notes.txt"};
};

TEST_F(ExplorerInTheWorld, TheDemoUserIsServedOnItsRegisteredRoot) {
  EXPECT_EQ(userInfo->UserID, kDemoUser);
  EXPECT_EQ(userInfo->RootDirVersion.size(), 32u);
  EXPECT_EQ(second->GetUserID(), kDemoUser);
  auto info = cldapi::CfGetSyncRootInfoByPath(syncRoot(), static_cast<std::uint32_t>(kDemoUser.size()), {});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(std::string(info->SyncRootIdentity.begin(), info->SyncRootIdentity.end()), kDemoUser);
  usercontext::UserContextMap users;
  users.Store(kDemoUser, user);
  auto found = usercontext::GetUserContextForPath(users, syncRoot() + "\\a.txt", {});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, user);
}

TEST_F(ExplorerInTheWorld, ListReadDeleteRenameAndMoveAreAnsweredFromTheirRequests) {
  const auto projects = serverFolder("Projects", userInfo->RootDirUUID);
  const auto plans = serverFolder("Projects\\Plans", projects.Info.EntryUUID);
  placeholder("Projects", projects);

  auto list = std::async(std::launch::async, [&] {
    std::vector<std::string> names;
    win32::HRESULT hr = cf::driver::List(syncRoot() + "\\Projects", &names, editor);
    return std::pair{hr, names};
  });
  auto populate = take(user->CbContext->FetchPlaceholderChan);
  expectFromEditor(populate, "Projects", projects);
  answerListing(populate);
  auto [listed, names] = list.get();
  EXPECT_EQ(listed, win32::S_OK);
  EXPECT_EQ(names, std::vector<std::string>{"Plans"});

  const auto notes = entry("FILE", userInfo->RootDirUUID, uuid::random_v4());
  const std::string content = "hello";
  placeholder("notes.txt", notes, static_cast<std::int64_t>(content.size()));
  auto read = std::async(std::launch::async, [&] {
    std::string data;
    win32::HRESULT hr = cf::driver::Read(syncRoot() + "\\notes.txt", &data, editor);
    return std::pair{hr, data};
  });
  auto fetch = take(user->CbContext->FetchDataChan);
  expectFromEditor(fetch, "notes.txt", notes);
  EXPECT_EQ(fetch.RequiredFileOffset, 0);
  EXPECT_EQ(fetch.RequiredLength, static_cast<std::int64_t>(content.size()));
  cldapi::OpParamTransferData data;
  data.BufferAddr = content.data();
  data.Offset = fetch.RequiredFileOffset;
  data.Length = fetch.RequiredLength;
  ASSERT_TRUE(cldapi::CfExecuteTransferData(cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_TRANSFER_DATA, fetch.CbKeys), data));
  auto [readHr, got] = read.get();
  EXPECT_EQ(readHr, win32::S_OK);
  EXPECT_EQ(got, content);

  auto remove = std::async(std::launch::async,
                           [&] { return cf::driver::Remove(syncRoot() + "\\Projects\\Plans", editor); });
  auto del = take(user->CbContext->DeleteRequestChan);
  EXPECT_EQ(del.FullPath, syncRoot() + "\\Projects\\Plans");
  EXPECT_EQ(del.UserID, kDemoUser);
  EXPECT_EQ(del.EntryInfo.Info.EntryUUID, plans.Info.EntryUUID);
  EXPECT_EQ(del.ProcessInfo.CommandLine, editor.command_line);
  ASSERT_TRUE(cldapi::CfExecuteAckDelete(cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_ACK_DELETE, del.CbKeys), {}));
  EXPECT_EQ(remove.get(), win32::S_OK);
  EXPECT_FALSE(platform::fs::Stat(syncRoot() + "\\Projects\\Plans").has_value());

  // A rename in place, then a move into another folder.
  struct Step {
    std::string from, to;
  } steps[] = {{"notes.txt", "renamed.txt"}, {"renamed.txt", "Projects\\renamed.txt"}};
  for (const auto& s : steps) {
    auto move = std::async(std::launch::async, [&] {
      return cf::driver::Move(syncRoot() + "\\" + s.from, syncRoot() + "\\" + s.to, editor);
    });
    auto rename = take(user->CbContext->NotifyRenameOrMoveChan);
    expectFromEditor(rename, s.from, notes);
    EXPECT_EQ(rename.FullTargetPath, syncRoot() + "\\" + s.to);
    ASSERT_TRUE(cldapi::CfExecuteAckRename(cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_ACK_RENAME, rename.CbKeys), {}));
    EXPECT_EQ(move.get(), win32::S_OK) << s.to;
    EXPECT_TRUE(platform::fs::Stat(syncRoot() + "\\" + s.to).has_value()) << s.to;
  }

  // The folders the daemon made are on the server as the user's other client reads it.
  auto coll = second->FetchDefaultCollection();
  ASSERT_TRUE(coll) << coll.error().message();
  auto tree = serverTree(**coll, second.get());
  EXPECT_TRUE(tree.contains("Projects/")) << tree.size();
  EXPECT_TRUE(tree.contains("Projects/Plans/")) << tree.size();
}

// What cannot reach a channel is refused at once: the application does not wait for the
// platform's time-out.
TEST_F(ExplorerInTheWorld, UnpostableReadsFailAtOnceAndNothingIsPostedOnceTheUserEnds) {
  cf::driver::SetTimeout(30s);
  placeholder("notes.txt", entry("FILE", userInfo->RootDirUUID, uuid::random_v4()), 5);
  auto readFailsAtOnce = [&](const std::string& why) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LT(cf::driver::Read(syncRoot() + "\\notes.txt", nullptr, editor), 0) << why;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << why;
    EXPECT_FALSE(user->CbContext->FetchDataChan.try_receive()) << why;
  };
  struct Case {
    const char* why;
    cf::CallbackFaults faults;
  } cases[] = {{"parameter size one byte off", {.param_size_delta = 1}}, {"no identity", {.no_identity = true}}};
  for (const auto& c : cases) {
    cf::SetCallbackFaults(c.faults);
    readFailsAtOnce(c.why);
  }
  cf::SetCallbackFaults({});
  handler.cancel();
  readFailsAtOnce("the user's context ended");
}

}  // namespace
}  // namespace zx::skyfold::testing
