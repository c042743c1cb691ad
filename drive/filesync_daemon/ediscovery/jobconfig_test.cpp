#include "drive/filesync_daemon/ediscovery/jobconfig.hpp"

#include <gtest/gtest.h>

#include "common/kv/cbor.hpp"
#include "drive/filesync_daemon/ediscovery/datadropjob.hpp"
#include "drive/filesync_daemon/ediscovery/jobs_manager.hpp"
#include "drive/filesync_daemon/ediscovery/nulljob.hpp"
#include "drive/filesync_daemon/ediscovery/test_support.hpp"

namespace zx::ediscovery {
namespace {

using testing::everyFieldSet;
using testing::expectSameFields;
using testing::idOf;

std::string record(kv::cbor::Value fields) { return kv::cbor::Encode(fields); }

TEST(DataDropJobConfig, RecordIsKeyedByFieldNameAndEachFieldTravelsAlone) {
  // One field at a time differs from the zero configuration, so a field written under
  // another's name or dropped shows.
  DataDropJobConfig full = everyFieldSet();
  std::vector<std::function<void(DataDropJobConfig&)>> setters = {
      [&](auto& c) { c.Users = full.Users; },
      [&](auto& c) { c.DropDir = full.DropDir; },
      [&](auto& c) { c.SiemServerAddress = full.SiemServerAddress; },
      [](auto& c) { c.IncludeFiles = true; },
      [](auto& c) { c.IncludeEmails = true; },
      [](auto& c) { c.IncludeLogs = true; },
      [](auto& c) { c.IncludeACLReport = true; },
      [](auto& c) { c.IncludeAllVersions = true; },
      [&](auto& c) { c.Start = full.Start; },
      [&](auto& c) { c.End = full.End; },
  };
  for (std::size_t i = 0; i < setters.size(); ++i) {
    SCOPED_TRACE(i);
    DataDropJobConfig c;
    c.ID = full.ID;
    setters[i](c);
    auto encoded = c.Encode();
    ASSERT_TRUE(encoded);
    auto back = decodeDataDropJobConfig(*encoded);
    ASSERT_TRUE(back) << back.error().message();
    expectSameFields(*back, c);
  }

  auto encoded = full.Encode();
  ASSERT_TRUE(encoded);
  auto fields = kv::cbor::Decode(*encoded);
  ASSERT_TRUE(fields);
  std::vector<std::string> keys;
  for (const auto& [k, v] : fields->items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"DropDir", "End", "ID", "IncludeACLReport", "IncludeAllVersions",
                                            "IncludeEmails", "IncludeFiles", "IncludeLogs", "SiemServerAddress",
                                            "Start", "Users"}));
  EXPECT_TRUE((*fields)["ID"].is_binary());
  EXPECT_EQ(full.Type(), jobType::dataDrop);
  EXPECT_EQ(full.Version(), 0u);
}

TEST(DataDropJobConfig, ToJobCarriesEveryFieldAndAFreshSignal) {
  DataDropJobConfig c = everyFieldSet();
  c.SiemServerAddress.clear();
  auto job = std::dynamic_pointer_cast<DataDropJob>(c.ToJob());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->ID, c.ID);
  EXPECT_EQ(job->GetID(), c.ID);
  EXPECT_EQ(job->Users, c.Users);
  EXPECT_EQ(job->DropDir, c.DropDir);
  EXPECT_EQ(job->siemServerAddress, "");
  EXPECT_TRUE(job->includeEmails && job->includeFiles && job->includeLogs && job->includeACLReport &&
              job->includeAllVersions);
  EXPECT_EQ(job->start, c.Start);
  EXPECT_EQ(job->end, c.End);
  EXPECT_FALSE(job->isCancelled());
  job->Cancel();
  job->Cancel();
  EXPECT_TRUE(job->isCancelled());
  EXPECT_EQ(job->Progress().NumDone, 0);
  EXPECT_EQ(job->Progress().TotalFiles, 0);

  auto siem = c.NewDataDropJobConfigWithSiemEnabled("10.0.0.9:514");
  EXPECT_EQ(siem.SiemServerAddress, "10.0.0.9:514");
  EXPECT_EQ(c.SiemServerAddress, "");
  auto siemJob = std::dynamic_pointer_cast<DataDropJob>(siem.ToJob());
  ASSERT_TRUE(siemJob);
  EXPECT_EQ(siemJob->siemServerAddress, "10.0.0.9:514");
  EXPECT_FALSE(siemJob->isCancelled()) << "each job has a signal of its own";
}

TEST(DecodeJob, KindsAndBadRecords) {
  auto null = nullJobConfig(idOf(1)).Encode();
  auto drop = everyFieldSet().Encode();
  ASSERT_TRUE(null && drop);

  auto n = decodeJob(*null, jobType::nullJob);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ((*n)->Type(), jobType::nullJob);
  EXPECT_EQ((*n)->GetID(), idOf(1));
  auto d = decodeJob(*drop, jobType::dataDrop);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(dynamic_cast<DataDropJobConfig*>(d->get()));
  expectSameFields(static_cast<DataDropJobConfig&>(**d), everyFieldSet());

  auto unknown = decodeJob(*null, static_cast<jobType>(7));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrUnknownJobType));
  EXPECT_EQ(unknown.error().message(), "DecodeJob: unknown job type");

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> bad = {
      {"not CBOR", "\xff\x00garbage"},
      {"not a map", kv::cbor::Encode(kv::cbor::Value::array({1, 2}))},
      {"no ID", record({{"DropDir", "x"}})},
      {"short ID", record({{"ID", kv::cbor::Bytes("short")}})},
      {"ID as text", record({{"ID", "AAAAAAAAAAAAAAAAAAAAAA=="}})},
      {"flag as text", record({{"ID", kv::cbor::Bytes(idOf(2).view())}, {"IncludeLogs", "yes"}})},
      {"users not texts", record({{"ID", kv::cbor::Bytes(idOf(2).view())}, {"Users", {1, 2}}})},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(decodeJob(c.bytes, jobType::dataDrop)) << c.name;
  }
  EXPECT_FALSE(decodeJob(bad[3].bytes, jobType::nullJob));
}

TEST(NullJob, ToJobGivesTheJobToReturnOrANewOne) {
  auto held = std::make_shared<nullJob>(idOf(3));
  EXPECT_EQ(nullJobConfig(idOf(3), held).ToJob(), held);
  auto fresh = std::dynamic_pointer_cast<nullJob>(nullJobConfig(idOf(3)).ToJob());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->ID, idOf(3));
  EXPECT_FALSE(fresh->wait);
  EXPECT_TRUE(fresh->Prepare("u"));
  EXPECT_TRUE(fresh->prepared);
  EXPECT_TRUE(fresh->Run(nullptr, "u", nullptr));
  EXPECT_TRUE(fresh->ran);
}

TEST(TmpPath, SiblingWithTmpSuffix) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"C:\\Exports\\drop", "C:\\Exports\\drop.tmp"},
                                         {"C:\\Exports\\drop\\", "C:\\Exports\\drop.tmp"},
                                         {"/srv/exports/x", "/srv/exports/x.tmp"},
                                         {"/srv/exports/x.d", "/srv/exports/x.d.tmp"}}) {
    EXPECT_EQ(tmpPath(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace zx::ediscovery
