#include "drive/filesync_daemon/ediscovery/job.hpp"

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/ediscovery/jobconfig.hpp"
#include "drive/filesync_daemon/ediscovery/nulljob.hpp"

namespace zx::ediscovery {

void to_json(nlohmann::json& j, const Progress& p) {
  j = nlohmann::json{{"num_done", p.NumDone}, {"total_files", p.TotalFiles}};
}

Result<std::unique_ptr<JobConfig>> decodeJob(std::string_view encoded, jobType jtype) {
  switch (jtype) {
    case jobType::nullJob: {
      auto c = decodeNullJobConfig(encoded);
      if (!c) return fail(c.error());
      return std::make_unique<nullJobConfig>(std::move(*c));
    }
    case jobType::dataDrop: {
      auto c = decodeDataDropJobConfig(encoded);
      if (!c) return fail(c.error());
      return std::make_unique<DataDropJobConfig>(std::move(*c));
    }
  }
  return fail(ErrUnknownJobType);
}

}  // namespace zx::ediscovery
