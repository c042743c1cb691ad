/*
 * Supplies an export with file blocks and mail messages. Files are handed to the export client as
 * a block list; a message goes through the crypto client twice, first to learn its block IDs, then
 * to rebuild it from the downloaded blocks.
 */
#include "drive/filesync_daemon/ediscovery/block_store.hpp"

#include "common/base64.hpp"
#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "proto/collections.pb.h"

namespace zx::ediscovery {

std::unique_ptr<csclient::DataBlockReader> backendStore::downloadBlockFast(
    const collection::ID& fileID, const collection::FileRecord& version,
    const collection::PermissionRoleKey& readerKeys) {
  std::vector<::collection::FSMessage_Block> blocks(version.data().begin(), version.data().end());
  return csclient->DownloadBlocksFast(collID, fileID, blocks, readerKeys);
}

Result<std::string> backendStore::downloadMessage(std::string_view, const collection::ID& id,
                                                  const collection::Version& version) {
  auto ids = cryptoClient->FetchMessageBlockIDs(collID, forUser, id, version);
  if (!ids) return fail(ids.error());
  std::map<std::string, userkeys::Block> raw;
  for (const auto& blockID : ids->BlockIDs) {
    // Blocks are fetched from the collection named in the answer, which may differ from collID.
    // One failed block fails the whole message.
    auto data = csclient->DownloadRawBlock(ids->CollectionID, blockID);
    if (!data) return fail(data.error());
    raw[blockID] = userkeys::Block{blockID, base64::encode(*data)};
  }
  // Blocks go in as base64 and the message comes back as base64, hence the decode.
  auto mime = cryptoClient->FetchMessageWithRawBlocks(collID, forUser, id, version, raw);
  if (!mime) return fail(mime.error());
  return base64::decode(*mime);
}

}  // namespace zx::ediscovery
