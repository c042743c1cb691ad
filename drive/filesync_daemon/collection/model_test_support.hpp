#pragma once

// Reader keys, directory keys and encrypted names for the collection-model tests.

#include <gtest/gtest.h>

#include <string>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "proto/collections.pb.h"

namespace zx::collection::testing {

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
