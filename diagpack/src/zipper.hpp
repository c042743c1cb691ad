#pragma once

// The support archive's writer: entries under Root and the current Prefix, every one compressed
// with Deflate, written to a temporary file that Close moves to the output path, or keeps when it
// cannot.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/zip/zip_writer.hpp"
#include "diagpack/src/flags.hpp"
#include "diagpack/src/user.hpp"

namespace zx::diagpack {

class Zipper {
 public:
  ~Zipper();
  Zipper(const Zipper&) = delete;
  Zipper& operator=(const Zipper&) = delete;

  // The section folder of the entries written next, and the top folder of every entry.
  std::string Prefix;
  std::string Root;

  // Generated text, with ".txt" added unless the name has it and a line feed after the bytes.
  Status ZipContent(std::string_view name, std::string_view bytes);
  // A file's content (decoded for gzip and bzip2) under its base name and ".txt"; a name
  // already taken gets "_" and nine digits before ".txt".
  Status ZipFile(std::string_view path);
  // Finishes the archive and puts it at the output path. An archive that was finished but cannot
  // be put there stays where it was made, which keptAt() then names.
  Status Close();
  const std::string& keptAt() const { return keptAt_; }

  const User& user() const { return user_; }
  const std::string& dest() const { return dest_; }
  const std::vector<std::string>& zippedFiles() const { return zippedFiles_; }

 private:
  friend Result<std::unique_ptr<Zipper>> newZipper(const Flags& flags);
  Zipper() = default;
  std::string entryName(std::string_view name) const;
  // Moves or copies the finished temporary file to the output path.
  Status deliver();
  void discardTemporary();

  std::unique_ptr<zip::ZipWriter> zip_;
  int file_ = -1;
  std::string tempPath_;
  std::string keptAt_;
  std::string dest_;
  User user_;
  std::vector<std::string> zippedFiles_;
};

// Resolves the user, chooses the output path and opens the temporary file.
Result<std::unique_ptr<Zipper>> newZipper(const Flags& flags);

// Where the archive goes without -o: the Desktop of the given profile folder.
std::string desktopArchivePath(std::string_view homeDir);

// Copies one file's bytes to destination (created rw-r--r--, emptied when present).
Status copyFile(std::string_view source, std::string_view destination);

}  // namespace zx::diagpack
