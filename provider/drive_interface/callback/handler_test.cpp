/*
 * Runs the real callback handler on its own thread over an in-process user context and checks what
 * it does with posted requests. Each test replaces entries in `services` before calling start(),
 * posts requests through the callback context, and then waits for recorded calls or telemetry
 * events, since the work happens on other threads. The gate holds handlers in place for the limit
 * test, and TearDown opens it before stopping the handler.
 */
#include "provider/drive_interface/callback/handler.hpp"

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "provider/cldapi/callback_context.hpp"

namespace zx::skyfold::callback {
namespace {

using namespace std::chrono_literals;

const std::string kRoot = "C:\\sync\\Zembrix-u1";
// The same folder as kRoot in different letter case, used to check that paths are compared without
// regard to case.
const std::string kRootOtherCase = "c:\\SYNC\\zembrix-U1";

// Reads the thread count that Linux reports for this process, or returns 0 when no such line can
// be read.
std::size_t ThreadsOfProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "Threads:" is eight characters long, so the number is parsed from index 8; stoul skips the
    // blanks before it.
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// A gate that held handlers wait on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Counts passes still available: open(3) lets three waiters through, and passes opened before
  // anyone waits are kept.
  std::size_t opened = 0;
  void open(std::size_t n = 1) {
    std::lock_guard lock(mu);
    opened += n;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return opened > 0; });
    --opened;
  }
};

// A user context over its own channels, the handler running with the test's services.
class CallbackHandler : public ::testing::Test {
 protected:
  // Builds the context without starting the handler, which leaves a test free to change services,
  // ignored paths and folder states first.
  void SetUp() override {
    usercontext::NewUserContextArgs args;
    args.Ctx = life.ctx;
    args.UserInfo = std::make_shared<usercontext::UserInfo>();
    args.UserInfo->UserID = "u1";
    args.UserInfo->SyncRootPath = kRoot;
    args.CbContext = cldapi::NewCallBackContext(life.ctx);
    args.Telemetry = telemetry::NewCollector(true);
    // Belongs to the user context and not to `services`, so it is fixed here; its "temp" entries
    // show when a rename completion reaches it.
    args.HandleRenameTempCompletion = [this](const cldapi::RenameOrMoveCompletionRequest& r, const zx::log::Entry&) {
      called("temp " + r.FullPath);
      return zx::Status{};
    };
    user = usercontext::NewUserContext(std::move(args));
  }

  void TearDown() override {
    // A failed assertion leaves handlers waiting at the gate: let them end before the handler stops.
    gate.open(1 << 20);
    life.cancel();
    // The runner is not joinable when a test never started it or has already joined it.
    if (runner.joinable()) runner.join();
  }

  void start() {
    // The services are copied into the option, so changes made to the fixture's member after
    // start() returns do not reach the running handler.
    runner = std::thread([this] { RunCallbackHandler(*user, ready, {WithCallbackServices(services)}); });
    // The handler closes `ready` without sending, so the closed-channel error is the expected sign
    // that it is taking requests.
    ASSERT_TRUE(ready.receive().error().is(zx::kErrChannelClosed));
  }

  // Fills the fields common to the request types; tests add target or source paths where a type
  // needs them.
  template <class R>
  R request(const std::string& rel, std::string kind = "FILE") const {
    R r;
    r.FullPath = kRoot + "\\" + rel;
    r.UserID = "u1";
    r.Trace = "callback-abc123";
    r.CbContext = user->CbContext;
    r.EntryInfo.DriveFSType = std::move(kind);
    return r;
  }

  void called(std::string what) {
    // Handlers run on pool threads, so the list of calls is touched only under the lock.
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  }
  void resetCalls() {
    std::lock_guard lock(mu);
    calls.clear();
  }
  // Returns a copy, so a test can compare it while handlers go on adding calls.
  std::vector<std::string> callsSoFar() {
    std::lock_guard lock(mu);
    return calls;
  }

  // The type has to match exactly, so asking for "NotifyDelete" leaves out "NotifyDelete-queued".
  std::vector<telemetry::CallbackEvent> eventsOf(const std::string& type) const {
    std::vector<telemetry::CallbackEvent> out;
    for (auto& e : user->Telemetry->GetCallbackEvent())
      if (e.Type == type) out.push_back(e);
    return out;
  }

