// cfdriver: the cloud-files stand-in by hand and for tests.
//   cfdriver register <root> <user id>   registers a sync root with the user id as its identity
//   cfdriver roots                       lists the registered roots
//   cfdriver create <folder> <name> <size>  creates an in-sync placeholder file
//   cfdriver state <path>                prints an item's placeholder state
//   cfdriver read <path> [--out <file>]  reads a file as an application does, hydrating it,
//                                        onto standard output or into the file
//   cfdriver cancel|ls|rm|pin|unpin|recycle <path>, open <path> --access --share, close <id>,
//   fetch <path> <offset> <length>,
//   mv [--replace] <from> <to>, write|append|save [--swap] <path> <text>
//                                        act as Windows does; with ZX_CFAPI_DRIVER naming a socket,
//                                        in the program that serves it (where the provider is)
// A relative path is taken from the working folder.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/build_info/build_info.hpp"
#include "common/exit_status.hpp"
#include "platform/cfapi/cfapi.h"
#include "platform/cfapi/driver_socket.hpp"
#include "platform/cfapi/registration.hpp"
#include "platform/cfapi/registry.hpp"
#include "platform/cfapi/state_names.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace {

using namespace zx::platform;
using cfapi::HRESULT;

int Failed(const std::string& what, HRESULT hr) {
  auto code = win32::Win32CodeOf(hr);
  std::fprintf(stderr, "cfdriver: %s: 0x%08x %s\n", what.c_str(), static_cast<unsigned>(hr),
               std::string(fs::SystemMessage(code != 0 ? code : static_cast<std::uint32_t>(hr))).c_str());
  return 1;
}

std::u16string Wide(const std::string& text) { return win32::ToWide(text).value_or(u""); }

// A relative path made absolute from this working folder: the driver may run in the program
// that serves its socket, whose working folder is another.
void MakeAbsolute(std::string& path) {
  if (path.empty() || fs::IsNativePath(path) || !fs::VolumeName(path).empty()) return;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (!ec) path = absolute.lexically_normal().string();
}

// Parses the command line. A word that is no subcommand is named as the mistake, not the
// subcommand it kept from being found.
int Parse(CLI::App& app, int argc, char** argv) {
  // The parser's own statuses differ by mistake; every refused line ends as a usage error.
  auto shown = [&app](const CLI::Error& e) { return app.exit(e) == 0 ? 0 : zx::kExitUsage; };
  try {
    app.parse(argc, argv);
  } catch (const CLI::RequiredError& e) {
    if (!app.remaining().empty()) return shown(CLI::ExtrasError(app.remaining()));
    return shown(e);
  } catch (const CLI::ParseError& e) {
    return shown(e);
  }
  return -1;
}

int Register(const std::string& root, const std::string& user, const std::string& provider,
             const std::string& version, unsigned flags) {
  HRESULT hr = cfapi::RegisterFullSyncRoot(Wide(root), Wide(provider), Wide(version), user, user, flags);
  if (win32::FAILED(hr)) return Failed("register " + root, hr);
  return 0;
}

int Roots() {
  auto roots = cfapi::LoadSyncRoots();
  if (!roots) {
    std::fprintf(stderr, "cfdriver: %s\n", roots.error().message().c_str());
    return 1;
  }
  for (const auto& r : *roots) {
    std::printf("%s\t%s\t%s\t%s\n", r.path.c_str(), r.provider_name.c_str(), r.provider_version.c_str(),
                r.identity.c_str());
  }
  return 0;
}

