#pragma once

// How the encrypted blocks of a file are fetched: fewer than 3 blocks one by one through the
// server; 3 or more first ask for direct download addresses, fetch each block from its
// address and fall back to the server when the address fails or the data does not match its
// id. Every block must hash to its id before anyone decrypts it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace collection {
class FSMessage;
}  // namespace collection

namespace zx::collection {

// The three ways a block reaches the client. Each fills the answer it got and fails only when
// no answer came; the statuses in the answers are judged here.
class BlockTransportI {
 public:
  virtual ~BlockTransportI() = default;
  // DOWNLOAD_BLOCKS naming one block id.
  virtual Status DownloadBlocks(std::string_view block_id, ::collection::FSMessage& answer) = 0;
  // DOWNLOAD_BLOCKS_DIRECT naming all the ids, in file order.
  virtual Status DownloadBlocksDirect(const std::vector<std::string>& block_ids, ::collection::FSMessage& answer) = 0;
  // An HTTP GET of a direct download address.
  virtual Result<std::string> Get(std::string_view url) = 0;
};

inline constexpr std::size_t kDirectDownloadMinBlocks = 3;

// True when the SHA-256 of the data, in hex, equals the block id without regard to case.
bool BlockMatchesID(std::string_view data, std::string_view block_id);

// The download address of each block, by position ("" for none). Fewer than 3 blocks, or an
// answer with NO_DIRECT_ACCESS, give no addresses; another failed status fails with
// "cannot obtain block metadata: <answer>".
Result<std::vector<std::string>> BlockAddresses(const std::vector<std::string>& block_ids, BlockTransportI& transport);

// One block through the server: the answer must hold exactly one entry whose data matches the
// id.
Result<std::string> FetchBlockViaServer(std::string_view block_id, BlockTransportI& transport);

// One block from its address when it has one, else or on failure through the server.
Result<std::string> FetchBlock(std::string_view block_id, std::string_view address, BlockTransportI& transport,
                               std::string_view user_id);

// All blocks of a file, in order. A block that cannot be fetched ends the download.
Result<std::vector<std::string>> FetchBlocks(const std::vector<std::string>& block_ids, BlockTransportI& transport,
                                             std::string_view user_id);

// The organisation export's single-block read: the first entry's data, checked against the id.
Result<std::string> FetchExportBlock(std::string_view block_id, BlockTransportI& transport);

}  // namespace zx::collection
