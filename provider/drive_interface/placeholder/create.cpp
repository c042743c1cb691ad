#include <fmt/format.h>

#include "common/winpath.hpp"
#include "provider/cldapi/heap_copy.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/drive_interface/drivetype/fstype.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"

namespace zx::skyfold::placeholder {
namespace cf = platform::cfapi;

namespace {
constexpr std::string_view kFreeFailed = "[Placeholder] Failed to free memory";
}  // namespace

zx::Status CreateAPlaceholder(std::string_view baseDirPath, const CreatePlaceholderRequest& request,
                              const zx::log::Entry& logEntry) {
  auto identityBytes = identity::Marshal(request.EntryInfo);
  if (!identityBytes) return zx::fail(identityBytes.error().wrap("failed to marshal file identity"));
  auto name = cldapi::WithNul(request.RelativeName);
  if (!name) return zx::fail("failed to convert filename to utf16");
  const zx::log::Entry log = logEntry.WithField("fullPath", zx::winpath::join({baseDirPath, request.RelativeName}));

  // The platform reads all three while it creates; each is freed on every way out.
  auto nameBlock = cldapi::HeapBlock::Take(name->size() * sizeof(cldapi::WCHAR), log, kFreeFailed);
  if (!nameBlock) return zx::fail(nameBlock.error().wrap("failed to allocate memory for relative file name"));
  auto identityBlock = cldapi::HeapBlock::Take(identityBytes->size(), log, kFreeFailed);
  if (!identityBlock) return zx::fail(identityBlock.error().wrap("failed to allocate memory for file identity"));
  auto recordBlock = cldapi::HeapBlock::Take(sizeof(cldapi::CreatePlaceHolderInfo), log, kFreeFailed);
  if (!recordBlock) return zx::fail(recordBlock.error().wrap("failed to allocate memory for placeholder array"));

  if (auto copied =
          cldapi::CopyToHeapForPlaceholderInfo(identityBlock->bytes(), *identityBytes, nameBlock->units(), *name);
      !copied) {
    return zx::fail(copied.error().wrap("failed to copy to heap memory block"));
  }
  auto* record = static_cast<cldapi::CreatePlaceHolderInfo*>(recordBlock->data());
  *record = cldapi::FillCreatePlaceholderInfo(
      nameBlock->units().data(), request.EntryInfo.Info.LastLocalFSUpdate, request.FileSize,
      drivetype::FSTypeToFileAttribute(request.EntryInfo.DriveFSType),
      request.AdditionalCreateFlag | cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC, identityBlock->data(),
      static_cast<std::uint32_t>(identityBlock->size()));

  auto processed = cldapi::CreatePlaceholders(baseDirPath, record, 1, cf::CF_CREATE_FLAG_NONE, log);
  if (!processed) return zx::fail(processed.error().wrap("failed to create placeholders"));
  if (*processed != 1) {
    return zx::fail(fmt::format("expected 1 placeholders to be created, but only {} were created", *processed));
  }
  return {};
}

}  // namespace zx::skyfold::placeholder
