/*
 * Runs the await functions and the completion delegates against a test runtime whose operations
 * can be scripted to finish early, late, canceled or with an error. The await tests start a real
 * file lookup through AwaitFile and check either the object returned or the step and status at
 * which it failed. The delegate test works without an operation and follows the reference count
 * down to the final release.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/winrt/ids.hpp"
#include "provider/winrt/delegate/delegate.hpp"
#include "provider/winrt/iunknown/iunknown.hpp"
#include "provider/winrt/test_support.hpp"
#include "provider/winrt/windows/foundation/async.hpp"
#include "provider/winrt/windows/storage/storage.hpp"

namespace zx::skyfold::winrt::foundation {
namespace await_test {

namespace rt = platform::winrt;
using rt::testing::Completion;
using rt::testing::When;

class Await : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // Creates the file that file_ names, with windows_ standing for the root of drive C.
    ASSERT_TRUE(platform::fs::MkdirAll(windows_.N("Users/u1")));
    ASSERT_TRUE(platform::fs::WriteFile(windows_.N("Users/u1/a.txt"), "a"));
  }

  // Waits for a StorageFile of a path the way the provider does.
  std::expected<void*, AwaitFailure> AwaitFile(const std::string& path, const GUID& handler) {
    // Capturing by reference is enough, as the start function runs before AwaitOperation returns.
    return AwaitOperation(handler, [&]() -> zx::Result<void*> {
      auto op = storage::StorageFileGetFileFromPathAsync(path);
      if (!op) return zx::fail(op.error());
      // Hands over the bare address; from here on the waiter releases the operation.
      return op->Raw();
    });
  }

  GUID FileHandler() { return AsyncOperationCompletedHandlerIID(storage::kStorageFileSignature); }
  const std::string file_ = "C:\\Users\\u1\\a.txt";
};

TEST_F(Await, CompletedBeforeOrAfterSetCompletedGivesTheResult) {
  // In the first round the operation is finished before it gets its delegate, so the signal can be
  // up before the waiter looks; in the second the waiter may really block.
  for (When when : {When::kBeforeSetCompleted, When::kAfterSetCompleted}) {
    rt::testing::ScriptCompletions({Completion{when}});
    auto file = AwaitFile(file_, FileHandler());
    ASSERT_TRUE(file) << file.error().error.message();
    // The query adds a second reference to the same file, so the interface and the awaited result
    // are each released below.
    auto path = storage::IStorageItem(*file).QueryInterface(storage::IID_IStorageItem);
    ASSERT_TRUE(path);
    EXPECT_EQ(storage::IStorageItem(*path).GetPath().value(), file_);
    ReleaseIf(*path);
    ReleaseIf(*file);
  }
  // Unscripted, the runtime's own thread finishes it whenever it gets there.
  auto file = AwaitFile(file_, FileHandler());
  ASSERT_TRUE(file);
  ReleaseIf(*file);
}

TEST_F(Await, CanceledAndFailedOperationsGiveTheirStatus) {
  struct Case {
    Completion script;
    std::int32_t status;
  };
  // Each script is paired with the number expected in the message: a cancel gives 2, an error 3.
  // The E_FAIL code of the second does not appear in the text.
  for (const auto& [script, status] : {Case{{When::kAfterSetCompleted, rt::Canceled}, 2},
                                       Case{{When::kBeforeSetCompleted, rt::Error, platform::win32::E_FAIL}, 3}}) {
    rt::testing::ScriptCompletions({script});
    auto file = AwaitFile(file_, FileHandler());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().step, AwaitStep::kStatus);
    EXPECT_EQ(file.error().error.message(), fmt::format("async operation did not complete successfully: status {}", status));
  }
  // A path that names nothing fails in the operation, as Windows reports it.
  auto missing = AwaitFile("C:\\Users\\u1\\missing.txt", FileHandler());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 3);
}

TEST_F(Await, ADelegateOfAnotherResultTypeIsRefused) {
  // Built from the folder signature, so the delegate answers a different id from the one a file
  // operation asks for. The await must return at once, as no completion would follow.
  auto wrong = AsyncOperationCompletedHandlerIID(storage::kStorageFolderSignature);
  auto file = AwaitFile(file_, wrong);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().step, AwaitStep::kSetCompleted);
  EXPECT_EQ(HResultOf(file.error().error), platform::com::E_NOINTERFACE);
}

TEST_F(Await, AStartThatFailsIsReturnedWithoutWaiting) {
  // No operation exists here, so the message has to come back unchanged and marked as a start
  // failure.
  auto file = AwaitOperation(FileHandler(), [] { return zx::Result<void*>(zx::fail("no operation")); });
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().step, AwaitStep::kStart);
  EXPECT_EQ(file.error().error.message(), "no operation");
}

class Delegates : public testing::RuntimeTest {};

TEST_F(Delegates, FinalReleaseFreesTheDelegateAndRaisesItsSignal) {
  std::vector<std::int32_t> seen;
  auto handler = NewAsyncActionCompletedHandler(IID_AsyncActionCompletedHandler,
                                                [&](void*, void*, std::int32_t status) { seen.push_back(status); });
  // Fetched while the delegate lives, because the lookup by address gives null after the final
  // release.
  auto released = handler.Released();
  ASSERT_TRUE(released);
  void* address = handler.Raw();
  IUnknown unknown(address);
  EXPECT_FALSE(unknown.QueryInterface(iunknown::IID_IInspectable));  // a delegate is not inspectable
  // Raises the count from 1 to 2; the two releases below then leave 1 and 0, and only the second
  // raises the signal.
  auto own = unknown.QueryInterface(IID_AsyncActionCompletedHandler);
  ASSERT_TRUE(own);
  EXPECT_EQ(handler.Invoke(nullptr, 1), 0);
  EXPECT_EQ(seen, std::vector<std::int32_t>{1});
  EXPECT_EQ(unknown.Release(), 1u);  // the reference the query added
  EXPECT_FALSE(released->Raised());
  EXPECT_EQ(handler.Release(), 0u);
  EXPECT_TRUE(released->Raised());
  // Every entry of the freed address answers as for an unknown object.
  EXPECT_EQ(delegate::getInstance(address), nullptr);
}

}  // namespace await_test
}  // namespace zx::skyfold::winrt::foundation
