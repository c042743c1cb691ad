#include "drive/filesync_daemon/ediscovery/nulljob.hpp"

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/ediscovery/record.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::ediscovery {

Status nullJob::Prepare(std::string_view) {
  prepared = true;
  return {};
}

Status nullJob::Run(std::shared_ptr<const jobsManagerConfig>, std::string_view doas,
                    std::shared_ptr<userkeys::UserKeySource>) {
  auto log = logging::UserField(doas).WithField("jobID", ID.String());
  log.Info("nulljob run");
  ran = true;
  if (wait) (void)wait->receive();  // a value or the closing, either lets the run finish
  log.Info("nulljob done");
  return {};
}

Result<std::string> nullJobConfig::Encode() const { return encodeRecord({{"ID", bytesField(ID.view())}}); }

std::shared_ptr<AsyncJob> nullJobConfig::ToJob() const {
  if (jobToReturn) return jobToReturn;
  return std::make_shared<nullJob>(ID);
}

Result<nullJobConfig> decodeNullJobConfig(std::string_view encoded) {
  auto record = decodeRecord(encoded);
  if (!record) return fail(record.error());
  nullJobConfig c;
  if (auto st = readID(*record, "ID", c.ID); !st) return fail(st.error());
  return c;
}

}  // namespace zx::ediscovery
