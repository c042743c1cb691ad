/*
 * Exercises error chains: text, kind, status, typed detail and stack must all stay reachable after
 * wrapping. Two small functions make a failure and pass it on wrapped once, as ordinary callers
 * would.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace {

// is() compares addresses, so these two would differ even with equal texts.
inline constexpr zx::ErrorKind kErrNotReady{"resource not initialized"};
inline constexpr zx::ErrorKind kErrOther{"other"};

zx::Result<int> failing_lookup() { return zx::fail(kErrNotReady); }

zx::Result<int> caller() {
  auto r = failing_lookup();
  if (!r) return zx::fail(r.error().wrap("load collection"));
  return *r;
}

TEST(Error, WrapKeepsKindStatusAndText) {
  auto r = caller();
  ASSERT_FALSE(r);
  // The error from caller() is already wrapped once; this adds a second level and sets the status
  // on that level only.
  const zx::Error outer = r.error().wrap("sync").with_status(503);
  EXPECT_EQ(outer.message(), "sync: load collection: resource not initialized");
  EXPECT_TRUE(outer.is(kErrNotReady));
  EXPECT_FALSE(outer.is(kErrOther));
  EXPECT_EQ(outer.status(), 503);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "load collection: resource not initialized");
}

TEST(Error, InnerStatusIsSeenThroughWrapping) {
  zx::Error inner = zx::Error("HTTP 404").with_status(404);
  // The status sits two levels down, and neither wrapper has one of its own to hide it.
  EXPECT_EQ(inner.wrap("a").wrap("b").status(), 404);
  EXPECT_FALSE(zx::Error("plain").status().has_value());
}

TEST(Error, KindWithOwnTextAndWrapAs) {
  zx::Error e(kErrNotReady, "user 7: not ready");
  // wrap_as adds no prefix, so the caller puts the inner message into the text itself.
  zx::Error w = e.wrap_as("requestID=1, errMsg=x: " + e.message());
  EXPECT_EQ(w.message(), "requestID=1, errMsg=x: user 7: not ready");
  EXPECT_TRUE(w.is(kErrNotReady));
}

struct ChunkDetail : zx::ErrorDetail {
  explicit ChunkDetail(int n) : uploaded(n) {}
  int uploaded;
};
struct OtherDetail : zx::ErrorDetail {};

TEST(Error, DetailIsFoundByTypeThroughWrapping) {
  auto inner = zx::Error("chunk refused").with_detail(std::make_shared<ChunkDetail>(3));
  const zx::Error outer = inner.wrap("rewrap").wrap("share");
  const auto* found = outer.detail<ChunkDetail>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->uploaded, 3);
  // The chain does hold a detail, but of another type, so the lookup passes over it.
  EXPECT_EQ((outer.detail<OtherDetail>()), nullptr);
  EXPECT_EQ((zx::Error("plain").detail<ChunkDetail>()), nullptr);

  // The outermost detail of a type wins, and a wrapper does not repeat its cause's detail.
  auto rewrapped = outer.wrap("again").with_detail(std::make_shared<ChunkDetail>(7));
  EXPECT_EQ((rewrapped.detail<ChunkDetail>()->uploaded), 7);
  // The new detail went on the wrapper alone; the cause still finds the earlier 3 further down.
  EXPECT_EQ((rewrapped.cause()->detail<ChunkDetail>()->uploaded), 3);
}

TEST(Error, CapturesTheStackOfTheInnermostError) {
  auto r = caller();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().wrap("x").stack().empty());
}

}  // namespace
