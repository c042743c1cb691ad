#pragma once

// A new file's key, and it wrapped for the read key of the folder it goes to. The wrap is a
// public-key operation, the largest piece of work a small file costs its worker: a key for the
// next file can be made ahead, on a helper while the worker waits for the server.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/user_key.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

struct WrappedFileKey {
  std::string key;
  ::collection::FSWrappedKey wrapped;
};

Result<WrappedFileKey> NewWrappedFileKey(const std::string& userID, const collection::PublicKeyI& readKey);

// Holds at most one key made ahead; each key is handed out once, and only for the read key it
// was wrapped for.
class FileKeyAhead {
 public:
  // The key made ahead for readKey, or one made now.
  Result<WrappedFileKey> Take(const std::string& userID, const collection::PrivateKeyI& readKey);
  // Makes a key for readKey to wait for the next Take, unless one for readKey is waiting already.
  void MakeNext(const std::string& userID, const collection::PublicKeyI& readKey);

 private:
  std::mutex mu_;
  std::string wrappedFor_;  // the read key's public record, as bytes
  std::optional<WrappedFileKey> ready_;
};

}  // namespace zx::csclient
