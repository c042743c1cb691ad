#pragma once

// Reader keys, directory keys and encrypted names for the collection-model tests.

#include <gtest/gtest.h>

#include <string>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "proto/collections.pb.h"

namespace zx::collection::testing {

// A collection that reports a protocol version without being of that form, for the refusals
// of code that picks a collection's form by its version.
struct WrongKind final : CollectionI {
  std::uint64_t version;
  explicit WrongKind(std::uint64_t v) : version(v) {}
  std::string CollectionName() const override { return ""; }
  ID GetID() const override { return {}; }
  std::shared_ptr<PermissionKeys> GetKeys() const override { return nullptr; }
  bool IsViewOnly() const override { return false; }
  bool IsViewOnlyACLNode(const ID&) const override { return false; }
  std::uint64_t ProtocolVersion() const override { return version; }
  ID RootNodeID() const override { return {}; }
};

inline ID TestID(std::uint8_t c) {
  std::array<std::uint8_t, 16> b;
  b.fill(c);
  return ID(b);
}

struct ReaderFixture {
  PermissionRoleKey readers;
  PrivateKey reader = *NewKey(0);

  ReaderFixture() { readers.emplace(0, reader); }

  std::string newDirKey() const { return *NewFileKey("u"); }
  ::collection::FSWrappedKey wrap(const std::string& key) const { return *WrapFSK(key, *reader.Public()); }
  static std::string encName(const std::string& dirKey, const std::string& name) {
    return *EncryptFilename(dirKey, name, "u");
  }
};

}  // namespace zx::collection::testing
