#pragma once

// Which top-level fields each method of the client sets in its request and reads from its
// answer, which further keys sign its envelope, and how long the client waits for its answer.
// The schema itself does not pair methods with fields; this table does, for the methods the
// client sends.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collection {
class FSRequest;
}  // namespace collection

namespace zx::collection {

// The further signing keys of a method, as the collection-server client chooses them.
enum class FurtherKeys {
  kNone,
  kReadKeys,            // READER role key (protocol 1) or ACCESS role key (protocol 2)
  kWriteOrNodeWrite,    // WRITER role key (protocol 1) or node write keys (protocol 2)
  kCallerKeys,          // what the caller chose, from the named sets
  kRoleKey,             // one collection role key, named in `role_v1` / `role_v2`
  kGroupKey,            // the group's key
  kNewestOfAskedRole,   // the newest key of the role asked for
  kAccessThenNodeKey,   // ACCESS role key, then the node's key of the asked access-control role
  kSeeNote,             // depends on the operation; `keys` says how
};

struct MethodSpec {
  int method = 0;  // FSMethod
  std::vector<std::string_view> request_fields;
  std::vector<std::string_view> answer_fields;  // empty: only status (and error_message)
  FurtherKeys keys = FurtherKeys::kNone;
  int role_v1 = -1;  // FSRole for kRoleKey in a protocol-1 collection, -1 when none
  int role_v2 = -1;  // and in a protocol-2 collection
  std::string_view keys_text;  // the signing rule in words, including the export variant
  bool long_wait = false;      // answered within 360 seconds instead of the normal timeout
};

// The 51 methods whose requests the client builds, in method order.
const std::vector<MethodSpec>& MethodTable();
const MethodSpec* FindMethod(int method);

// True for the methods whose answer is waited for longer than the connection's normal timeout
// (360 seconds in production): ROOT_INFO, PERMISSIONS and SYNC_RULE_TREE.
bool LongAnswerWait(int method);

// Names of the top-level fields set in the request that its method's row does not list
// (api_version, method and id are always allowed); empty for a method outside the table.
std::vector<std::string> FieldsOutsideTable(const ::collection::FSRequest& request);

// The local interface's text names of block access types ("view", "sync", ...) mapped to
// FSRequest.DownloadBlocks.BlockAccessType numbers. A text the table lacks gives nothing, and
// the request's access type then stays unset.
std::optional<int> AccessTypeMap(std::string_view text);

}  // namespace zx::collection
