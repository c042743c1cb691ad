#pragma once

// The provider's answers to the requests that Windows waits on, where the provider answers
// without serving them: a refusal, or a plain acknowledgement. Each logs its own failure.

#include "platform/cfapi/cfapi.h"
#include "provider/cldapi/requests.hpp"

namespace zx::skyfold::callback {

inline constexpr platform::cfapi::NTSTATUS STATUS_CLOUD_FILE_UNSUCCESSFUL =
    static_cast<platform::cfapi::NTSTATUS>(0xC000CF12);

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
