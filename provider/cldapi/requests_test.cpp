#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/test_wait.hpp"
#include "provider/cldapi/callback_context.hpp"

namespace zx::skyfold::cldapi {
namespace {

TEST(RequestContext, OnlyAFileIsNotAFolder) {
  for (const char* type : {"DIR", "LINK", "", "file"}) {
    RequestContext rc;
    rc.EntryInfo.DriveFSType = type;
    EXPECT_TRUE(rc.IsFolder()) << type;
  }
  RequestContext file;
  file.EntryInfo.DriveFSType = "FILE";
  EXPECT_FALSE(file.IsFolder());
}

TEST(EntryInfoRequest, OnlyTheRootDirectoryIdGivesAccessToTheTrueRoot) {
  EntryInfoRequest e;
  e.DriveFSType = "LINK";
  e.Info.LinkedCollUUID[3] = 7;
  EXPECT_FALSE(e.LinkHasAccessToTrueRoot());
  ASSERT_TRUE(e.GetLinkedCollRootID().has_value());
  ASSERT_TRUE(e.GetEntryUUID().has_value());
  EXPECT_EQ(*e.GetEntryUUID(), zx::uuid::Bytes{});
  for (const char* type : {"FILE", "DIR", "LINK"}) {
    e.DriveFSType = type;
    e.Info.RootDirUUID[15] = 1;
    EXPECT_TRUE(e.LinkHasAccessToTrueRoot()) << type;
    EXPECT_EQ(e.GetLinkedCollRootID()->at(15), 1);
  }
}

TEST(Requests, EachKindAnswersItsTypeTextAndItsContextAlone) {
  NotifyRenameOrMoveRequest rename;
  rename.UserID = "u1";
  rename.FullPath = "C:\\Users\\u1\\Zembrix-u1\\a.txt";
  rename.FullTargetPath = "C:\\Users\\u1\\Zembrix-u1\\b.txt";
  rename.RenameFlags = 4;
  const CbRequestI& asRequest = rename;
  EXPECT_EQ(asRequest.CbType(), "NotifyRenameOrMove");
  RequestContext rc = asRequest.GetRequestContext();
  EXPECT_EQ(rc.UserID, "u1");
  EXPECT_EQ(rc.FullPath, rename.FullPath);

  std::pair<std::unique_ptr<CbRequestI>, const char*> kinds[] = {
      {std::make_unique<FetchDataRequest>(), "FetchData"},
      {std::make_unique<CancelFetchDataRequest>(), "CancelFetchData"},
      {std::make_unique<FetchPlaceholderRequest>(), "FetchPlaceholder"},
      {std::make_unique<NotifyRenameOrMoveRequest>(), "NotifyRenameOrMove"},
      {std::make_unique<RenameOrMoveCompletionRequest>(), "RenameOrMoveCompletion"},
      {std::make_unique<NotifyDeleteRequest>(), "NotifyDelete"},
      {std::make_unique<NotifyCloseCompletionRequest>(), "NotifyCloseCompletion"},
      {std::make_unique<NotifyOpenCompletionRequest>(), "NotifyOpenCompletion"},
  };
  for (const auto& [request, text] : kinds) {
    EXPECT_EQ(request->CbType(), text);
  }
}

TEST(CallBackContext, ChannelsHoldCbChanBufferSizeRequestsThenAPostWaitsUntilTheContextEnds) {
  auto [ctx, cancel] = zx::with_cancel(zx::Context());
  auto cb = NewCallBackContext(ctx);
  EXPECT_EQ(cb->FetchDataChan.capacity(), 1024u);
  EXPECT_EQ(cb->NotifyDeleteCompletionChan.capacity(), 1024u);
  EXPECT_EQ(cb->DeleteRequestChan.size(), 0u);
  for (std::size_t i = 0; i < cbChanBufferSize; ++i) {
    NotifyDeleteRequest r;
    r.CbContext = cb;
    ASSERT_TRUE(cb->Post(std::move(r)).has_value()) << i;
  }
  EXPECT_EQ(cb->DeleteRequestChan.size(), cbChanBufferSize);

  std::atomic<bool> returned{false};
  zx::Status last;
  std::thread poster([&, cb = cb] {
    last = cb->Post(NotifyDeleteRequest{});
    returned = true;
  });
  // Another kind's channel is not held up by the full one.
  EXPECT_TRUE(cb->Post(FetchPlaceholderRequest{}).has_value());
  EXPECT_FALSE(zx::testing::WaitFor([&] { return returned.load(); }, std::chrono::milliseconds(50)));
  cancel();
  EXPECT_TRUE(zx::testing::WaitFor([&] { return returned.load(); }));
  poster.join();
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(last.error().is(zx::kErrCanceled)) << last.error().message();
  // Once the handler has stopped, nothing more is posted, and what was left is discarded: the
  // requests' references to the record go with them.
  auto after = cb->Post(FetchPlaceholderRequest{});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is(zx::kErrCanceled));
  EXPECT_EQ(cb->DeleteRequestChan.size(), 0u);
  EXPECT_EQ(cb->FetchPlaceholderChan.size(), 0u);
  std::weak_ptr<CallBackContext> weak = cb;
  cb.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(CallBackContext, AContextThatHasEndedTakesNoPosts) {
  auto [ctx, cancel] = zx::with_cancel(zx::Context());
  cancel();
  auto cb = NewCallBackContext(ctx);
  NotifyDeleteCompletion r;
  r.CbContext = cb;
  auto posted = cb->Post(std::move(r));
  ASSERT_FALSE(posted.has_value());
  EXPECT_TRUE(posted.error().is(zx::kErrCanceled));
}

}  // namespace
}  // namespace zx::skyfold::cldapi
