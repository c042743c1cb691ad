#pragma once

// The parameter values that the posting callback entries copy from the platform, one kind per
// posting callback, each able to check the sizes that the platform reported with it.

#include <cstdint>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "provider/cldapi/callback_records.hpp"

namespace zx::skyfold::callback {

using cldapi::CallBackInfo;

inline constexpr std::uint32_t kCallBackInfoSize = 152;

// What every parameter kind offers: the sizes the platform reported, checked against the
// layouts this program was built with.
class cbParamI {
 public:
  virtual ~cbParamI() = default;
  virtual zx::Status checkStructSize(const CallBackInfo& info) const = 0;
};

// "cfcbInfo is nil" for an all-zero record, a size mismatch when StructSize is not 152.
zx::Status verifyStructSize(const CallBackInfo& info);

// One kind: the platform's record, its expected size and the names its errors use.
template <class Record, std::uint32_t ExpectedSize, const char* SizeName, const char* NilText>
struct Param final : cbParamI {
  Record record{};
  static constexpr std::uint32_t kExpectedSize = ExpectedSize;
  zx::Status checkStructSize(const CallBackInfo& info) const override;
};

inline constexpr char kFetchDataName[] = "FetchDataParameters";
inline constexpr char kCancelName[] = "CancelFetchDataParam";
inline constexpr char kFetchPlaceholdersName[] = "FetchPlaceholdersParameters";
inline constexpr char kDeleteName[] = "NotifyDeleteParameter";
inline constexpr char kDeleteCompletionName[] = "NotifyDeleteCompletionParam";
inline constexpr char kRenameName[] = "NotifyRenameParam";
inline constexpr char kRenameCompletionName[] = "RenameCompletionParam";
inline constexpr char kCloseCompletionName[] = "NotifyCloseCompletionParameter";
inline constexpr char kOpenCompletionName[] = "NotifyOpenCompletionParameter";

inline constexpr char kFetchDataNil[] = "fetchDataParam is nil";
inline constexpr char kCancelNil[] = "cancelFetchDataParam is nil";
inline constexpr char kFetchPlaceholdersNil[] = "fetchPlaceholderParam is nil";
inline constexpr char kDeleteNil[] = "notifyDeleteParam is nil";
inline constexpr char kDeleteCompletionNil[] = "notifyDeleteCompletionParam is nil";
inline constexpr char kRenameNil[] = "notifyRenameParam is nil";
inline constexpr char kRenameCompletionNil[] = "renameCompletionParam is nil";
inline constexpr char kCloseCompletionNil[] = "notifyCloseCompletionParam is nil";
inline constexpr char kOpenCompletionNil[] = "notifyOpenCompletionParam is nil";

using FetchDataParam = Param<cldapi::FetchDataParam, 64, kFetchDataName, kFetchDataNil>;
using CancelFetchDataParam = Param<cldapi::CancelFetchDataParam, 32, kCancelName, kCancelNil>;
using FetchPlaceholdersParam =
    Param<cldapi::FetchPlaceholdersParam, 24, kFetchPlaceholdersName, kFetchPlaceholdersNil>;
using NotifyDeleteParam = Param<cldapi::NotifyDeleteParam, 12, kDeleteName, kDeleteNil>;
using NotifyDeleteCompletionParam =
    Param<cldapi::NotifyDeleteCompletionParam, 12, kDeleteCompletionName, kDeleteCompletionNil>;
using NotifyRenameParam = Param<cldapi::NotifyRenameParam, 24, kRenameName, kRenameNil>;
using RenameCompletionParam =
    Param<cldapi::RenameOrMoveCompletionParam, 24, kRenameCompletionName, kRenameCompletionNil>;
using NotifyCloseCompletionParam =
    Param<cldapi::NotifyCloseCompletionParam, 12, kCloseCompletionName, kCloseCompletionNil>;
using NotifyOpenCompletionParam =
    Param<cldapi::NotifyOpenCompletionParam, 12, kOpenCompletionName, kOpenCompletionNil>;

// "size mismatch for %s. Received: %d, Expected: %d".
zx::Error SizeMismatch(std::string_view name, std::uint32_t received, std::uint32_t expected);
// True when every byte of the record is zero.
bool AllZero(const void* record, std::size_t size);

template <class Record, std::uint32_t ExpectedSize, const char* SizeName, const char* NilText>
zx::Status Param<Record, ExpectedSize, SizeName, NilText>::checkStructSize(const CallBackInfo& info) const {
  if (AllZero(&record, sizeof record)) return zx::fail(NilText);
  if (record.ParamSize != ExpectedSize) return zx::fail(SizeMismatch(SizeName, record.ParamSize, ExpectedSize));
  return verifyStructSize(info);
}

}  // namespace zx::skyfold::callback
