#include "drive/filesync_daemon/ediscovery/nulljob.hpp"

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

Result<std::string> nullJobConfig::Encode() const {
  kv::cbor::Value rec = kv::cbor::Value::object();
  rec["ID"] = kv::cbor::Bytes(ID.view());
  return kv::cbor::Encode(rec);
}

std::shared_ptr<AsyncJob> nullJobConfig::ToJob() const {
  if (jobToReturn) return jobToReturn;
  return std::make_shared<nullJob>(ID);
}

Result<nullJobConfig> decodeNullJobConfig(std::string_view encoded) {
  auto value = kv::cbor::Decode(encoded);
  if (!value) return fail(value.error());
  kv::cbor::Reader r(*value, "nullJobConfig");
  nullJobConfig c;
  c.ID = readID(r, "ID");
  if (auto st = r.status(); !st) return fail(st.error());
  return c;
}

}  // namespace zx::ediscovery
