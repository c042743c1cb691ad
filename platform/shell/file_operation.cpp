#include "platform/shell/file_operation.hpp"

#include <string>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"

namespace zx::platform::shell {
namespace {

std::vector<std::string> Paths(win32::LPCSTR list) {
  std::vector<std::string> paths;
  for (win32::LPCSTR at = list; at != nullptr && *at != '\0'; at += paths.back().size() + 1) paths.emplace_back(at);
  return paths;
}

}  // namespace

int SHFileOperationA(SHFILEOPSTRUCTA* op) {
  if (op == nullptr) return static_cast<int>(win32::ERROR_INVALID_PARAMETER);
  auto paths = Paths(op->pFrom);
  for (const auto& path : paths) {
    ShellCall call{"SHFileOperationA", static_cast<long>(op->wFunc), op->fFlags};
    call.item = path;
    (void)RecordShellCall(call);
  }
  op->fAnyOperationsAborted = 0;
  if (op->wFunc != FO_DELETE || (op->fFlags & FOF_ALLOWUNDO) != 0) return static_cast<int>(win32::ERROR_INVALID_PARAMETER);
  if (paths.empty()) return DE_INVALIDFILES;
  for (const auto& path : paths) {
    if (auto there = fs::Lstat(path); !there) return static_cast<int>(win32::CodeOf(there.error()));
    if (auto removed = fs::RemoveTree(path); !removed) return static_cast<int>(win32::CodeOf(removed.error()));
  }
  return 0;
}

}  // namespace zx::platform::shell
