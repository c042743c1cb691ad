#pragma once

// Turns a file's list of encrypted blocks into plaintext in a temporary file. Blocks come
// through the server or, for files of 3 or more blocks, from per-block direct addresses, with
// a fall back to the server when an address is refused or its bytes do not match. Every
// block's ciphertext must hash to its id before it is decrypted.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"

namespace collection {
class FSMessage_Block;
}  // namespace collection

namespace zx::csclient {

struct blockParams {
  std::int64_t offset = 0;  // index in the block list
  std::string id;
  std::string collection;  // 16 bytes
  std::string key;         // the unwrapped file key
  std::string s3Url;
  bool ptrBlock = false;
  // Plaintext bytes the block holds, when the list says so (0: not stated).
  std::uint64_t blockSize = 0;
  // Byte position of the block's plaintext in the file.
  std::int64_t position = 0;
};
std::string to_string(const blockParams& bp);

Result<blockParams> getBlockParam(std::int64_t i, std::string_view collID, const ::collection::FSMessage_Block& block,
                                  const collection::PermissionRoleKey& readerKeys, std::string_view userID,
                                  std::string_view trace);

// The whole plaintext. Every failure of the download comes out of the first Read.
// The plaintext file is readable by its owner alone. Destroying the reader cancels the download,
// waits for its tasks and removes the temporary folder whatever the outcome: a caller that keeps
// the file moves it out (Name) before it drops the reader.
class DataBlockReader {
 public:
  struct State;
  explicit DataBlockReader(std::shared_ptr<State> state);
  ~DataBlockReader();
  DataBlockReader(const DataBlockReader&) = delete;
  DataBlockReader& operator=(const DataBlockReader&) = delete;

  // Bytes read; 0 at end of file.
  Result<std::size_t> Read(char* p, std::size_t n);
  // The temporary file's full path ("" when the download never made one).
  std::string Name() const;
  // Waits for the whole download, then writes its bytes through to the disk, so that a crash
  // cannot leave a file in place that is recorded as synced yet holds less; the download's
  // failure when it failed.
  Status Flush();
  Status CloseReader();
  void Teardown(const Error& err);

 private:
  std::shared_ptr<State> s_;
};

// Removes the temporary folders that downloads of an earlier run of the program left directly in
// parent (a crash mid-download leaves one behind), and the plaintexts taken out of them to wait
// there (fsutil::kFetchedFilePrefix). What was made since this program started is left alone: a download of this
// run may still be writing there.
void SweepStaleDownloadFolders(std::string_view parent);

}  // namespace zx::csclient
