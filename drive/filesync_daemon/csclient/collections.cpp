#include "drive/filesync_daemon/csclient/collections.hpp"

#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/sharing.hpp"
#include "drive/filesync_daemon/util/names.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;

bool isSafeNameSegment(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !collection::ValidUTF8(name)) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  return util::IsFileSystemSafe(name).first;
}

Result<std::string> getRootDecryptedName(const pb::FSMessage_RootInfo& root, const collection::PermissionRoleKey& readerKeys,
                                         std::string_view userID) {
  auto utf8 = [](std::string bytes) -> Result<std::string> {
    if (!collection::ValidUTF8(bytes)) return fail(ErrCollectionInvalidName);
    return bytes;
  };
  if (auto opened = collection::UnwrapSealContentWithKeyVersion(root.versioned_name(), readerKeys)) return utf8(*opened);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const std::string& older = root.name();
#pragma GCC diagnostic pop
  pb::FSWrappedKey wrapped;
  wrapped.set_key_version(root.wrapped_dir_key().key_version());
  wrapped.set_wrapped_key(older);
  auto opened = collection::UnwrapFSKWithKeyVersion(wrapped, readerKeys, userID);
  if (opened) return utf8(*opened);
  if (opened.error().is(collection::ErrMissingCollRoleKey) || !collection::ValidUTF8(older)) return fail(opened.error());
  // A name stored without encryption: taken as it stands only when it is one safe folder name.
  if (!isSafeNameSegment(older)) return fail(ErrCollectionInvalidName);
  return older;
}

Result<collection::RootDirInfo> decryptRootDir(const pb::FSMessage_RootInfo& root,
                                               const collection::PermissionRoleKey& readerKeys, std::string_view userID) {
  auto name = getRootDecryptedName(root, readerKeys, userID);
  if (!name) return fail(name.error());
  auto key = collection::UnwrapFSKWithKeyVersion(root.wrapped_dir_key(), readerKeys, userID);
  if (!key) return fail(key.error());
  collection::RootDirInfo info;
  info.Name = std::move(*name);
  info.Key = std::move(*key);
  info.ID = collection::ToID(root.id());
  info.Version = collection::ToVersion(root.version());
  info.IsComplete = root.is_complete();
  return info;
}

}  // namespace zx::csclient
