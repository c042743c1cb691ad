#include "drive/filesync_daemon/ediscovery/jobconfig.hpp"

#include "drive/filesync_daemon/ediscovery/datadropjob.hpp"
#include "drive/filesync_daemon/ediscovery/record.hpp"

namespace zx::ediscovery {

Result<std::string> DataDropJobConfig::Encode() const {
  kv::cbor::Value rec = kv::cbor::Value::object();
  rec["ID"] = kv::cbor::Bytes(ID.view());
  rec["Users"] = Users;
  rec["DropDir"] = DropDir;
  rec["SiemServerAddress"] = SiemServerAddress;
  rec["IncludeFiles"] = IncludeFiles;
  rec["IncludeEmails"] = IncludeEmails;
  rec["IncludeLogs"] = IncludeLogs;
  rec["IncludeACLReport"] = IncludeACLReport;
  rec["IncludeAllVersions"] = IncludeAllVersions;
  rec["Start"] = Start;
  rec["End"] = End;
  return kv::cbor::Encode(rec);
}

Result<DataDropJobConfig> decodeDataDropJobConfig(std::string_view encoded) {
  auto value = kv::cbor::Decode(encoded);
  if (!value) return fail(value.error());
  kv::cbor::Reader r(*value, "DataDropJobConfig");
  DataDropJobConfig c;
  c.ID = readID(r, "ID");
  c.Users = readTexts(r, "Users");
  c.DropDir = r.Text("DropDir");
  c.SiemServerAddress = r.Text("SiemServerAddress");
  c.IncludeFiles = r.Bool("IncludeFiles");
  c.IncludeEmails = r.Bool("IncludeEmails");
  c.IncludeLogs = r.Bool("IncludeLogs");
  c.IncludeACLReport = r.Bool("IncludeACLReport");
  c.IncludeAllVersions = r.Bool("IncludeAllVersions");
  c.Start = r.Text("Start");
  c.End = r.Text("End");
  if (auto st = r.status(); !st) return fail(st.error());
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
