// The user's callback handler running in the demo user's world: what Explorer and applications
// do in the sync root reaches the handler through the platform, and the handler answers.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cfapi/driver.hpp"
#include "platform/win32/error.hpp"
#include "provider/drive_interface/callback/answers.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/callback/temp_file.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;
using namespace std::chrono_literals;

class HandlerInTheWorld : public ProviderWorld {
 protected:
  void SetUp() override {
    ProviderWorld::SetUp();
    if (HasFatalFailure()) return;
    user->Telemetry = telemetry::NewCollector(true);
    user->HandleRenameTempCompletion = [](const cldapi::RenameOrMoveCompletionRequest& r, const zx::log::Entry& log) {
      return callback::HandleRenameCompletionTempFile(r, log);
    };
    // Renames are carried out at the drive client elsewhere; here each is allowed as it comes.
    services.handleRename = [](const cldapi::NotifyRenameOrMoveRequest& r, callback::UserContext&,
                               const zx::log::Entry&) -> zx::Status {
      callback::answerRename(r.CbKeys, 0);
      return {};
    };
    services.handleANotifyDelete = [this](callback::UserContext&, zx::Channel<cldapi::RequestContext>&,
                                          const cldapi::RequestContext& rc) -> zx::Status {
      ++deletesSent;
      callback::answerDelete(rc.CbKeys, 0);
      return {};
    };
  }

  void TearDown() override {
    handler.cancel();
    if (runner.joinable()) runner.join();
    ProviderWorld::TearDown();
  }

  void startHandler() {
    runner = std::thread([this] { callback::RunCallbackHandler(*user, ready, {callback::WithCallbackServices(services)}); });
    ASSERT_TRUE(ready.receive().error().is(zx::kErrChannelClosed));
  }

  // A file of `size` bytes with nothing on disk, or a folder populated on demand.
  void create(const std::string& name, const cldapi::EntryInfoRequest& e, std::int64_t size = 0) {
    auto made = placeholder::CreateAPlaceholder(syncRoot(), {.EntryInfo = e, .RelativeName = name, .FileSize = size}, {});
    ASSERT_TRUE(made) << made.error().message();
  }

  std::size_t eventsOf(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& e : user->Telemetry->GetCallbackEvent()) n += e.Type == type;
    return n;
  }

  callback::callbackServices services = callback::defaultCallbackServices();
  zx::Channel<std::monostate> ready{0};
  std::thread runner;
  std::atomic<int> deletesSent{0};
  const cf::driver::Process word{5150, "C:\\Program Files\\Office\\WINWORD.EXE", "WINWORD.EXE /n report.docx"};
};

// Word saves by renaming the document to ~WRL0001.tmp and writing the new one at the old name.
TEST_F(HandlerInTheWorld, ASaveBySwapLeavesTheNewFileAPlaceholderOfTheOldEntryNotInSync) {
  startHandler();
  const auto report = entryOfKind("FILE");
  create("report.docx", report, 3);
  const std::string path = syncRoot() + "\\report.docx";
  ASSERT_EQ(cf::driver::Move(path, syncRoot() + "\\~WRL0001.tmp", word), win32::S_OK);
  ASSERT_TRUE(platform::fs::WriteFile(path, "the new report"));
  placeholder::Info info;
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] {
        auto got = placeholder::StateAndInfoFromPath(path);
        if (got) info = *got;
        return got && got->IsPlaceholder;
      },
      30s));
  EXPECT_FALSE(info.IsPlaceholderInSync);
  EXPECT_EQ(info.EntryInfo.Info.EntryUUID, report.Info.EntryUUID);
  EXPECT_EQ(info.EntryInfo.Info.Version, report.Info.Version);
  EXPECT_EQ(info.StandardInfo.OnDiskDataSize, 14);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return eventsOf("RenameOrMoveCompletion") == 1; }));
  for (const auto& e : user->Telemetry->GetCallbackEvent()) {
    EXPECT_EQ(e.ErrorMsg, "") << e.Type;
    EXPECT_EQ(e.CommandLine, "WINWORD.EXE") << e.Type;  // never the arguments
  }

  // Closing the document: one close completion.
  int id = 0;
  ASSERT_EQ(cf::driver::Open(path, win32::GENERIC_READ, win32::FILE_SHARE_READ, &id, word), win32::S_OK);
  ASSERT_EQ(cf::driver::Close(id), win32::S_OK);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return eventsOf("NotifyCloseCompletion") == 1; }));
  EXPECT_TRUE(zx::testing::WaitFor([&] { return eventsOf("NotifyOpenCompletion") == 1; }));
}

