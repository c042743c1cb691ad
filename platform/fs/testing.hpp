#pragma once

// For tests: a fresh temporary folder with the volumes C: and D: mapped into it, removed with
// everything in it (and the mappings and injected faults cleared) at the end. Under
// $ZX_TEST_KEEP_DIR, when it is set, the folder is made there and left for a look afterwards.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/fs.hpp"

namespace zx::platform::fs::testing {

class TempVolumes {
 public:
  TempVolumes() {
    const char* keep = std::getenv("ZX_TEST_KEEP_DIR");
    keep_ = keep != nullptr && *keep != '\0';
    std::string tmpl = (keep_ ? std::string(keep) : std::string("/tmp")) + "/zxvol.XXXXXX";
    if (keep_) std::filesystem::create_directories(keep);
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ + "/C/r");
    std::filesystem::create_directories(root_ + "/D");
    MapVolume("C:", root_ + "/C");
    MapVolume("D:", root_ + "/D");
  }
  ~TempVolumes() {
    ClearFaults();
    UnmapVolume("C:");
    UnmapVolume("D:");
    if (keep_) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempVolumes(const TempVolumes&) = delete;
  TempVolumes& operator=(const TempVolumes&) = delete;

  const std::string& root() const { return root_; }
  // The Linux path of a path below C:\ given with slashes ("r/a.txt").
  std::string N(const std::string& rel) const { return root_ + "/C/" + rel; }
  void Put(const std::string& rel, const std::string& data) const { std::ofstream(N(rel)) << data; }
  std::string Get(const std::string& rel) const {
    std::ifstream in(N(rel));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  std::string root_;
  bool keep_ = false;
};

}  // namespace zx::platform::fs::testing
