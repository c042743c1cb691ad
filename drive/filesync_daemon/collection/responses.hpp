#pragma once

// Rules by which the client reads the server's answers: ids of fixed width, times, names of
// collections, which node's keys unwrap a wrapped key, block pointers, paging of snapshots,
// listings and block records, selective-sync trees, role summaries and key-history order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace collection {
class FSRequest;
class FSMessage;
class FSMessage_Block;
class FSMessage_File;
class FSMessage_Permissions;
class FSMessage_RootInfo;
class FSMessage_Snapshot;
class FSMessage_SyncTreeNode;
}  // namespace collection

namespace zx::collection {

// ---- ids

// Id fields compare by their first 16 bytes, a shorter or absent id padded with zero bytes.
bool SameID(std::string_view a, std::string_view b);

// A directory whose maintainer is itself is an access-control node.
bool IsACLNode(std::string_view id, std::string_view maintainer_id);

// In a protocol-2 collection, the node whose reader keys unwrap a wrapped key:
// read_key_node_id, or maintainer_id when that is absent or all zero bytes.
ID ReaderKeyNode(std::string_view read_key_node_id, std::string_view maintainer_id);

// ---- times

using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// last_update seconds plus last_update_msecs taken unscaled as nanoseconds.
NanoTime ServerUpdateTime(std::uint64_t last_update, std::uint32_t last_update_msecs);

// last_local_fs_update: year-month-day "T" hours:minutes:seconds, an optional fraction, UTC;
// a trailing "Z" or numeric zone is accepted as well. Nothing when the text is not such a time.
std::optional<NanoTime> ParseLocalFsUpdate(std::string_view text);

// locked_at: year-month-day, a space, hours:minutes:seconds, UTC.
std::optional<std::chrono::sys_seconds> ParseLockedAt(std::string_view text);

// The time shown for an entry: last_local_fs_update when it reads, else last_update; nothing
// when neither is given.
std::optional<NanoTime> EntryModTime(std::string_view last_local_fs_update, std::uint64_t last_update,
                                     std::uint32_t last_update_msecs);

// The modification time a downloaded file gets: last_local_fs_update when it reads, else
// last_update seconds plus last_update_msecs nanoseconds.
NanoTime DownloadedModTime(std::string_view last_local_fs_update, std::uint64_t last_update,
                           std::uint32_t last_update_msecs);

// ---- names

// How an expunged entry is shown; its name is never decrypted.
inline constexpr std::string_view kExpungedName = "expunged-unavailable";

// Opens a ciphertext with the key of the given version (unseal or unwrap).
using KeyedOpen = std::function<Result<std::string>(std::uint64_t key_version, std::string_view ciphertext)>;

// A collection's name from its root: versioned_name unsealed; when that cannot be unsealed,
// the legacy name unwrapped with the reader key of wrapped_dir_key's version; when that fails
// for another reason than a missing role key, the legacy name's bytes. The name must be valid
// UTF-8 (an unsealed versioned_name that is not does not fall back).
Result<std::string> ReadCollectionName(const ::collection::FSMessage_RootInfo& root, const KeyedOpen& unseal,
                                       const KeyedOpen& unwrap);

// ---- blocks

struct BlockLocation {
  ID collection_id;
  std::string block_id;
  bool pointer = false;
};

// Where a block's data is stored: a BASIC block under its id in the file's collection; a
// POINTER block at the collection and block id of its pointer text, which is the hex-decoded
// id unwrapped with the key version of wrapped_key and reads "<collection hex>/<block id>".
// Any other block type is refused.
Result<BlockLocation> LocateBlock(const ::collection::FSMessage_Block& block, std::string_view collection_id,
                                  const KeyedOpen& unwrap);

// ---- paging

struct PageCursor {
  std::uint64_t seq = 0;
  std::uint64_t subseq = 0;
};

// Where the next snapshot page starts; nothing when the page is the last (has_more unset or
// false, however the cursor moved).
std::optional<PageCursor> NextSnapshotPage(const ::collection::FSMessage_Snapshot& page);

// Where the next FETCH_DIR_ENTRIES page starts after a FETCH_DIR or FETCH_DIR_ENTRIES answer.
std::optional<PageCursor> NextDirEntriesPage(const ::collection::FSMessage& answer);

inline constexpr std::uint64_t kFileBlocksPageLimit = 100;

// How many items a paged read takes before it stops believing a server that keeps announcing
// more: twice what the answers promised and one page beyond, so that entries added while the
// pages are read never trip it.
std::uint64_t PagingBound(std::uint64_t promised, std::uint64_t pageSize);

// The FETCH_FILE_BLOCKS request for one page of a file's block records.
void FillFetchFileBlocksRequest(::collection::FSRequest& request, std::string_view collection_id,
                                std::string_view file_id, std::uint64_t offset);

// Sends one request and fills its answer; an error when no usable answer came.
using CallFn = std::function<Status(const ::collection::FSRequest&, ::collection::FSMessage&)>;

// Reads a file's block records page by page and appends them to the file's data: offset 0,
// then raised by each page's count, until an answer without file_blocks or without has_more.
// The file's size promises its block count (a block holds up to blockSize bytes); a server that
// sends more than PagingBound of it is refused.
Status ReadFileBlocks(std::string_view collection_id, ::collection::FSMessage_File& file, std::uint64_t blockSize,
                      const CallFn& call);

// ---- selective sync

enum class NodeSyncRule { kSync, kDontSync, kPartialSync, kInherit };

// A link node by sync_linked_collection alone (SYNC on, PARTIAL_SYNC part, anything else off);
// any other node by sync (SYNC on, DONT_SYNC off, anything else follows its ancestors).
NodeSyncRule ReadSyncTreeNode(const ::collection::FSMessage_SyncTreeNode& node);

// The revision whose rules undo the last change, for a current rev_id; nothing for 0 and 1.
std::optional<std::uint64_t> RevisionToRestore(std::uint64_t current_rev_id);

// ---- roles, key histories, reports

struct CollectionRoles {
  int protocol_version = 1;     // 2 when the member holds ACCESS in the collection
  std::vector<int> roles;       // FSRole, in answer order
  std::string expiration_time;  // of the collection's last record
  bool view_only = false;       // of its last READER or ACCESS record
};

// The member's roles by collection.
std::unordered_map<ID, CollectionRoles> SummariseRoles(const ::collection::FSMessage_Permissions& permissions);

// A READER role held view-only is shown as "VIEWER"; every other role by its name.
std::string RoleDisplayName(int role, bool view_only);

// Indexes of the answer's key_history entries in unwrapping order: highest version first;
// entries of version 0 are left out.
std::vector<int> KeyHistoryOrder(const ::collection::FSMessage& answer);

// The six bytes that mark the user's mail directory in permission reports, never unwrapped.
inline constexpr std::string_view kMailDirectoryName = "__root";

}  // namespace zx::collection
