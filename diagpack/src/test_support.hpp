#pragma once

// For tests: a machine with the volumes C: and D: in a temporary folder, the signed-in user
// HOST\alice, a second account bob, and a zipper that writes to a file there.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "diagpack/src/zipper.hpp"
#include "platform/fs/testing.hpp"
#include "platform/security/process_account.hpp"

namespace zx::diagpack::testing {

class Machine {
 public:
  Machine() {
    ::setenv("ZX_USER_NAME", "alice", 1);
    ::setenv("ZX_USER_DOMAIN", "HOST", 1);
    ::setenv("ZX_ACCOUNTS", "bob", 1);
    ::unsetenv("SystemDrive");
    ::unsetenv("PROGRAMDATA");
    ::unsetenv("PROGRAMFILES");
    platform::security::testing::SetAdministrator(false);
  }
  ~Machine() {
    platform::security::testing::SetAdministrator(std::nullopt);
    for (const char* v : {"ZX_USER_NAME", "ZX_USER_DOMAIN", "ZX_ACCOUNTS", "PROGRAMDATA"}) ::unsetenv(v);
  }

  // The Linux path of a path below C:\ given with slashes, its folders made.
  std::string Put(const std::string& rel, const std::string& data) const {
    std::string path = volumes_.N(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string N(const std::string& rel) const { return volumes_.N(rel); }
  const std::string& root() const { return volumes_.root(); }

  std::unique_ptr<Zipper> NewZipper(const std::string& out) const {
    auto z = newZipper(Flags{"HOST\\alice", out, false});
    if (!z) return nullptr;
    (*z)->Root = "Zembrix_Support";
    return std::move(*z);
  }

 private:
  platform::fs::testing::TempVolumes volumes_;
};

}  // namespace zx::diagpack::testing