  zx::Cancellable life = zx::with_cancel(zx::Context());
  std::shared_ptr<usercontext::UserContext> user;
  callbackServices services = defaultCallbackServices();
  zx::Channel<std::monostate> ready{0};
  Gate gate;
  std::thread runner;
  std::mutex mu;
  std::vector<std::string> calls;
};

// Holds 1024 deletes at the gate with another 1024 queued, then shows that a fetch still gets
// through and that queued deletes start only as running ones end.
TEST_F(CallbackHandler, ALimitedKindWaitsAtItsLimitWithoutAThreadWhileUnlimitedKindsStartAtOnce) {
  std::atomic<std::size_t> deletes{0};
  std::atomic<bool> fetched{false};
  services.handleANotifyDelete = [&](UserContext&, zx::Channel<cldapi::RequestContext>&,
                                     const cldapi::RequestContext&) -> zx::Status {
    // Counted before waiting at the gate, so the number shows handlers that have started, not
    // those that have finished.
    ++deletes;
    gate.pass();
    return {};
  };
  services.serveFetchDataCallback = [&](const cldapi::FetchDataRequest&, UserContext&) { fetched = true; };
  start();
  const std::size_t before = ThreadsOfProcess();
  // Twice the limit: the second half waits behind the limiter, on no thread of its own.
  for (int i = 0; i < 2048; ++i) {
    ASSERT_TRUE(user->CbContext->Post(request<cldapi::NotifyDeleteRequest>(fmt::format("f{}.txt", i))));
  }
  ASSERT_TRUE(zx::testing::WaitFor([&] { return deletes.load() == kCallbackLimit; }, 60s)) << deletes.load();
  ASSERT_TRUE(user->CbContext->Post(request<cldapi::FetchDataRequest>("big.bin")));
  EXPECT_TRUE(zx::testing::WaitFor([&] { return fetched.load(); }, 60s));
  // Checked again after the fetch ran: had the limiter let more through in the meantime, the count
  // would be above 1024.
  EXPECT_EQ(deletes.load(), kCallbackLimit);
  // The 1024 held handlers may each occupy a thread, and 64 is slack. A thread for each queued
  // request as well would add about 2048 and break the bound.
  EXPECT_LT(ThreadsOfProcess(), before + kCallbackLimit + 64);

  gate.open();  // one ends: the 1025th starts
  EXPECT_TRUE(zx::testing::WaitFor([&] { return deletes.load() == kCallbackLimit + 1; }, 60s));
  // With the single pass before, 2049 passes serve 2048 handlers, so none stays blocked.
  gate.open(2048);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return deletes.load() == 2048; }, 60s)) << deletes.load();
  EXPECT_TRUE(zx::testing::WaitFor([&] { return !eventsOf("NotifyDelete").empty(); }));
  EXPECT_FALSE(eventsOf("NotifyDelete-queued").empty());
}

// The delete completion is posted first and must leave no telemetry at all, while the close
// completion leaves one queued and one final event.
TEST_F(CallbackHandler, CompletionsAreLoggedAndOnlyTheCloseCompletionIsRecorded) {
  start();
  ASSERT_TRUE(user->CbContext->Post(request<cldapi::NotifyDeleteCompletion>("gone.txt")));
  ASSERT_TRUE(user->CbContext->Post(request<cldapi::NotifyCloseCompletionRequest>("notes.txt")));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !eventsOf("NotifyCloseCompletion").empty(); }));
  auto closed = eventsOf("NotifyCloseCompletion");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].FullPath, kRoot + "\\notes.txt");
  EXPECT_EQ(closed[0].ErrorMsg, "");
  EXPECT_EQ(eventsOf("NotifyCloseCompletion-queued").size(), 1u);
  // Goes through events of every type, so a queued or skipped entry for the deleted file would
  // fail the test too.
  for (const auto& e : user->Telemetry->GetCallbackEvent()) EXPECT_NE(e.FullPath, kRoot + "\\gone.txt") << e.Type;
}

