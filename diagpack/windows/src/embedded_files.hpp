#pragma once

// Files built into the program: each namespace is a zip archive in the program's data, which a
// generated unit registers at start-up; files are read out of it by slash-separated paths.

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::diagpack::embedded {

// Called by the generated units before main; returns true so it can initialise a static.
bool Register(std::string_view name, std::span<const unsigned char> archive);

class Namespace {
 public:
  // Fails for a name no unit registered.
  static Result<Namespace> Open(std::string_view name);
  // The whole content of the file at the path ("/diagpack.exe"; the leading slash is optional).
  Result<std::string> ReadFile(std::string_view path) const;

 private:
  explicit Namespace(std::span<const unsigned char> archive) : archive_(archive) {}
  std::span<const unsigned char> archive_;
};

}  // namespace zx::diagpack::embedded
