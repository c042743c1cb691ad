#pragma once

// What the key requests hand back beside the collection model's records, apart from the
// client so that its interface can name them.

#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"

namespace collection {
class FSMessage_Dir;
}  // namespace collection

namespace zx::csclient {

// The collection record a caller holds (its cache of the collections monitor).
using CollCacheFn = std::function<Result<std::shared_ptr<const collection::CollectionI>>(const ID& collID)>;

// What writing below a parent directory takes: the key new entries' keys are sealed for, the
// extra signing keys of the write, the parent as listed and its opened directory key.
struct ParentAndKeys {
  collection::PrivateKey ReadKey;
  SigningKeys SignKeys;
  std::shared_ptr<const ::collection::FSMessage_Dir> Parent;
  std::string ParentKey;
};

}  // namespace zx::csclient