TEST_F(CallbackHandler, RequestsOnIgnoredPathsAreSkippedWithoutTheirHandlers) {
  services.handleRename = [&](const cldapi::NotifyRenameOrMoveRequest& r, UserContext&, const zx::log::Entry&) {
    called("rename " + r.FullPath);
    return zx::Status{};
  };
  services.handleFetchCallback = [&](const cldapi::FetchPlaceholderRequest& r, UserContext&, const std::string&,
                                     std::string_view, const zx::log::Entry&, MaterializerI&) {
    called("fetch " + r.FullPath);
    return fetchCallbackResult{};
  };
  // The ignored folder is stored as "Restoring" while the rename uses "restoring", so a match
  // needs both the subfolder and the case rule to hold.
  user->IgnorePath.Store(kRoot + "\\Restoring", {});
  start();
  auto rename = request<cldapi::NotifyRenameOrMoveRequest>("restoring\\a.txt");
  rename.FullTargetPath = kRoot + "\\restoring\\b.txt";
  ASSERT_TRUE(user->CbContext->Post(rename));
  ASSERT_TRUE(user->CbContext->Post(request<cldapi::FetchPlaceholderRequest>("Restoring\\Sub", "DIR")));
  // The "-skipped" events are awaited first; without them an empty call list could simply mean
  // that nothing had been served yet.
  ASSERT_TRUE(zx::testing::WaitFor([&] {
    return !eventsOf("NotifyRenameOrMove-skipped").empty() && !eventsOf("FetchPlaceholder-skipped").empty();
  }));
  EXPECT_TRUE(callsSoFar().empty());
  EXPECT_TRUE(eventsOf("NotifyRenameOrMove").empty());
  EXPECT_TRUE(eventsOf("FetchPlaceholder").empty());
  // A skipped listing must not leave a state behind, or a later request for the folder would find
  // it in progress or done.
  EXPECT_FALSE(user->DirStateTracker->Load(kRoot + "\\Restoring\\Sub").has_value());
}

// Checks routing by path alone: same parent means rename, another folder inside the root means
// move, and a target outside the root means move out.
TEST_F(CallbackHandler, RenamesAndCompletionsGoWhereTheirPathsSay) {
  services.handleRename = [&](const cldapi::NotifyRenameOrMoveRequest& r, UserContext&, const zx::log::Entry&) {
    called("rename " + r.FullTargetPath);
    return zx::Status{};
  };
  services.handleNotifyMove = [&](const cldapi::NotifyRenameOrMoveRequest& r, UserContext&, const std::string& parent,
                                  const zx::log::Entry&) {
    called("move " + r.FullTargetPath + " into " + parent);
    return zx::Status{};
  };
  services.handleMoveOutSyncRootScope = [&](const cldapi::NotifyRenameOrMoveRequest& r, UserContext&,
                                            const zx::log::Entry&) {
    called("out " + r.FullTargetPath);
    return zx::Status{};
  };
  services.handleMoveCompletion = [&](const cldapi::RenameOrMoveCompletionRequest& r, const zx::log::Entry&) {
    called("moved " + r.FullPath);
    return zx::Status{};
  };
  start();
  // The fourth case targets "Zembrix-u10", which begins with the root's text but is a different
  // folder, so a plain prefix test would wrongly call it a move. The fifth changes only the case
  // of the root and must still count as inside.
  struct Case {
    std::string from, to, expect;
  } cases[] = {
      {kRoot + "\\a.txt", kRoot + "\\b.txt", "rename " + kRoot + "\\b.txt"},
      {kRoot + "\\a.txt", kRoot + "\\Docs\\a.txt", "move " + kRoot + "\\Docs\\a.txt into " + kRoot + "\\Docs"},
      {kRoot + "\\a.txt", "C:\\Users\\demo\\a.txt", "out C:\\Users\\demo\\a.txt"},
      {kRoot + "\\a.txt", kRoot + "0\\a.txt", "out " + kRoot + "0\\a.txt"},
      {kRoot + "\\a.txt", kRootOtherCase + "\\Docs\\a.txt",
       "move " + kRootOtherCase + "\\Docs\\a.txt into " + kRootOtherCase + "\\Docs"},
  };
  for (const auto& c : cases) {
    auto r = request<cldapi::NotifyRenameOrMoveRequest>("x");
    r.FullPath = c.from;
    r.FullTargetPath = c.to;
    // Cleared before each post, so the comparison with a one-element list also proves that no
    // second handler was called.
    resetCalls();
    ASSERT_TRUE(user->CbContext->Post(r));
    EXPECT_TRUE(zx::testing::WaitFor([&] { return callsSoFar() == std::vector<std::string>{c.expect}; }))
        << c.expect << " got " << (callsSoFar().empty() ? "" : callsSoFar()[0]);
  }

  // A swap's temporary name goes to the temporary-file completion, after the move completion
  // when it also changed folders; any other name is marked in sync.
  resetCalls();
  // The file goes from the root into Docs and has a temporary name, so both completions apply, and
  // the list comparison fixes their order.
  auto swap = request<cldapi::RenameOrMoveCompletionRequest>("Docs\\~WRL0001.tmp");
  swap.SourcePath = kRoot + "\\report.docx";
  ASSERT_TRUE(user->CbContext->Post(swap));
  EXPECT_TRUE(zx::testing::WaitFor([&] {
    return callsSoFar() ==
           std::vector<std::string>{"moved " + swap.FullPath, "temp " + swap.FullPath};
  }));
  // Source and target share the root folder and the name is ordinary, so neither completion
  // handler is called and only the in-sync mark is tried.
  auto plain = request<cldapi::RenameOrMoveCompletionRequest>("final.docx");
  plain.SourcePath = kRoot + "\\draft.docx";
  ASSERT_TRUE(user->CbContext->Post(plain));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("RenameOrMoveCompletion").size() == 2; }));
  auto done = eventsOf("RenameOrMoveCompletion");
  EXPECT_EQ(done[0].ErrorMsg, "");
  // No placeholder stands there in this test: the mark fails with the path named.
  EXPECT_TRUE(done[1].ErrorMsg.starts_with("failed to mark in sync from path " + plain.FullPath)) << done[1].ErrorMsg;
  // Still the two calls from the swap: the plain rename added none.
  EXPECT_EQ(callsSoFar().size(), 2u);
}

