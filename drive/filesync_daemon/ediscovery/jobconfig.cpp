#include "drive/filesync_daemon/ediscovery/jobconfig.hpp"

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/ediscovery/datadropjob.hpp"
#include "drive/filesync_daemon/ediscovery/record.hpp"

namespace zx::ediscovery {

Result<std::string> DataDropJobConfig::Encode() const {
  return encodeRecord({
      {"ID", bytesField(ID.view())},
      {"Users", Users},
      {"DropDir", DropDir},
      {"SiemServerAddress", SiemServerAddress},
      {"IncludeFiles", IncludeFiles},
      {"IncludeEmails", IncludeEmails},
      {"IncludeLogs", IncludeLogs},
      {"IncludeACLReport", IncludeACLReport},
      {"IncludeAllVersions", IncludeAllVersions},
      {"Start", Start},
      {"End", End},
  });
}

Result<DataDropJobConfig> decodeDataDropJobConfig(std::string_view encoded) {
  auto record = decodeRecord(encoded);
  if (!record) return fail(record.error());
  DataDropJobConfig c;
  for (const Status& st : {
           readID(*record, "ID", c.ID),
           readTexts(*record, "Users", c.Users),
           readText(*record, "DropDir", c.DropDir),
           readText(*record, "SiemServerAddress", c.SiemServerAddress),
           readBool(*record, "IncludeFiles", c.IncludeFiles),
           readBool(*record, "IncludeEmails", c.IncludeEmails),
           readBool(*record, "IncludeLogs", c.IncludeLogs),
           readBool(*record, "IncludeACLReport", c.IncludeACLReport),
           readBool(*record, "IncludeAllVersions", c.IncludeAllVersions),
           readText(*record, "Start", c.Start),
           readText(*record, "End", c.End),
       }) {
    if (!st) return fail(st.error());
  }
  return c;
}

std::shared_ptr<AsyncJob> DataDropJobConfig::ToJob() const {
  if (!SiemServerAddress.empty()) {
    return NewDataDropJobWithSiemEnabled(DropDir, ID, Users, IncludeEmails, IncludeFiles, IncludeLogs,
                                         IncludeACLReport, IncludeAllVersions, Start, End, SiemServerAddress);
  }
  return NewDataDropJob(DropDir, ID, Users, IncludeEmails, IncludeFiles, IncludeLogs, IncludeACLReport,
                        IncludeAllVersions, Start, End);
}

DataDropJobConfig DataDropJobConfig::NewDataDropJobConfigWithSiemEnabled(std::string address) const {
  DataDropJobConfig copy = *this;
  copy.SiemServerAddress = std::move(address);
  return copy;
}

}  // namespace zx::ediscovery
