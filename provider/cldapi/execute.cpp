#include "provider/cldapi/execute.hpp"

#include <bit>
#include <cstring>

#include "provider/cldapi/binding.hpp"

namespace zx::skyfold::cldapi {
namespace {

// The records are copied into the platform's own types rather than cast, so that no object is
// read through a type it does not have; only the 40 or 16 bytes of the records are copied.
template <class Params>
zx::Status Execute(const OpInfo& op, const Params& params) {
  static_assert(sizeof(Params) <= sizeof(cf::CF_OPERATION_PARAMETERS));
  const auto info = std::bit_cast<cf::CF_OPERATION_INFO>(op);
  cf::CF_OPERATION_PARAMETERS platformParams{};
  std::memcpy(&platformParams, &params, sizeof(Params));
  return CallChecked(procCfExecute, &info, &platformParams);
}

}  // namespace

OpInfo NewOpInfo(CF_OPERATION_TYPE type, const CbKeys& keys) {
  OpInfo op;
  op.StructSize = kOpInfoSize;
  op.Type = type;
  op.ConnectionKey = keys.ConnectionKey;
  op.TransferKey = keys.TransferKey;
  op.RequestKey = keys.RequestKey;
  return op;
}

zx::Status CfExecuteTransferData(OpInfo op, OpParamTransferData params) { return Execute(op, params); }
zx::Status CfExecuteTransferPlaceholder(OpInfo op, OpParamTransferPlaceholders params) { return Execute(op, params); }
zx::Status CfExecuteAckDelete(OpInfo op, OpParamAckDelete params) { return Execute(op, params); }
zx::Status CfExecuteAckRename(OpInfo op, OpParamAckRename params) { return Execute(op, params); }

}  // namespace zx::skyfold::cldapi