int Create(const std::string& folder, const std::string& name, long long size) {
  auto wide_name = Wide(name);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ft = win32::FileTimeFromUnixNs(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  cfapi::CF_PLACEHOLDER_CREATE_INFO info{};
  info.RelativeFileName = wide_name.c_str();
  info.FsMetadata.BasicInfo.CreationTime.QuadPart = ft;
  info.FsMetadata.BasicInfo.LastAccessTime.QuadPart = ft;
  info.FsMetadata.BasicInfo.LastWriteTime.QuadPart = ft;
  info.FsMetadata.BasicInfo.ChangeTime.QuadPart = ft;
  info.FsMetadata.BasicInfo.FileAttributes = win32::FILE_ATTRIBUTE_NORMAL;
  info.FsMetadata.FileSize.QuadPart = size;
  info.FileIdentity = name.data();
  info.FileIdentityLength = static_cast<cfapi::DWORD>(name.size());
  info.Flags = cfapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  cfapi::DWORD processed = 0;
  HRESULT hr = cfapi::CfCreatePlaceholders(Wide(folder).c_str(), &info, 1, cfapi::CF_CREATE_FLAG_NONE, &processed);
  if (win32::FAILED(hr)) return Failed("create " + name, hr);
  return 0;
}

int State(const std::string& path) {
  auto wide = Wide(path);
  cfapi::HANDLE h = win32::CreateFileW(wide.c_str(), win32::FILE_READ_ATTRIBUTES,
                                       win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE,
                                       nullptr, win32::OPEN_EXISTING, win32::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == win32::INVALID_HANDLE_VALUE) return Failed("open " + path, win32::HRESULT_FROM_WIN32(win32::GetLastError()));
  win32::FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!win32::GetFileInformationByHandleEx(h, win32::FileAttributeTagInfo, &tag, sizeof tag)) {
    int rc = Failed("read " + path, win32::HRESULT_FROM_WIN32(win32::GetLastError()));
    win32::CloseHandle(h);
    return rc;
  }
  auto state = cfapi::CfGetPlaceholderStateFromAttributeTag(tag.FileAttributes, tag.ReparseTag);
  std::printf("state: %s\n", cfapi::PlaceholderStateNames(state).c_str());
  int rc = 0;
  if (state & cfapi::CF_PLACEHOLDER_STATE_PLACEHOLDER) {
    std::vector<unsigned char> buffer(cfapi::kPlaceholderStandardInfoHead + cfapi::CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH);
    cfapi::DWORD returned = 0;
    HRESULT hr = cfapi::CfGetPlaceholderInfo(h, cfapi::CF_PLACEHOLDER_INFO_STANDARD, buffer.data(),
                                             static_cast<cfapi::DWORD>(buffer.size()), &returned);
    if (win32::FAILED(hr)) {
      rc = Failed("placeholder info " + path, hr);
    } else {
      cfapi::CF_PLACEHOLDER_STANDARD_INFO info{};
      std::memcpy(&info, buffer.data(), cfapi::kPlaceholderStandardInfoHead);
      std::printf("pin: %u\nin-sync: %u\non-disk: %lld\nidentity-length: %u\n", info.PinState, info.InSyncState,
                  static_cast<long long>(info.OnDiskDataSize.QuadPart), info.FileIdentityLength);
    }
  }
  win32::CloseHandle(h);
  return rc;
}

// One range of a file, any range: how a provider is tried with requests no application makes.
void AddFetch(CLI::App* fetch, cfapi::driver::Action& action) {
  fetch->add_option("path", action.path)->required();
  fetch->add_option("offset", action.offset, "byte offset")->required();
  fetch->add_option("length", action.length, "byte count")->required();
}

