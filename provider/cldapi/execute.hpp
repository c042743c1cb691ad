#pragma once

// The answers to the platform's callbacks: data and placeholders transferred, deletes and
// renames acknowledged. Each operation hands fresh copies of its two records to the platform
// and reads nothing of them back; a transfer passes the caller's buffer itself.

#include "common/error.hpp"
#include "provider/cldapi/placeholder_records.hpp"
#include "provider/cldapi/requests.hpp"

namespace zx::skyfold::cldapi {

// An operation record with the callback's keys, no correlation vector and no sync status.
OpInfo NewOpInfo(CF_OPERATION_TYPE type, const CbKeys& keys);

zx::Status CfExecuteTransferData(OpInfo op, OpParamTransferData params);
zx::Status CfExecuteTransferPlaceholder(OpInfo op, OpParamTransferPlaceholders params);
zx::Status CfExecuteAckDelete(OpInfo op, OpParamAckDelete params);
zx::Status CfExecuteAckRename(OpInfo op, OpParamAckRename params);

}  // namespace zx::skyfold::cldapi
