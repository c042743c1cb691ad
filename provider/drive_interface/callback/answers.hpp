#pragma once

// The provider's answers to the requests that Windows waits on, where the provider answers
// without serving them: a refusal, or a plain acknowledgement. Each logs its own failure.

#include <cstdint>

#include "platform/cfapi/cfapi.h"
#include "provider/cldapi/requests.hpp"

namespace zx::skyfold::callback {

using platform::cfapi::NTSTATUS;

// The statuses the provider answers Windows with.
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_NOT_IN_SYNC = static_cast<NTSTATUS>(0xC000CF08);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_INVALID_REQUEST = static_cast<NTSTATUS>(0xC000CF0B);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC000CF12);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_IN_USE = static_cast<NTSTATUS>(0xC000CF14);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_ACCESS_DENIED = static_cast<NTSTATUS>(0xC000CF18);
// ERROR_CLOUD_FILE_REQUEST_CANCELED as an HRESULT: the user cancelled the operation.
inline constexpr std::uint32_t kTransferCanceledByUser = 0x8007018E;

// Completes the requested range of a fetch data with the status, without data.
zx::Status completeFetchData(const cldapi::CbKeys& keys, std::int64_t offset, std::int64_t length,
                             platform::cfapi::NTSTATUS status);
void answerFetchData(const cldapi::CbKeys& keys, std::int64_t offset, std::int64_t length,
                     platform::cfapi::NTSTATUS status);
void answerFetchPlaceholders(const cldapi::CbKeys& keys, platform::cfapi::NTSTATUS status);
// Acknowledges a delete or a rename with the status.
zx::Status completeDelete(const cldapi::CbKeys& keys, platform::cfapi::NTSTATUS status);
zx::Status completeRename(const cldapi::CbKeys& keys, platform::cfapi::NTSTATUS status);
void answerDelete(const cldapi::CbKeys& keys, platform::cfapi::NTSTATUS status);
void answerRename(const cldapi::CbKeys& keys, platform::cfapi::NTSTATUS status);

}  // namespace zx::skyfold::callback
