#include "platform/kernelobj/mutex.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/fs/state_dir.hpp"
#include "platform/security/accounts.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::kernelobj {

namespace {

using win32::HANDLE;

// Closes on every way out unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

HANDLE failWith(win32::DWORD code) {
  win32::SetLastError(code);
  return nullptr;
}

// The object's file name: letters, digits and "-" stay, every other byte becomes "_XX", so that
// no name reaches outside the namespace's folder.
std::string fileNameOf(const std::string& name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Split {
  std::string space;
  std::string name;
};

std::optional<Split> splitName(const std::string& full) {
  auto slash = full.find('\\');
  if (slash == std::string::npos) return Split{"Local", full};
  Split s{full.substr(0, slash), full.substr(slash + 1)};
  if ((s.space != "Global" && s.space != "Local") || s.name.empty() || s.name.find('\\') != std::string::npos)
    return std::nullopt;
  return s;
}

nlohmann::json readRecord(int fd) {
  std::string text;
  char buf[1024];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return nlohmann::json::parse(text, nullptr, false);
}

bool writeRecord(int fd, const nlohmann::json& record) {
  const std::string text = record.dump();
  return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

bool grants(const nlohmann::json& record, const std::string& sid) {
  if (!record.is_object() || !record.contains("allowed") || !record["allowed"].is_array()) return false;
  const auto& allowed = record["allowed"];
  return std::any_of(allowed.begin(), allowed.end(), [&](const auto& s) { return s.is_string() && s == sid; });
}

}  // namespace

HANDLE CreateMutexW(const MutexSecurity* security, win32::BOOL bInitialOwner, win32::LPCWSTR lpName) {
  if (lpName == nullptr || bInitialOwner) return failWith(win32::ERROR_INVALID_PARAMETER);
  auto full = win32::FromWide(lpName);
  if (!full || full->empty()) return failWith(win32::ERROR_INVALID_PARAMETER);
  auto split = splitName(*full);
  if (!split) return failWith(win32::ERROR_PATH_NOT_FOUND);
  auto folder = fs::WindowsStateSubdir("kernelobj/" + split->space);
  if (!folder) return failWith(win32::ERROR_PATH_NOT_FOUND);
  const std::string path = *folder + "/" + fileNameOf(split->name);

  // Creation and opening are one step for every process: under this lock, "nobody holds the
  // object" and "I now hold it" cannot be split by another opener.
  Fd creating{::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
  Fd object{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
  if (creating.fd < 0 || object.fd < 0 || ::flock(creating.fd, LOCK_EX) != 0)
    return failWith(win32::ERROR_ACCESS_DENIED);

  const std::string me = security::CurrentUserSid();
  win32::DWORD lastError = win32::ERROR_SUCCESS;
  if (::flock(object.fd, LOCK_EX | LOCK_NB) == 0) {
    nlohmann::json record{{"owner", me}};
    record["allowed"] = security ? security->allowedSids
                                 : std::vector<std::string>{me, kSystemSid, kAdministratorsSid};
    if (!writeRecord(object.fd, record)) return failWith(win32::ERROR_ACCESS_DENIED);
  } else {
    if (!grants(readRecord(object.fd), me)) return failWith(win32::ERROR_ACCESS_DENIED);
    lastError = win32::ERROR_ALREADY_EXISTS;
  }
  if (::flock(object.fd, LOCK_SH) != 0) return failWith(win32::ERROR_ACCESS_DENIED);

  auto file = std::make_shared<win32::OpenFile>();
  file->fd = object.release();
  file->path = path;
  HANDLE handle = win32::AdoptHandle(std::move(file));
  win32::SetLastError(lastError);
  return handle;
}

Result<std::string> MutexOwnerSid(HANDLE mutex) {
  auto file = win32::FileOfHandle(mutex);
  if (!file) return fail("The handle is invalid.");
  auto record = readRecord(file->fd);
  if (!record.is_object() || !record.contains("owner") || !record["owner"].is_string())
    return fail("the object's security information cannot be read");
  return record["owner"].get<std::string>();
}

}  // namespace zx::platform::kernelobj
