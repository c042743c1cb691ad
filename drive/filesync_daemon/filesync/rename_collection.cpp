#include "drive/filesync_daemon/filesync/rename_collection.hpp"

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

Result<std::string> decryptCollectionName(const collection::CollectionI& coll, const collection::DirRecord& rootDir) {
  auto keys = coll.GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  switch (coll.ProtocolVersion()) {
    case 1:
      return collection::UnwrapSealContentWithKeyVersion(rootDir.root_dir_name(), keys->ReaderKeys);
    case 2:
      return collection::UnwrapSealContentWithKeyVersion(rootDir.root_dir_name(), keys->AccessKeys);
    default:
      return fail(collection::ErrInvalidProtocolVersion);
  }
}

Status requestLinkRename(syncerManagerEventChan& eventChan, std::string_view newName, std::string_view userID,
                         std::string_view trace, std::uint64_t lastUpdate, const ID& collID, const Context& ctx) {
  logging::UserField(userID).WithField("trace", std::string(trace)).WithField("collID", collID.UUID())
      .Info("request a link rename");
  return SendSyncerManagerEvent(eventChan, kRenameALinkEvent,
                                renameLinkEventData{collID, std::string(newName), std::string(trace), lastUpdate}, ctx);
}

}  // namespace zx::filesync
