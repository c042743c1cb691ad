#pragma once

// Small pieces the rewrap steps share.

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"

namespace zx::csclient {

// The context's error once it is cancelled or past its deadline.
inline Status rewrapContextError(const Context& ctx) {
  if (auto err = ctx.err()) return fail(*err);
  return {};
}

// A cancellation or a passed deadline, however wrapped.
inline bool isRewrapContextError(const Error& err) { return err.is(kErrCanceled) || err.is(kErrDeadlineExceeded); }

inline const collection::PermissionKeys& rewrapCollectionKeys(const collection::CollectionV2& collV2) {
  static const collection::PermissionKeys none;
  return collV2.Keys ? *collV2.Keys : none;
}

inline const collection::PermissionRoleKey& rewrapReaderKeysOf(const collection::ACLNode& node) {
  static const collection::PermissionRoleKey none;
  return node.Keys ? node.Keys->ReaderKeys : none;
}

}  // namespace zx::csclient
