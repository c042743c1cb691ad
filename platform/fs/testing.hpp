#pragma once

// For tests: fresh temporary folders.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/fs.hpp"

namespace zx::platform::fs::testing {

// A fresh folder for one test: under $ZX_TEST_KEEP_DIR when that is set, and then left there for
// a person to look into; otherwise under /tmp and removed with everything in it at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "zxtest") {
    const char* keep = ::getenv("ZX_TEST_KEEP_DIR");
    keep_ = keep != nullptr && *keep != '\0';
    std::string base = keep_ ? std::string(keep) : std::string("/tmp");
    std::filesystem::create_directories(base);
    std::string tmpl = base + "/" + prefix + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    if (keep_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  bool keep_ = false;
};

// A fresh temporary folder (a TempFolder, so kept under $ZX_TEST_KEEP_DIR when that is set)
// with the volumes C: and D: mapped into it; the mappings and injected faults are cleared at the
// end.
class TempVolumes {
 public:
  TempVolumes() : folder_("zxvol"), root_(folder_.path()) {
    std::filesystem::create_directories(root_ + "/C/r");
    std::filesystem::create_directories(root_ + "/D");
    MapVolume("C:", root_ + "/C");
    MapVolume("D:", root_ + "/D");
  }
  ~TempVolumes() {
    ClearFaults();
    UnmapVolume("C:");
    UnmapVolume("D:");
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
  TempFolder folder_;
  std::string root_;
};

}  // namespace zx::platform::fs::testing
