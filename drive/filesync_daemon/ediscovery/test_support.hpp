#pragma once

// What the package's tests share: ids made from a seed and a data-drop configuration with
// every field set and compared.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "drive/filesync_daemon/ediscovery/jobconfig.hpp"

namespace zx::ediscovery::testing {

inline collection::ID idOf(std::uint8_t seed) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
  b[0] = seed;
  return collection::ID(b);
}

// No field holds its zero value, so a field that is lost or swapped shows.
inline DataDropJobConfig everyFieldSet() {
  DataDropJobConfig c;
  c.ID = idOf(10);
  c.Users = {"Ann@Example.test", "bob@example.test"};
  c.DropDir = "C:\\Exports\\drop one";
  c.SiemServerAddress = "siem.example.test:6514";
  c.IncludeFiles = true;
  c.IncludeEmails = true;
  c.IncludeLogs = true;
  c.IncludeACLReport = true;
  c.IncludeAllVersions = true;
  c.Start = "2024-01-01T00:00:00Z";
  c.End = "2024-02-01T00:00:00Z";
  return c;
}

inline void expectSameFields(const DataDropJobConfig& got, const DataDropJobConfig& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Users, want.Users);
  EXPECT_EQ(got.DropDir, want.DropDir);
  EXPECT_EQ(got.SiemServerAddress, want.SiemServerAddress);
  EXPECT_EQ(got.IncludeFiles, want.IncludeFiles);
  EXPECT_EQ(got.IncludeEmails, want.IncludeEmails);
  EXPECT_EQ(got.IncludeLogs, want.IncludeLogs);
  EXPECT_EQ(got.IncludeACLReport, want.IncludeACLReport);
  EXPECT_EQ(got.IncludeAllVersions, want.IncludeAllVersions);
  EXPECT_EQ(got.Start, want.Start);
  EXPECT_EQ(got.End, want.End);
}

}  // namespace zx::ediscovery::testing
