/*
 * Supplies keys for new files, each paired with its wrapping for a folder's read key. MakeNext
 * fills a single slot in advance and Take empties it when the read key matches, or else makes a
 * key on the spot. The mutex guards the slot and the record of its read key, which change
 * together.
 */
#include "drive/filesync_daemon/csclient/file_key_ahead.hpp"

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"

namespace zx::csclient {

namespace {

std::string recordOf(const collection::PublicKeyI& key) { return key.FSRequestKey().SerializeAsString(); }

}  // namespace

Result<WrappedFileKey> NewWrappedFileKey(const std::string& userID, const collection::PublicKeyI& readKey) {
  auto fileKey = collection::NewFileKey(userID);
  if (!fileKey) return std::unexpected(fileKey.error());
  auto wrapped = collection::WrapFSK(*fileKey, readKey);
  if (!wrapped) return std::unexpected(wrapped.error());
  return WrappedFileKey{std::move(*fileKey), std::move(*wrapped)};
}

Result<WrappedFileKey> FileKeyAhead::Take(const std::string& userID, const collection::PrivateKeyI& readKey) {
  auto pub = readKey.Public();
  if (!pub) return fail("read key has no public half");
  const std::string record = recordOf(*pub);
  {
    std::lock_guard lock(mu_);
    if (ready_ && wrappedFor_ == record) {
      WrappedFileKey key = std::move(*ready_);
      // Moving out of an optional leaves it engaged, so without the reset the next Take would hand
      // out a moved-from key.
      ready_.reset();
      return key;
    }
  }
  return NewWrappedFileKey(userID, *pub);
}

void FileKeyAhead::MakeNext(const std::string& userID, const collection::PublicKeyI& readKey) {
  std::string record = recordOf(readKey);
  {
    std::lock_guard lock(mu_);
    if (ready_ && wrappedFor_ == record) return;
  }
  // Made without the lock, so a Take meanwhile is not held up by the wrap. Another MakeNext may
  // fill the slot in that time, hence the second check below.
  auto key = NewWrappedFileKey(userID, readKey);
  if (!key) return;  // the next file makes its own, and meets the failure there
  // One waiting for another read key is replaced: the next files go where this one went.
  std::lock_guard lock(mu_);
  if (ready_ && wrappedFor_ == record) return;
  ready_ = std::move(*key);
  wrappedFor_ = std::move(record);
}

}  // namespace zx::csclient