// The listing is stubbed to succeed without touching any state, so the change to TransferDone and
// the removal of the pin entry must come from the code around it.
TEST_F(CallbackHandler, AListedFolderIsDoneAndAnOpenCarriesItsTrace) {
  std::string openTrace;
  services.handleFetchCallback = [](const cldapi::FetchPlaceholderRequest&, UserContext&, const std::string&,
                                    std::string_view, const zx::log::Entry&,
                                    MaterializerI&) { return fetchCallbackResult{}; };
  services.notifyOpenCompletionHandler = [&](const zx::Context&, zx::Channel<cldapi::RequestContext>& toDebouncer,
                                             const zx::log::Entry&, const cldapi::NotifyOpenCompletionRequest& r) {
    // Compares addresses, to show that the handler receives the user's own debouncer channel and
    // not a copy.
    EXPECT_EQ(&toDebouncer, &user->ToOpenDebouncer);
    called("open " + r.Trace);
    return zx::Status{};
  };
  // Starts from in-progress, so finding TransferDone afterwards proves a change and not a leftover
  // value.
  user->DirStateTracker->Store(kRoot + "\\Docs", usercontext::TransferState::TransferInProgress);
  user->PinnedDirRescaning.Store(kRoot + "\\Docs", {});
  start();
  ASSERT_TRUE(user->CbContext->Post(request<cldapi::FetchPlaceholderRequest>("Docs", "DIR")));
  ASSERT_TRUE(user->CbContext->Post(request<cldapi::NotifyOpenCompletionRequest>("notes.txt")));
  // The event is awaited before the state is read, which relies on the outcome being stored before
  // the event is recorded.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !eventsOf("FetchPlaceholder").empty(); }));
  EXPECT_EQ(user->DirStateTracker->Load(kRoot + "\\Docs"), usercontext::TransferState::TransferDone);
  EXPECT_FALSE(user->PinnedDirRescaning.Load(kRoot + "\\Docs").has_value());
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !eventsOf("NotifyOpenCompletion").empty(); }));
  EXPECT_EQ(callsSoFar(), std::vector<std::string>{"open callback-abc123-open"});
  EXPECT_EQ(eventsOf("NotifyOpenCompletion")[0].Trace, "callback-abc123-open");
  // The queued event has to carry the suffixed trace as well, so the suffix must be added before
  // the request waits at the limiter.
  EXPECT_EQ(eventsOf("NotifyOpenCompletion-queued")[0].Trace, "callback-abc123-open");
}

TEST_F(CallbackHandler, TheHandlerEndsWithTheUsersContext) {
  start();
  life.cancel(zx::Error("user signed out"));
  // Returning from join shows that the loop, the readers, the pool and the workers have all ended;
  // a worker that ignored the context would hang the test here.
  runner.join();
  // After the user's context has ended, posting must report failure instead of leaving a request
  // that nobody will serve.
  EXPECT_FALSE(user->CbContext->Post(request<cldapi::NotifyCloseCompletionRequest>("late.txt")));
}

}  // namespace
}  // namespace zx::skyfold::callback
