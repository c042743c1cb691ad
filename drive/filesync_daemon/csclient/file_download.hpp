#pragma once

// A whole file's plaintext, its current content or one stored version, for callers that hold
// no connection of their own for it: each download opens a private client, works out which
// reader keys open the file's blocks and hands the blocks to the block download. The private
// client stops at end of file, on any failure inside the call, and when the reader is dropped.

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"

namespace zx::csclient {

class DownloadReader {
 public:
  DownloadReader(std::shared_ptr<Client> client, std::unique_ptr<DataBlockReader> reader)
      : Client_(std::move(client)), Reader(std::move(reader)) {}
  ~DownloadReader();
  DownloadReader(const DownloadReader&) = delete;
  DownloadReader& operator=(const DownloadReader&) = delete;
  // Bytes read; 0 at end of file, which also stops the private client.
  Result<std::size_t> Read(char* p, std::size_t n);

  std::shared_ptr<Client> Client_;
  std::unique_ptr<DataBlockReader> Reader;
};

// rewrapWS serves on-demand rewraps of protocol-2 read keys (none: the private client).
Result<std::unique_ptr<DownloadReader>> DownloadFileWithRewrapClient(
    const csConfigI& config, const std::string& uid, std::shared_ptr<const PrivateKeyI> userKey,
    std::shared_ptr<DeviceKeyI> deviceKey, const collection::CollectionI& collI, const ID& fileID,
    const std::string& trace, int accessType, CSClientI* rewrapWS);

Result<std::unique_ptr<DownloadReader>> DownloadFileVersion(const csConfigI& config, const std::string& uid,
                                                            std::shared_ptr<const PrivateKeyI> userKey,
                                                            std::shared_ptr<DeviceKeyI> deviceKey, const ID& collID,
                                                            const ID& fileID, const collection::Version& version,
                                                            const std::string& trace, int accessType);
Result<std::unique_ptr<DownloadReader>> DownloadFileVersionWithRewrapClient(
    const csConfigI& config, const std::string& uid, std::shared_ptr<const PrivateKeyI> userKey,
    std::shared_ptr<DeviceKeyI> deviceKey, const ID& collID, const ID& fileID, const collection::Version& version,
    const std::string& trace, int accessType, CSClientI* rewrapWS);

struct fileAndReaderKeys {
  std::shared_ptr<::collection::FSMessage_File> file;
  collection::PermissionRoleKey readerKeys;
};
// One version of a file and the reader keys that open its blocks.
Result<fileAndReaderKeys> fetchFileAndReaderKeys(const collection::CollectionI& collI, CSClientI& ws, const ID& fileID,
                                                 const collection::Version& fileVersion, const std::string& trace,
                                                 CSClientI* rewrapWS);

// The reader keys, completed from the read-key node's key history when the file's first block
// names a key version they lack.
Result<collection::PermissionRoleKey> loadMissingFileReaderKeyHistory(CSClientI& ws,
                                                                      const collection::CollectionV2& collV2,
                                                                      const ::collection::FSMessage_File& file,
                                                                      collection::PermissionRoleKey readerKeys,
                                                                      const ID& readKeyNodeID);

}  // namespace zx::csclient
