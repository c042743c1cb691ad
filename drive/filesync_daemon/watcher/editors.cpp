#include "drive/filesync_daemon/watcher/editors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "drive/filesync_daemon/logging/logging.hpp"
#include "platform/fs/paths.hpp"
#include "platform/fs/process.hpp"
#include "platform/shell/associations.hpp"

namespace zx::watcher {
namespace pfs = zx::platform::fs;

namespace {

const std::map<std::string, std::vector<std::string>, std::less<>>& Table() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {".doc", {"WINWORD.EXE"}},     {".docx", {"WINWORD.EXE"}},  {".xls", {"EXCEL.EXE"}},
      {".xlsx", {"EXCEL.EXE"}},      {".xlsm", {"EXCEL.EXE"}},    {".ppt", {"POWERPNT.EXE"}},
      {".pptx", {"POWERPNT.EXE"}},   {".pub", {"MSPUB.EXE"}},     {".accdb", {"MSACCESS.EXE"}},
      {".pdf", {"Acrobat.exe", "AcroRd32.exe"}},                  {".dwg", {"acad.exe"}},
      {".vsdx", {"VISIO.EXE"}},
  };
  return table;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

const std::vector<std::string>* EditorPrograms(std::string_view extension) {
  auto it = Table().find(Lower(extension));
  return it == Table().end() ? nullptr : &it->second;
}

std::string Ext(std::string_view path) {
  std::string base = pfs::Base(path);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

Status CheckDefaultAppRequirement(std::string_view fileName, std::string_view trace, std::string_view userID) {
  const std::string ext = Lower(Ext(fileName));
  const auto* editors = EditorPrograms(ext);
  if (!editors) return fail(fmt::format("unsupported file extension: {}", ext));
  auto program = platform::shell::DefaultProgramForExtension(ext);
  if (!program) {
    logging::UserField(userID).WithField("trace", trace).WithError(program.error())
        .Error("failed to read the default app");
    return fail(program.error());
  }
  const std::string name = pfs::Base(*program);
  bool supported = std::any_of(editors->begin(), editors->end(),
                               [&](const std::string& editor) { return pfs::EqualFold(editor, name); });
  if (!supported) return fail(fmt::format("user default app is not present in the hard-coded map: {}", name));
  return {};
}

Status tryOpenDefaultAppSilently(std::string_view extension) {
  const auto* editors = EditorPrograms(extension);
  if (!editors) return fail(fmt::format("No default app found for extension: {}", extension));
  if (editors->size() != 1) return {};
  // Started on its own, never through a shell: nothing of the name is read as a command.
  return platform::fs::StartProgram({editors->front()});
}

}  // namespace zx::watcher
