#pragma once

// Small pieces that the typed requests of the client share: a request with its method and
// API version, and a collection-role signer over a role key.

#include <memory>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

inline ::collection::FSRequest newClientRequest(const CSClientI& c, ::collection::FSMethod method) {
  ::collection::FSRequest req;
  req.set_method(method);
  req.set_api_version(c.GetAPIVersion());
  return req;
}

inline SigningKeys roleSigner(FSRole role, const collection::PrivateKey& key) {
  return {std::make_shared<SigningKey>(role, std::make_shared<collection::PrivateKey>(key))};
}

// A sealed name or key as the schema carries it.
inline void setSealed(::collection::SealedContent& out, const collection::WrappedSecret& sealed) {
  out.set_key_version(sealed.keyVersion);
  out.set_content(sealed.wrapped);
}

// The collection's keys, or an empty set when it holds none.
inline const collection::PermissionKeys& keysOf(const collection::CollectionI& coll) {
  static const collection::PermissionKeys none;
  auto keys = coll.GetKeys();
  return keys ? *keys : none;
}

}  // namespace zx::csclient
