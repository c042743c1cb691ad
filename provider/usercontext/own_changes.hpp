#pragma once

// The paths that the provider itself is removing or renaming right now. Windows may raise delete
// and rename callbacks for a provider's own changes; one at or below a marked path is the
// provider's and must not reach the drive client, or emptying a folder locally (a cloud lock, a
// view-only folder, an entry gone from the server) would delete the user's files on the server.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zx::skyfold::usercontext {

class OwnChangeMarks {
 public:
  // Holds its path marked until it goes; two runs may mark the same path.
  class Mark {
   public:
    Mark(Mark&& other) noexcept : marks_(other.marks_), path_(std::move(other.path_)) { other.marks_ = nullptr; }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    Mark& operator=(Mark&&) = delete;
    ~Mark();

   private:
    friend class OwnChangeMarks;
    Mark(OwnChangeMarks& marks, std::string path) : marks_(&marks), path_(std::move(path)) {}
    OwnChangeMarks* marks_;
    std::string path_;
  };

  [[nodiscard]] Mark MarkFor(std::string path);
  // The path equals or lies below a marked path, by whole elements, letter case ignored.
  bool Covers(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

}  // namespace zx::skyfold::usercontext
