#include "drive/filesync_daemon/osutil/osutil.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/digest.hpp"
#include "common/hex.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "platform/fs/process.hpp"
#include "platform/fs/trash.hpp"

namespace zx::osutil {
namespace pfs = zx::platform::fs;

namespace {

struct Settings {
  std::mutex mu;
  std::string opener = "xdg-open";
  std::string handle_path;
  // The approved release of the handle-listing tool.
  std::string handle_digest = "A0D8E0F3D37CE4A4D3D4D3E5C0F3B5C46C8F0A2B1E9D7C6B5A4F3E2D1C0B9A87";
  std::string eula_file;
};

Settings& S() {
  static Settings s;
  return s;
}

std::string Get(std::string Settings::*field) {
  std::lock_guard lock(S().mu);
  return S().*field;
}

void Set(std::string Settings::*field, std::string value) {
  std::lock_guard lock(S().mu);
  S().*field = std::move(value);
}

bool HasAnyCode(const Error& err, std::initializer_list<std::uint32_t> codes) {
  auto c = pfs::SystemCode(err);
  return c && std::find(codes.begin(), codes.end(), *c) != codes.end();
}

bool Cond(const Error& err, pfs::Condition c) { return pfs::ConditionOf(err) == c; }

bool PathCode(const Error& err, std::uint32_t code) {
  return pfs::IsPathError(err) && pfs::HasCode(err, code);
}

bool LinkCode(const Error& err, std::uint32_t code) {
  return pfs::IsLinkError(err) && pfs::HasCode(err, code);
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<bool> Exists(std::string_view path) {
  auto st = pfs::Stat(path);
  if (st) return true;
  if (StatErrNotFound(st.error())) return false;
  return fail(st.error());
}

Status RemoveIfExist(std::string_view path) {
  auto s = pfs::Remove(path);
  if (!s && IsAbsent(s.error())) return {};
  return s;
}

Status RemoveAllIfExist(std::string_view path) {
  auto s = pfs::RemoveTree(path);
  if (!s && pfs::IsPathError(s.error()) &&
      HasAnyCode(s.error(), {pfs::kErrorFileNotFound, pfs::kErrorPathNotFound})) {
    return {};
  }
  return s;
}

Status RemoveAll(std::string_view path) {
  auto exists = Exists(path);
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  // The tree is removed by the platform layer itself: no shell sees the path.
  return pfs::RemoveTree(path);
}

Status TrashAllIfExist(std::string_view path, std::string_view trace, std::string_view userID) {
  auto exists = Exists(path);
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  logging::UserField(userID).WithField("trace", trace).WithField("trashPath", path).Info(
      "moving path to the recycle bin");
  auto moved = pfs::MoveToTrash(path);
  if (!moved) return fail(moved.error());
  return {};
}

bool FileExists(const Error& err) {
  return IsAlreadyExists(err) || (pfs::IsPathError(err) && Cond(err, pfs::Condition::kIsDirectory));
}

bool StatErrNotFound(const Error& err) {
  return IsAbsent(err) ||
         (pfs::IsPathError(err) &&
          HasAnyCode(err, {pfs::kErrorPathNotFound, pfs::kErrorFileNotFound}));
}

bool OpenFileNotFound(const Error& err) {
  return IsAbsent(err) || PathErrorEISDIR(err) || PathCode(err, pfs::kErrorPathNotFound) ||
         PathErrorInvalidHandle(err);
}

bool DirNotEmpty(const Error& err) {
  return pfs::IsPathError(err) &&
         (Cond(err, pfs::Condition::kNotEmpty) || pfs::HasCode(err, pfs::kErrorDirNotEmpty));
}

bool PathErrorENOENT(const Error& err) { return PathCode(err, pfs::kErrorFileNotFound); }
bool PathErrorENOTDIR(const Error& err) { return PathCode(err, pfs::kErrorPathNotFound); }
bool PathErrorInvalidHandle(const Error& err) { return PathCode(err, pfs::kErrorInvalidHandle); }

bool PathErrorEISDIR(const Error& err) {
  return pfs::IsPathError(err) && (Cond(err, pfs::Condition::kIsDirectory) ||
                                   pfs::HasCode(err, pfs::kErrorInvalidFunction));
}

bool LinkErrorNOTSAMEDRIVE(const Error& err, std::string_view userID) {
  if (!pfs::IsLinkError(err)) return false;
  if (Cond(err, pfs::Condition::kCrossDevice)) {
    logging::UserField(userID).WithField("error", err).Debug("Cross link err, trying manual copy");
    return true;
  }
  if (pfs::HasCode(err, pfs::kErrorNotSameDevice)) {
    logging::UserField(userID).WithField("error", err).Debug(
        "Cross link err on Windows, trying manual copy");
    return true;
  }
  return false;
}

bool LinkErrorINCORRECTPARAMETER(const Error& err) {
  return LinkCode(err, pfs::kErrorInvalidParameter);
}
bool LinkErrorINVALIDNAME(const Error& err) { return LinkCode(err, pfs::kErrorInvalidName); }
bool LinkErrorEACCESS(const Error& err) { return LinkCode(err, pfs::kErrorAccessDenied); }
bool LinkErrorInvalidDirName(const Error& err) { return LinkCode(err, pfs::kErrorDirectory); }
bool LinkErrorEACCESSBUSY(const Error& err) { return LinkCode(err, pfs::kErrorSharingViolation); }

bool IsAbsent(const Error& err) {
  return Cond(err, pfs::Condition::kNotFound) ||
         HasAnyCode(err, {pfs::kErrorFileNotFound, pfs::kErrorPathNotFound, pfs::kErrorBadNetpath});
}

bool IsAlreadyExists(const Error& err) {
  return Cond(err, pfs::Condition::kExists) ||
         HasAnyCode(err, {pfs::kErrorFileExists, pfs::kErrorAlreadyExists, pfs::kErrorDirNotEmpty});
}

bool IsAccessDenied(const Error& err) {
  return Cond(err, pfs::Condition::kPermission) || pfs::HasCode(err, pfs::kErrorAccessDenied);
}

Result<std::string> OSFileHash(const ReadFn& reader) {
  digest::Sha256 hash;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = reader(std::span<char>(buf.data(), buf.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
  }
  return hex::encode(hash.finish());
}

Result<std::string> OSFileHash(platform::fs::File& file) {
  return OSFileHash([&file](std::span<char> buf) { return file.Read(buf); });
}

Result<std::string> FileHash(std::string_view path) {
  auto f = pfs::Open(path, pfs::kRead);
  if (!f) return fail(f.error());
  return OSFileHash(*f);
}

std::string HashBytes(std::string_view data) { return digest::sha256_hex(data); }

Result<std::string> GetFSNodeIdentifier(const platform::fs::File* file) {
  if (file == nullptr || !file->is_open()) {
    return fail(pfs::MakePathError("GetFileInformationByHandle", file ? file->path() : "",
                                   pfs::SystemError(pfs::kErrorInvalidHandle)));
  }
  return file->Identity();
}

Result<std::string> GetFSNodeIdentifierForPath(std::string_view path, FSType kind) {
  if (path.empty()) {
    return fail(pfs::MakePathError("open", path, pfs::SystemError(pfs::kErrorFileNotFound)));
  }
  // A folder is opened read-only for its handle; any other kind is opened for reading.
  (void)kind;
  auto f = pfs::Open(path, pfs::kRead);
  if (!f) return fail(f.error());
  auto id = f->Identity();
  (void)f->Close();
  return id;
}

void HideFile(std::string_view path, std::string_view userID) {
  auto s = pfs::SetHidden(path, true);
  if (!s) {
    logging::UserField(userID).WithField("err", s.error()).WithField("pathname", path)
        .WithField("attrs", "hidden").Error("HideFile");
  }
}

Result<bool> IsHidden(std::string_view path) { return pfs::IsHidden(path); }

Status MakeDirectoryHidden(std::string_view path) { return pfs::SetHidden(path, true); }
Status MakeDirectoryUnhidden(std::string_view path) { return pfs::SetHidden(path, false); }

void SetOpenerProgram(std::string program) { Set(&Settings::opener, std::move(program)); }

namespace {
Result<platform::fs::ProgramResult> RunOpener(std::string_view path) {
  auto native = pfs::Resolve(path);
  if (!native) return fail(native.error());
  // The path is one argument of the vector: no shell ever reads it.
  return pfs::RunProgram({Get(&Settings::opener), *native});
}
}  // namespace

Status OpenDriveDirInFS(std::string_view path) {
  auto r = RunOpener(path);
  if (!r) return fail(r.error());
  if (r->exit_code != 0) return fail(fmt::format("exit status {}", r->exit_code));
  return {};
}

Status OpenFileWithDefaultApp(std::string_view path) {
  auto r = RunOpener(path);
  if (!r) return fail(r.error().wrap_as("Error opening default app: " + r.error().message()));
  if (r->exit_code != 0) return fail("Error opening default app: " + r->output);
  return {};
}

void SetHandleExePath(std::string path) { Set(&Settings::handle_path, std::move(path)); }
void SetHandleExeDigest(std::string digest) { Set(&Settings::handle_digest, std::move(digest)); }
void SetHandleEulaValueFile(std::string path) { Set(&Settings::eula_file, std::move(path)); }

Result<bool> IsEulaAcceptedForHandleExe() {
  std::string file = Get(&Settings::eula_file);
  if (file.empty()) {
    const char* home = std::getenv("HOME");
    file = std::string(home ? home : "") +
           "/.config/zx-registry/HKCU/Software/sysinternals/Handle/EulaAccepted";
  }
  auto text = pfs::ReadFile(file);
  if (!text) return fail(text.error().wrap("open registry key Software\\sysinternals\\Handle"));
  std::string t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(c); })) {
    return fail("EulaAccepted: value is not an integer");
  }
  return t == "1";
}

Result<std::string> GetHandleExePathAndVerifyHash() {
  std::string path = Get(&Settings::handle_path);
  if (path.empty()) {
    const char* env = std::getenv("PATH");
    std::string_view dirs = env ? env : "";
    while (path.empty() && !dirs.empty()) {
      auto colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
      std::string candidate = (dir.empty() ? "." : dir) + "/handle.exe";
      if (::access(candidate.c_str(), X_OK) == 0) path = candidate;
    }
    if (path.empty()) return fail("exec: \"handle.exe\": executable file not found in $PATH");
  }
  auto hash = FileHash(path);
  if (!hash) return fail(hash.error());
  if (Upper(*hash) != Upper(Get(&Settings::handle_digest))) {
    return fail("hash mismatch for handle.exe");
  }
  return path;
}

}  // namespace zx::osutil
