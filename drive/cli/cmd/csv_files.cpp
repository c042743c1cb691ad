#include "drive/cli/cmd/csv_files.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::cmd {

namespace {

namespace fs = std::filesystem;

bool reserved(unsigned char c) {
  return c < 0x20 || c == 0x7f || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

class csvFileWriter final : public nodeWriter {
 public:
  explicit csvFileWriter(const std::string& path) : out_(path, std::ios::out | std::ios::trunc | std::ios::binary) {}
  bool ok() const { return out_.is_open(); }
  void Write(std::string_view text) override { out_ << text; }
  void Close() override { out_.close(); }

 private:
  std::ofstream out_;
};

}  // namespace

std::string safeSegment(std::string_view text) {
  if (text == "." || text == "..") return "_";
  std::string out(text);
  for (auto& c : out)
    if (reserved(static_cast<unsigned char>(c))) c = '_';
  return out;
}

std::string pathInFolder(const std::string& folder, const std::string& name, std::string_view failure) {
  const fs::path dir(folder);
  const fs::path full = dir / name;
  // The folder as the path's parent would read it, however the folder was written.
  if (full.lexically_normal().parent_path() != (dir / "x").lexically_normal().parent_path())
    logging::Entry().Fatal(fmt::format("{}: {} leaves the output folder", failure, full.string()));
  return full.string();
}

infoWriters createTempCSVFiles(const std::string& outputDir, const std::string& userID, const std::string& collUUID,
                               const std::string& dirUUID, const printerOption& opt,
                               std::map<std::string, std::string>& temporary) {
  infoWriters writers;
  for (const char* type : {"DIR", "LINK", "FILE"}) {
    if (opt.filterType.find(type) == std::string::npos) continue;
    const auto name = fmt::format("{}_{}_{}_{}{}", safeSegment(userID), type, safeSegment(collUUID),
                                  safeSegment(dirUUID), ".csv");
    const auto path = pathInFolder(outputDir, name, "Error creating file");
    auto file = std::make_unique<csvFileWriter>(path);
    if (!file->ok())
      logging::Entry().Fatal(fmt::format("Error creating file: open {}: {}", path, std::strerror(errno)));
    temporary[type] = path;
    auto& slot = std::string_view(type) == "DIR"    ? writers.dirsInfoWriter
                 : std::string_view(type) == "LINK" ? writers.linksInfoWriter
                                                    : writers.filesInfoWriter;
    slot = std::move(file);
  }
  return writers;
}

void renameCSVoutputFiles(const std::string& outputDir, const std::string& topName,
                          const std::map<std::string, std::string>& temporary) {
  for (const auto& [type, from] : temporary) {
    const auto to = pathInFolder(outputDir, fmt::format("{}_{}_nodes{}", safeSegment(topName), type, ".csv"),
                                 "Error renaming file");
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) logging::Entry().Fatal(fmt::format("Error renaming file: rename {} {}: {}", from, to, ec.message()));
  }
}

}  // namespace zx::cmd
