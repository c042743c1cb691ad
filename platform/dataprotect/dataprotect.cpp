#include "platform/dataprotect/dataprotect.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/dataprotect/sealing.hpp"
#include "platform/folders/folders.hpp"

namespace zx::platform::dataprotect {
namespace {

constexpr unsigned char kFormat = 1;  // the first byte of every sealed value
using detail::Key;

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("dataprotect: {} {}: {}", op, path, std::strerror(err)));
}

Result<Key> ReadKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(SystemError("open", path, errno));
  Key key{};
  std::array<unsigned char, crypto_secretbox_KEYBYTES + 1> buf{};
  ssize_t n = ::read(fd, buf.data(), buf.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return fail(SystemError("read", path, err));
  // A key file of another size is never replaced: what it sealed would be lost.
  if (static_cast<std::size_t>(n) != key.size()) return fail(fmt::format("dataprotect: {}: not a key file", path));
  std::memcpy(key.data(), buf.data(), key.size());
  return key;
}

// Writes a new key beside the path and links it into place, so that two processes making the
// key at once end up with the same one.
Result<Key> CreateKey(const std::string& path) {
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("dataprotect: create {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);
  Key key{};
  randombytes_buf(key.data(), key.size());
  std::string tmp = fmt::format("{}.{}.{}", path, ::getpid(), randombytes_random());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(SystemError("create", tmp, errno));
  bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(SystemError("write", tmp, err));
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return key;
  if (err == EEXIST) return ReadKey(path);
  return fail(SystemError("link", path, err));
}

}  // namespace

namespace detail {

std::string KeyFileIn(const std::string& local_app_data) {
  return (std::filesystem::path(local_app_data) / "ZembrixDataProtection" / "user.key").string();
}

bool IsSealedForm(std::string_view sealed, unsigned char format) {
  constexpr std::size_t kOverhead = 1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  return sealed.size() >= kOverhead && static_cast<unsigned char>(sealed[0]) == format;
}

Result<Key> KeyInFolder(const std::string& local_app_data) {
  static std::mutex mu;
  static std::map<std::string, Key> loaded;  // by key file, which follows the identity's folders
  auto path = KeyFileIn(local_app_data);
  std::lock_guard lock(mu);
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  if (sodium_init() < 0) return fail("dataprotect: libsodium does not start");
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
  auto key = exists ? ReadKey(path) : CreateKey(path);
  if (!key) return fail(key.error());
  loaded.emplace(path, *key);
  return *key;
}

std::string Seal(const Key& key, std::string_view plain, unsigned char format) {
  std::string out(1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = format;
  randombytes_buf(p + 1, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(p + 1 + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), p + 1, key.data());
  return out;
}

Result<std::string> Open(const Key& key, std::string_view sealed, unsigned char format) {
  if (!IsSealedForm(sealed, format)) return fail(kErrDoesNotOpen);
  constexpr std::size_t kOverhead = 1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out(sealed.size() - kOverhead, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), p + 1 + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - 1 - crypto_secretbox_NONCEBYTES, p + 1, key.data()) != 0) {
    return fail(kErrDoesNotOpen);
  }
  return out;
}

}  // namespace detail

namespace {

Result<Key> UserKey() {
  auto base = folders::LocalAppData();
  if (!base) return fail(base.error().wrap("dataprotect"));
  return detail::KeyInFolder(*base);
}

}  // namespace

Result<std::string> KeyFilePath() {
  auto base = folders::LocalAppData();
  if (!base) return fail(base.error().wrap("dataprotect"));
  return detail::KeyFileIn(*base);
}

Result<std::string> Protect(std::string_view plain) {
  auto key = UserKey();
  if (!key) return fail(key.error());
  return detail::Seal(*key, plain, kFormat);
}

Result<std::string> Unprotect(std::string_view sealed) {
  // A value that is not sealed at all is refused before the key file is read or made.
  if (!detail::IsSealedForm(sealed, kFormat)) return fail(kErrDoesNotOpen);
  auto key = UserKey();
  if (!key) return fail(key.error());
  return detail::Open(*key, sealed, kFormat);
}

}  // namespace zx::platform::dataprotect
