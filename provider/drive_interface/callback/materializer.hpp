#pragma once

// Pages of server entries turned into placeholders of a folder: the first page after a request
// to list the folder registered is that request's answer, every other page is created out of
// band. The four cloud-files operations that population needs sit behind MaterializerI, so that
// tests and benches can watch or change them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/uuid.hpp"
#include "platform/cfapi/cfapi.h"
#include "provider/cldapi/heap_copy.hpp"
#include "provider/cldapi/placeholder_records.hpp"
#include "provider/cldapi/requests.hpp"
#include "provider/drive_interface/drivetype/entry.hpp"

namespace zx::skyfold::usercontext {
struct UserContext;
struct OnGoingForegroundFetch;
}  // namespace zx::skyfold::usercontext

namespace zx::skyfold::callback {

using platform::cfapi::NTSTATUS;

inline constexpr int kMaterializerPageSize = 5000;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;

class MaterializerI {
 public:
  virtual ~MaterializerI() = default;
  virtual zx::Status CreatePlaceholders(const std::string& folderPath, std::span<cldapi::CreatePlaceHolderInfo> infos,
                                        const zx::log::Entry& logEntry) = 0;
  virtual zx::Status DisablePopulationOnDemand(const std::string& folderPath) = 0;
  // Entries asked for per browse page.
  virtual int PageSize() const = 0;
  // The answer to a population request; with STATUS_SUCCESS it also ends on-demand population.
  virtual zx::Status TransferPlaceholders(const cldapi::CbKeys& keys, std::span<cldapi::CreatePlaceHolderInfo> infos,
                                          std::int64_t placeholderTotalCount, std::uint32_t entriesProcessed,
                                          NTSTATUS completionStatus, const zx::log::Entry& logEntry) = 0;
};

class Materializer final : public MaterializerI {
 public:
  explicit Materializer(int pageSize = kMaterializerPageSize) : pageSize(pageSize) {}
  zx::Status CreatePlaceholders(const std::string& folderPath, std::span<cldapi::CreatePlaceHolderInfo> infos,
                                const zx::log::Entry& logEntry) override;
  zx::Status DisablePopulationOnDemand(const std::string& folderPath) override;
  int PageSize() const override { return pageSize; }
  zx::Status TransferPlaceholders(const cldapi::CbKeys& keys, std::span<cldapi::CreatePlaceHolderInfo> infos,
                                  std::int64_t placeholderTotalCount, std::uint32_t entriesProcessed,
                                  NTSTATUS completionStatus, const zx::log::Entry& logEntry) override;

 private:
  int pageSize;
};

// One entry's data, ready to be copied to the heap.
struct entryForTransfer {
  std::vector<std::uint8_t> fileIdentity;
  int fileIdentityLength = 0;
  std::u16string relativeName;  // with its terminating zero
  int fileNameSize = 0;         // bytes of relativeName
  std::chrono::system_clock::time_point lastLocalFSUpdate;
  std::int64_t fileSize = 0;
};

// The records of one page and the process-heap blocks they point to (two per entry), all given
// back by Cleanup or when the array goes.
struct placeholderTransferArray {
  std::span<cldapi::CreatePlaceHolderInfo> items;
  std::optional<cldapi::HeapBlock> placeholderArrayPtr;
  std::vector<cldapi::HeapBlock> heapPointers;

  void Cleanup();
};

zx::Status materialize(const std::string& folderPath, const zx::uuid::Bytes& collUUID,
                       const zx::uuid::Bytes& parentUUID, const std::vector<drivetype::Entry>& newServerEntries,
                       usercontext::UserContext& userContext, const std::string& trace, const zx::log::Entry& logEntry,
                       MaterializerI& materializer);
zx::Status transferNewPlaceholders(const std::vector<drivetype::Entry>& entries, const zx::uuid::Bytes& collUUID,
                                   const zx::uuid::Bytes& parentUUID, const std::string& folderPath,
                                   usercontext::UserContext& userContext,
                                   const usercontext::OnGoingForegroundFetch& onGoingForegroundFetch,
                                   const std::string& trace, const zx::log::Entry& logEntry,
                                   MaterializerI& materializer);
zx::Status createNewPlaceholdersOutOfBand(const std::vector<drivetype::Entry>& entries,
                                          const zx::uuid::Bytes& collUUID, const zx::uuid::Bytes& parentUUID,
                                          const std::string& folderPath, usercontext::UserContext& userContext,
                                          const std::string& trace, const zx::log::Entry& logEntry,
                                          MaterializerI& materializer);

zx::Result<placeholderTransferArray> buildTransferArray(const std::vector<drivetype::Entry>& entries,
                                                        const zx::uuid::Bytes& collUUID,
                                                        const zx::uuid::Bytes& parentUUID,
                                                        const zx::log::Entry& logEntry);
zx::Result<entryForTransfer> processEntryForTransfer(const drivetype::Entry& entry, const zx::uuid::Bytes& collUUID,
                                                     const zx::uuid::Bytes& parentUUID);
zx::Result<std::vector<std::uint8_t>> marshalIdentityFromEntry(const drivetype::Entry& entry,
                                                               std::chrono::system_clock::time_point lastLocalFSUpdate,
                                                               const zx::uuid::Bytes& collUUID,
                                                               const zx::uuid::Bytes& parentUUID);
void logTransferPlaceholderResults(const std::string& folderPath, const placeholderTransferArray& placeholderArr,
                                   usercontext::UserContext& userContext, const std::string& trace,
                                   const zx::log::Entry& logEntry);
// "HRESULT 0x%08x: <the system's text>", or without the text when the system has none.
zx::Error formatHResultError(std::int32_t result);

}  // namespace zx::skyfold::callback