// The action's reply, from the program that serves ZX_CFAPI_DRIVER when it is set; none when
// that program cannot be asked (said on standard error).
std::optional<cfapi::driver::Reply> Perform(const cfapi::driver::Action& action,
                                            const cfapi::driver::ArrivedFunc& arrived = {}) {
  const char* socket = std::getenv("ZX_CFAPI_DRIVER");
  if (socket == nullptr || *socket == '\0') return cfapi::driver::Run(action, arrived);
  auto called = cfapi::driver::Call(socket, action, arrived);
  if (!called) {
    std::fprintf(stderr, "cfdriver: %s\n", called.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*called);
}

int Act(const cfapi::driver::Action& action) {
  auto reply = Perform(action);
  if (!reply) return 1;
  if (win32::FAILED(reply->hr)) return Failed(action.name + " " + action.path, reply->hr);
  for (const auto& name : reply->names) std::printf("%s\n", name.c_str());
  if (action.name == "open") std::printf("%d\n", reply->id);
  if (action.name == "recycle") std::printf("%s\n", reply->path.c_str());
  return 0;
}

int SystemFailure(const std::string& what) {
  std::fprintf(stderr, "cfdriver: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

// Copies a file onto standard output (or into `out`) as its bytes come: each call copies on from
// where the last one stopped, so that a reader keeps pace with the hydration instead of waiting
// for all of it. The output is made at the first byte, so a read that fails before any leaves
// no file behind.
class ReadAlong {
 public:
  explicit ReadAlong(std::string out) : out_(std::move(out)) {}
  ~ReadAlong() {
    if (in_ >= 0) ::close(in_);
    if (to_ >= 0 && !out_.empty()) ::close(to_);
  }
  ReadAlong(const ReadAlong&) = delete;
  ReadAlong& operator=(const ReadAlong&) = delete;

  // Copies on to `end` bytes of `from`, or to its end when `end` is negative; false once any
  // step has failed.
  bool CopyTo(const std::string& from, std::int64_t end) {
    if (!failed_.empty()) return false;
    if (in_ < 0 && (in_ = ::open(from.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return Failure("read " + from);
    if (to_ < 0) {
      to_ = out_.empty() ? STDOUT_FILENO : ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (to_ < 0) return Failure("open " + out_);
    }
    while (end < 0 || copied_ < end) {
      const auto want = end < 0 ? buffer_.size() : std::min<std::size_t>(buffer_.size(), end - copied_);
      ssize_t n = ::read(in_, buffer_.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failure("read " + from);
      if (n == 0) return true;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(to_, buffer_.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Failure("write " + (out_.empty() ? std::string("standard output") : out_));
        done += w;
      }
      copied_ += n;
    }
    return true;
  }

  // Ends the output; false when its last writes did not reach the file.
  bool Close() {
    if (to_ < 0 || out_.empty()) return true;
    const int to = std::exchange(to_, -1);
    return ::close(to) == 0 || Failure("close " + out_);
  }

  // The failed step, with errno as it left it.
  int Report() const {
    errno = error_;
    return SystemFailure(failed_);
  }

 private:
  bool Failure(std::string what) {
    error_ = errno;
    failed_ = std::move(what);
    return false;
  }

  std::string out_;
  int in_ = -1, to_ = -1;
  std::int64_t copied_ = 0;
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  std::string failed_;
  int error_ = 0;
};

// A read as an application makes it: the data is hydrated where the provider runs, and read from
// the file itself onto standard output (or into `out`) while it comes, so no copy of the whole
// file is held by either program, and the command ends as soon as the last byte is written.
int Read(cfapi::driver::Action action, const std::string& out) {
  const std::string path = action.path;
  action.name = "read";
  ReadAlong copy(out);
  auto reply = Perform(action, [&copy](const cfapi::driver::Arrived& a) { copy.CopyTo(a.path, a.on_disk); });
  if (!reply) return 1;
  if (win32::FAILED(reply->hr)) return Failed("read " + path, reply->hr);
  if (!copy.CopyTo(reply->path, -1) || !copy.Close()) return copy.Report();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The cloud-files stand-in: sync roots and placeholders"};
  app.require_subcommand(1);
  std::string root, user, provider = "cfdriver", version = "1.0", folder, name, path;
  unsigned flags = 0;
  long long size = 0;
  auto* reg = app.add_subcommand("register", "register a sync root with the user id as its identity");
  reg->add_option("root", root)->required();
  reg->add_option("user", user)->required();
  reg->add_option("--provider", provider, "provider name");
  reg->add_option("--provider-version", version, "provider version");
  reg->add_option("--flags", flags, "CF_REGISTER_FLAG bits");
  auto* roots = app.add_subcommand("roots", "list the registered sync roots");
  auto* create = app.add_subcommand("create", "create an in-sync placeholder file");
  create->add_option("folder", folder)->required();
  create->add_option("name", name)->required();
  create->add_option("size", size)->required();
  auto* state = app.add_subcommand("state", "print an item's placeholder state");
  state->add_option("path", path)->required();
  cfapi::driver::Action action;
  std::vector<CLI::App*> actions;
  auto add_action = [&](const char* name, const char* what) {
    auto* sub = app.add_subcommand(name, what);
    sub->add_option("--pid", action.process.pid, "the acting process's id");
    sub->add_option("--image", action.process.image_path, "its image path");
    sub->add_option("--command-line", action.process.command_line, "its command line");
    actions.push_back(sub);
    return sub;
  };
  std::string out;
  auto* read = add_action("read", "read a file as an application does, hydrating it; onto standard output");
  read->add_option("path", action.path)->required();
  read->add_option("--out", out, "write the file's bytes into this file instead");
  for (auto [name, what] : {std::pair{"cancel", "cancel a file's fetches"},
                            {"ls", "list a folder, populating it"}, {"rm", "delete"}, {"pin", "always keep on this device"},
                            {"unpin", "free up space"}, {"recycle", "move into the recycle bin"}}) {
    add_action(name, what)->add_option("path", action.path)->required();
  }
  AddFetch(add_action("fetch", "ask for one range of a file, as its reader has Windows do"), action);
  auto* open = add_action("open", "open a file as an application does; prints its id");
  open->add_option("path", action.path)->required();
  open->add_option("--access", action.access, "access bits")->default_val(win32::GENERIC_READ);
  open->add_option("--share", action.share, "share mode")->default_val(7);
  add_action("close", "close a file opened by open")->add_option("id", action.id)->required();
  auto* mv = add_action("mv", "rename or move");
  mv->add_option("from", action.path)->required();
  mv->add_option("to", action.target)->required();
  mv->add_flag("--replace", action.replace, "replace an existing file, as MoveFileEx with MOVEFILE_REPLACE_EXISTING");
  for (auto [name, what] : {std::pair{"write", "replace a file's content in place"}, {"append", "append to a file"},
                            {"save", "save through a temporary file renamed over the file"}}) {
    auto* sub = add_action(name, what);
    sub->add_option("path", action.path)->required();
    sub->add_option("text", action.data)->required();
    if (std::string_view(name) == "save") {
      sub->add_flag("--swap", action.swap, "rename the file aside, the temporary file in, then delete the old one");
    }
  }
  app.set_version_flag("--version", zx::build_info::VersionText("cfdriver", zx::build_info::ProductVersion(),
                                                                zx::build_info::Commit()));
  if (int exit = Parse(app, argc, argv); exit >= 0) return exit;
  for (std::string* given : {&root, &folder, &path, &action.path, &action.target}) MakeAbsolute(*given);
  if (read->parsed()) return Read(action, out);
  for (auto* sub : actions) {
    if (sub->parsed()) {
      action.name = sub->get_name();
      return Act(action);
    }
  }
  if (reg->parsed()) return Register(root, user, provider, version, flags);
  if (roots->parsed()) return Roots();
  if (create->parsed()) return Create(folder, name, size);
  if (state->parsed()) return State(path);
  return 2;
}
