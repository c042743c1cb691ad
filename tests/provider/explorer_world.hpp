#pragma once

// The demo user's world with the user's callback handler serving what Explorer does in the sync
// root against the real daemon: the drive-client calls of deletes, renames and moves counted
// (and made to fail where a test says), the acknowledgements read back from the platform, the
// dialogs recorded, and the server read through the user's second client.

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "common/winpath.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/cfapi/journal.hpp"
#include "platform/dialogs/task_dialog.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/callback/temp_file.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {

class ExplorerWorld : public ProviderWorld {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    ProviderWorld::SetUp();
    if (HasFatalFailure()) return;
    platform::dialogs::UseCommonControls6();
    platform::dialogs::testing::ClearShownDialogs();
    platform::cfapi::ClearJournal();
    platform::cfapi::driver::SetTimeout(std::chrono::seconds(30));
    user->Telemetry = telemetry::NewCollector(true);
    user->HandleRenameTempCompletion = [](const cldapi::RenameOrMoveCompletionRequest& r, const zx::log::Entry& log) {
      return callback::HandleRenameCompletionTempFile(r, log);
    };
    counted(user->DriveFuncs.CallHTTPDelete, deletes, failDeletes);
    counted(user->DriveFuncs.CallHTTPRename, renames, failRenames);
    counted(user->DriveFuncs.CallHTTPMove, moves, failMoves);
    user->DeleteDebouncerInterval = deleteQuietTime;
    runner = std::thread([this] { callback::RunCallbackHandler(*user, ready); });
    ASSERT_TRUE(ready.receive().error().is(zx::kErrChannelClosed));
  }

  void TearDown() override {
    platform::cfapi::driver::NotifyOwnChanges(false);
    handler.cancel();
    if (runner.joinable()) runner.join();
    ProviderWorld::TearDown();
  }

  // The drive call counts its calls; while `fail` holds a text it answers that error instead.
  void counted(drivehttp::CallHTTPFunc& call, std::atomic<int>& calls, std::optional<std::string>& fail) {
    call = [this, real = call, &calls, &fail](const Context& ctx, const drivehttp::Form& form, std::string_view address,
                                              std::string_view route) -> zx::Status {
      ++calls;
      {
        std::lock_guard lock(failMu);
        if (fail) return zx::fail(*fail);
      }
      return real(ctx, form, address, route);
    };
  }
  void failWith(std::optional<std::string>& fail, std::optional<std::string> text) {
    std::lock_guard lock(failMu);
    fail = std::move(text);
  }

  // A folder made on the server through the daemon, left in the sync root as a placeholder.
  cldapi::EntryInfoRequest serverDir(const std::string& rel, const cldapi::EntryInfoRequest* parent = nullptr) {
    auto e = entryOfKind("DIR");
    if (parent) e.Info.ParentUUID = parent->Info.EntryUUID;
    const std::string local = path(rel);
    EXPECT_TRUE(platform::fs::MkdirAll(local));
    auto info = platform::fs::Stat(local);
    EXPECT_TRUE(info);
    drivehttp::LocalCreateRequest request{.Path = local, .UserID = kDemoUser};
    request.EntryInfo = e;
    auto sent = drivehttp::SendCreateRequest(*info, request, daemonAddr(), drivehttp::NewLocalChangesFuncs());
    EXPECT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(zx::testing::WaitFor([&] { return onServer(rel + "/"); }, std::chrono::seconds(30))) << rel;
    EXPECT_TRUE(platform::fs::Remove(local));
    auto made = placeholder::CreateAPlaceholder(zx::winpath::dir(local),
                                                {.EntryInfo = e, .RelativeName = zx::winpath::base(local)}, {});
    EXPECT_TRUE(made) << made.error().message();
    return e;
  }

  // A file stored on the server in the folder, left as a dehydrated placeholder.
  cldapi::EntryInfoRequest serverFileIn(const cldapi::EntryInfoRequest& folder, const std::string& rel,
                                        const std::string& content) {
    return serverFile(rel, content, std::chrono::seconds(60), &folder);
  }

  // A placeholder that only this machine has: its identity says it is on the server.
  cldapi::EntryInfoRequest localOnly(const std::string& rel, const std::string& kind,
                                     const cldapi::EntryInfoRequest* parent = nullptr) {
    auto e = entryOfKind(kind);
    if (parent) e.Info.ParentUUID = parent->Info.EntryUUID;
    placeholderOf(rel, e, 3);
    return e;
  }

  // The sync root's relative Windows path as the server tree names it.
  static std::string slashed(std::string rel) {
    std::ranges::replace(rel, '\\', '/');
    return rel;
  }
  // Folders end with "/".
  bool onServer(const std::string& rel) {
    auto coll = second->FetchDefaultCollection();
    EXPECT_TRUE(coll) << coll.error().message();
    return coll && serverTree(**coll, second.get()).contains(rel);
  }

  // The status the provider acknowledged the last callback of the kind on the item with; none
  // when it did not answer. The platform records an answer just after the waiting caller has it.
  std::optional<platform::cfapi::NTSTATUS> ackOf(platform::cfapi::CF_CALLBACK_TYPE type, const std::string& rel) {
    const std::string suffix = "/" + slashed(rel);
    std::optional<platform::cfapi::NTSTATUS> status;
    (void)zx::testing::WaitFor([&] {
      const auto journal = platform::cfapi::Journal();
      std::optional<platform::cfapi::CF_REQUEST_KEY> request;
      for (const auto& e : journal) {
        if (e.kind == platform::cfapi::JournalEntry::Kind::kCallback && e.type == type && e.path.ends_with(suffix))
          request = e.request;
      }
      for (const auto& e : journal) {
        if (request && e.kind == platform::cfapi::JournalEntry::Kind::kExecute && e.request == *request)
          status = e.completion;
      }
      return status.has_value();
    }, std::chrono::seconds(10));
    return status;
  }

  std::size_t eventsOf(const std::string& type, bool failed = false) const {
    std::size_t n = 0;
    for (const auto& e : user->Telemetry->GetCallbackEvent()) n += e.Type == type && (e.ErrorMsg != "") == failed;
    return n;
  }

  std::vector<std::string> dialogsShown() const {
    std::vector<std::string> out;
    for (const auto& d : platform::dialogs::testing::ShownDialogs()) out.push_back(d.main_instruction);
    return out;
  }

  // A delete that follows everything sent before it through the debouncer: once it has reached
  // the drive client, every earlier delete would have too.
  void deleteSentinel(const std::string& name) {
    localOnly(name, "FILE");
    const int before = deletes.load();
    EXPECT_EQ(platform::cfapi::driver::Remove(path(name), explorer), platform::win32::S_OK);
    EXPECT_TRUE(zx::testing::WaitFor([&] { return deletes.load() > before && user->ParentOfPendingDelete.Size() == 0; }));
  }

  // A fixture that sends bursts of deletes sets a longer one, for a loaded machine.
  std::chrono::milliseconds deleteQuietTime = usercontext::kDeleteDebouncerInterval;
  const platform::cfapi::driver::Process explorer{4242, "C:\\Windows\\explorer.exe", "C:\\Windows\\explorer.exe"};
  zx::Channel<std::monostate> ready{0};
  std::thread runner;
  std::mutex failMu;
  std::atomic<int> deletes{0}, renames{0}, moves{0};
  std::optional<std::string> failDeletes, failRenames, failMoves;
};

}  // namespace zx::skyfold::testing