// A restore moving a folder out: Explorer's listing fails at once and the restore's own delete
// goes through, and the drive client hears of neither.
TEST_F(HandlerInTheWorld, UnderAnIgnoredPathAListingFailsAtOnceAndADeleteGoesThrough) {
  cf::driver::SetTimeout(30s);
  create("Restoring", entryOfKind("DIR"));
  user->IgnorePath.Store(syncRoot() + "\\restoring", {});
  startHandler();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> names;
  EXPECT_LT(cf::driver::List(syncRoot() + "\\Restoring", &names, word), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(cf::driver::Remove(syncRoot() + "\\Restoring", word), win32::S_OK);
  EXPECT_FALSE(platform::fs::Stat(syncRoot() + "\\Restoring").has_value());
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] { return eventsOf("FetchPlaceholder-skipped") == 1 && eventsOf("NotifyDelete-skipped") == 1; }));
  EXPECT_EQ(deletesSent.load(), 0);
  EXPECT_EQ(eventsOf("NotifyDelete"), 0u);
}

// Windows may ask about the provider's own removals and renames as if the user made them: they
// are allowed at once and the drive client hears of none.
TEST_F(HandlerInTheWorld, TheProvidersOwnRemovalsAndRenamesAreAllowedWithoutReachingTheDriveClient) {
  std::atomic<int> renamesSent{0};
  services.handleRename = [&](const cldapi::NotifyRenameOrMoveRequest& r, callback::UserContext&,
                              const zx::log::Entry&) -> zx::Status {
    ++renamesSent;
    callback::answerRename(r.CbKeys, 0);
    return {};
  };
  create("gone.txt", entryOfKind("FILE"), 4);
  create("Gone", entryOfKind("DIR"));
  create("old.txt", entryOfKind("FILE"), 4);
  startHandler();
  cf::driver::SetTimeout(30s);
  cf::driver::NotifyOwnChanges(true);
  struct Off {
    ~Off() { cf::driver::NotifyOwnChanges(false); }
  } off;
  for (const auto& [name, kind] : {std::pair{"gone.txt", "FILE"}, std::pair{"Gone", "DIR"}}) {
    const bool shared = placeholder::IsEntryShared(*user, entryOfKind(kind));
    auto removed = placeholder::UnPinRemoveWithUpdateMaps(path(name), shared, *user, *user->Trackers, {});
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(platform::fs::Stat(path(name)).has_value()) << name;
  }
  auto renamed = user->Trackers->OsRenameWrapper(path("old.txt"), path("new.txt"), "FILE", {});
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_TRUE(platform::fs::Stat(path("new.txt")).has_value());
  EXPECT_EQ(deletesSent.load(), 0);
  EXPECT_EQ(renamesSent.load(), 0);
  EXPECT_FALSE(user->OwnChanges->Covers(path("gone.txt")));

  // The user's own delete still reaches the delete handling.
  create("mine.txt", entryOfKind("FILE"), 4);
  EXPECT_EQ(cf::driver::Remove(path("mine.txt"), word), win32::S_OK);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return deletesSent.load() == 1; }));
}

}  // namespace
}  // namespace zx::skyfold::testing
