#include "provider/drive_interface/callback/answers.hpp"

#include "common/log/logger.hpp"
#include "provider/cldapi/execute.hpp"

namespace zx::skyfold::callback {

namespace cf = platform::cfapi;

namespace {

void LogFailure(const zx::Status& answered) {
  if (!answered) zx::log::Entry().WithError(answered.error()).Error("[Callback] failed to answer request");
}

}  // namespace

zx::Status completeFetchData(const cldapi::CbKeys& keys, std::int64_t offset, std::int64_t length,
                             cf::NTSTATUS status) {
  cldapi::OpParamTransferData t;
  t.CompletionStatus = status;
  t.Offset = offset;
  t.Length = length;
  return cldapi::CfExecuteTransferData(cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_TRANSFER_DATA, keys), t);
}

void answerFetchData(const cldapi::CbKeys& keys, std::int64_t offset, std::int64_t length, cf::NTSTATUS status) {
  LogFailure(completeFetchData(keys, offset, length, status));
}

void answerFetchPlaceholders(const cldapi::CbKeys& keys, cf::NTSTATUS status) {
  cldapi::OpParamTransferPlaceholders t;
  t.CompletionStatus = status;
  LogFailure(
      cldapi::CfExecuteTransferPlaceholder(cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS, keys), t));
}

zx::Status completeDelete(const cldapi::CbKeys& keys, cf::NTSTATUS status) {
  cldapi::OpParamAckDelete t;
  t.CompletionStatus = status;
  return cldapi::CfExecuteAckDelete(cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_ACK_DELETE, keys), t);
}

zx::Status completeRename(const cldapi::CbKeys& keys, cf::NTSTATUS status) {
  cldapi::OpParamAckRename t;
  t.CompletionStatus = status;
  return cldapi::CfExecuteAckRename(cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_ACK_RENAME, keys), t);
}

void answerDelete(const cldapi::CbKeys& keys, cf::NTSTATUS status) { LogFailure(completeDelete(keys, status)); }

void answerRename(const cldapi::CbKeys& keys, cf::NTSTATUS status) { LogFailure(completeRename(keys, status)); }

}  // namespace zx::skyfold::callback
