#pragma once

// For tests: a fresh folder for the files a test makes. Under $ZX_TEST_KEEP_DIR when that is
// set, and then left in place for a person to look into; otherwise under the system's
// temporary folder, removed with everything in it at the end.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zx::testing {

class TestDir {
 public:
  explicit TestDir(const std::string& prefix = "zx") {
    const char* keep = ::getenv("ZX_TEST_KEEP_DIR");
    keep_ = keep != nullptr && *keep != '\0';
    std::filesystem::path parent = keep_ ? std::filesystem::path(keep) : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(parent);
    std::string tmpl = (parent / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~TestDir() {
    if (keep_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  bool keep_ = false;
  std::string path_;
};

}  // namespace zx::testing
