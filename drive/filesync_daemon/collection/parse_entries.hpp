#pragma once

// Turning a directory listing into entries with plain names, dates, locks and link targets.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"

namespace collection {
class FSMessage_Dir;
}  // namespace collection

namespace zx::collection {

// Looks a collection up by id; called from several tasks at once.
using GetCollFunc = std::function<Result<std::shared_ptr<const CollectionI>>(const ID&)>;

struct parseEntriesOption {
  bool withGetLinkedCollRootID = false;
  GetCollFunc getCollFunc;
};
using ParseEntriesOption = std::function<void(parseEntriesOption&)>;

// Resolves each link's target collection root and the user's rights on it.
ParseEntriesOption WithGetLinkedCollRootID(GetCollFunc getCollFunc);

// How many entries of one listing are worked on at once.
inline constexpr std::size_t kParseEntriesParallelism = 50;

// One entry per listed record, in listing order; all or nothing. In trash mode only deleted
// entries that are not links are filled, the others stay empty.
Result<std::vector<Entry>> ParseEntries(const ::collection::FSMessage_Dir& listing, const CollectionI& collection,
                                        const ReaderKeysI& readerKeys, bool trashMode, std::string_view userID,
                                        const std::vector<ParseEntriesOption>& options = {});

}  // namespace zx::collection
