#include "platform/win32/find.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <vector>

#include "common/ahead_work.hpp"
#include "platform/fs/attributes_at.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/cloud_item.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::win32 {
namespace {

// What one entry of a listing shows; `present` false for one gone since the listing began.
struct Described {
  bool present = false;
  DWORD attributes = 0;
  DWORD tag = 0;
  struct stat st {};
};

// A folder's matching names (dot entries first) and the folder, open while the listing is.
struct Listing {
  std::string native_dir;
  int dirfd = -1;
  std::vector<std::string> names;
  std::vector<Described> described;  // filled ahead of the caller for a large fetch
  ~Listing() {
    if (dirfd >= 0) ::close(dirfd);
  }
};

struct FindState {
  std::shared_ptr<Listing> listing;
  std::shared_ptr<AheadWork> ahead;  // none: each entry is described when it is taken
  std::size_t next = 0;
  std::size_t synthetic = 0;  // > 0: a synthetic listing of that many entries, no folder
  ~FindState() {
    if (ahead) ahead->Stop();
  }
};

// Shared for the look-up of every find-next, so that listings on several threads do not queue.
std::shared_mutex g_finds_mu;
std::set<const FindState*>& Finds() {
  static std::set<const FindState*> finds;
  return finds;
}

std::atomic<FolderPopulator> g_populator{nullptr};
std::atomic<std::size_t> g_synthetic{0};

HANDLE Register(std::unique_ptr<FindState> state) {
  std::lock_guard lock(g_finds_mu);
  FindState* raw = state.release();
  Finds().insert(raw);
  return raw;
}

FindState* Lookup(HANDLE h) {
  std::shared_lock lock(g_finds_mu);
  auto* state = static_cast<FindState*>(h);
  return Finds().contains(state) ? state : nullptr;
}

HANDLE FindFailed(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

FILETIME ToFileTime(const timespec& t) {
  auto ft = static_cast<std::uint64_t>(
      FileTimeFromUnixNs(static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec));
  return FILETIME{static_cast<DWORD>(ft & 0xffffffffu), static_cast<DWORD>(ft >> 32)};
}

// Whether the entry carries the hidden mark: asked by its name, which costs the file system less
// than listing every attribute; where the file system keeps no attributes, the slower calls.
bool HiddenAt(int dirfd, const std::string& folder, const std::string& name, const struct stat& st) {
  char value[4];
  auto n = fs::GetAttributeAt(dirfd, folder, name, fs::kHiddenAttribute, value, sizeof value);
  if (n > 0) return value[0] == '1';
  if (n == 0 || errno == ENODATA) return false;
  auto hidden = fs::IsHiddenNative(folder + "/" + name, st);
  return hidden && *hidden;
}

// The attributes, reparse tag and status of one entry of the open folder.
Described Describe(const Listing& listing, const std::string& name) {
  Described d;
  struct stat& st = d.st;
  if (::fstatat(listing.dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return d;
  d.present = true;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    bool dir = ::fstatat(listing.dirfd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
    d.attributes = FILE_ATTRIBUTE_REPARSE_POINT | (dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    d.tag = IO_REPARSE_TAG_SYMLINK;
    return d;
  }
  d.attributes = PlainAttributes(st, HiddenAt(listing.dirfd, listing.native_dir, name, st));
  auto item = ReadCloudItemAt(listing.dirfd, listing.native_dir, name, st);
  if (item && *item) {
    d.attributes = (d.attributes & ~FILE_ATTRIBUTE_NORMAL) | CloudAttributes(**item, st);
    d.tag = CloudReparseTag(**item, st);
  }
  return d;
}

// The case-blind order compares the ASCII letters without case and every other byte as it is.
unsigned char AsciiUpper(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - ('a' - 'A')) : u;
}

bool SetName(WIN32_FIND_DATAW* data, std::string_view name) {
  auto wide = ToWide(name);
  if (!wide || wide->size() >= MAX_PATH) return false;
  std::copy(wide->begin(), wide->end(), data->cFileName);
  data->cFileName[wide->size()] = 0;
  return true;
}

std::string SyntheticName(std::size_t index) {
  if (index == 0) return ".";
  if (index == 1) return "..";
  return "e" + std::to_string(index);
}

// The entry at `index`: described ahead by now, or here.
Described Take(FindState& state, std::size_t index) {
  Listing& listing = *state.listing;
  if (!state.ahead || !state.ahead->Await(index)) return Describe(listing, listing.names[index]);
  return listing.described[index];
}

// Fills the record with the state's next entry; false at the end.
bool Fill(FindState& state, WIN32_FIND_DATAW* data) {
  while (state.synthetic > 0 ? state.next < state.synthetic : state.next < state.listing->names.size()) {
    std::size_t index = state.next++;
    *data = WIN32_FIND_DATAW{};
    if (state.synthetic > 0) {
      std::string name = SyntheticName(index);
      data->dwFileAttributes = index < 2 ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
      SetName(data, name);
      return true;
    }
    const Described d = Take(state, index);
    // An entry removed since the listing began, or with a name Windows cannot show, is left out.
    if (!d.present || !SetName(data, state.listing->names[index])) continue;
    const struct stat& st = d.st;
    data->dwFileAttributes = d.attributes;
    data->dwReserved0 = d.tag;
    data->ftCreationTime = ToFileTime(st.st_mtim);
    data->ftLastAccessTime = ToFileTime(st.st_atim);
    data->ftLastWriteTime = ToFileTime(st.st_mtim);
    if (!S_ISDIR(st.st_mode)) {
      auto size = static_cast<std::uint64_t>(st.st_size);
      data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
      data->nFileSizeLow = static_cast<DWORD>(size & 0xffffffffu);
    }
    return true;
  }
  return false;
}

// A large fetch asks the file system for many entries per directory query. NTFS answers one from
// its folder index, which holds each entry's size, times and attributes; here each entry's
// status and attributes are read from the entry itself, so helper threads read them ahead while
// the caller takes the entries in order. Short listings are not worth the hand-over.
constexpr std::size_t kAheadFrom = 8;
void DescribeAhead(FindState& state) {
  std::shared_ptr<Listing> listing = state.listing;
  listing->described.resize(listing->names.size());
  state.ahead = AheadWork::Start(listing->names.size(), [listing](std::size_t i) {
    listing->described[i] = Describe(*listing, listing->names[i]);
  });
}

bool IsVolumeRoot(std::string_view folder) {
  std::string volume = fs::VolumeName(folder);
  if (volume.empty()) return folder == "/";
  std::string_view rest = folder.substr(volume.size());
  return rest.empty() || rest == "\\" || rest == "/";
}

// The pattern without the long-path prefix, which here changes nothing else.
std::string WithoutLongPathPrefix(std::string pattern) {
  if (pattern.starts_with("\\\\?\\UNC\\")) return "\\\\" + pattern.substr(8);
  if (pattern.starts_with("\\\\?\\")) return pattern.substr(4);
  return pattern;
}

// The provider's folder contents first, when a plain find lists a folder that fetches them on
// demand.
DWORD PopulateIfOnDemand(const std::string& native) {
  FolderPopulator populate = g_populator.load();
  if (populate == nullptr || !HasCloudItem(native)) return ERROR_SUCCESS;
  int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ERROR_SUCCESS;
  auto item = ReadCloudItem(fd);
  ::close(fd);
  if (!item || !*item || !(*item)->on_demand_population) return ERROR_SUCCESS;
  return populate(native);
}

}  // namespace

HANDLE FindFirstFileExW(LPCWSTR lpFileName, FINDEX_INFO_LEVELS, LPVOID lpFindFileData, FINDEX_SEARCH_OPS,
                        LPVOID, DWORD dwAdditionalFlags) {
  auto* data = static_cast<WIN32_FIND_DATAW*>(lpFindFileData);
  if (data == nullptr) return FindFailed(ERROR_INVALID_PARAMETER);
  if (std::size_t synthetic = g_synthetic.exchange(0); synthetic > 0) {
    auto state = std::make_unique<FindState>();
    state->synthetic = synthetic;
    Fill(*state, data);
    return Register(std::move(state));
  }
  auto utf8 = FromWide(lpFileName);
  if (!utf8 || utf8->empty()) return FindFailed(ERROR_INVALID_PARAMETER);
  std::string pattern = WithoutLongPathPrefix(*utf8);
  bool windows = !fs::IsNativePath(pattern);
  std::size_t cut = pattern.find_last_of(windows ? "\\/" : "/");
  if (cut == std::string::npos) return FindFailed(ERROR_PATH_NOT_FOUND);
  std::string folder = pattern.substr(0, cut + 1);
  std::string name_pattern = pattern.substr(cut + 1);
  if (name_pattern.empty()) return FindFailed(ERROR_FILE_NOT_FOUND);

  std::string written = folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
  if (auto code = fs::TakeInjectedFault("readdir", written)) return FindFailed(*code);
  auto native = fs::Resolve(folder);
  if (!native) return FindFailed(CodeOf(native.error()));
  std::string dir = native->size() > 1 && native->back() == '/' ? native->substr(0, native->size() - 1) : *native;
  if ((dwAdditionalFlags & FIND_FIRST_EX_ON_DISK_ENTRIES_ONLY) == 0) {
    if (DWORD code = PopulateIfOnDemand(dir); code != ERROR_SUCCESS) return FindFailed(code);
  }
  DIR* d = ::opendir(dir.c_str());
  // A folder that is not there is a path that is not found, whatever its parent.
  if (d == nullptr && errno == ENOENT) return FindFailed(ERROR_PATH_NOT_FOUND);
  if (d == nullptr) return FindFailed(CodeOf(fs::ErrnoToSystemError(errno, "readdir", dir)));
  auto state = std::make_unique<FindState>();
  state->listing = std::make_shared<Listing>();
  Listing& listing = *state->listing;
  listing.native_dir = dir;
  listing.dirfd = ::dup(::dirfd(d));
  const int flags = (dwAdditionalFlags & FIND_FIRST_EX_CASE_SENSITIVE) != 0 ? 0 : FNM_CASEFOLD;
  // "*", the pattern of every whole listing, matches every name.
  const bool every = name_pattern == "*";
  auto matches = [&](const char* name) { return every || ::fnmatch(name_pattern.c_str(), name, flags) == 0; };
  if (!IsVolumeRoot(folder)) {
    for (const char* dot : {".", ".."}) {
      if (matches(dot)) listing.names.emplace_back(dot);
    }
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (matches(e->d_name)) listing.names.emplace_back(name);
  }
  ::closedir(d);
  // NTFS returns a folder's names in the order of its index: case-blind.
  auto dots = listing.names.begin() + std::count_if(listing.names.begin(), listing.names.end(),
                                                   [](const std::string& n) { return n == "." || n == ".."; });
  std::sort(dots, listing.names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return AsciiUpper(x) < AsciiUpper(y); });
  });
  if ((dwAdditionalFlags & FIND_FIRST_EX_LARGE_FETCH) != 0 && listing.names.size() >= kAheadFrom) DescribeAhead(*state);
  if (!Fill(*state, data)) return FindFailed(ERROR_FILE_NOT_FOUND);
  return Register(std::move(state));
}

BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData) {
  FindState* state = Lookup(hFindFile);
  if (state == nullptr || lpFindFileData == nullptr) {
    SetLastError(state == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Fill(*state, lpFindFileData)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  std::unique_ptr<FindState> state;
  {
    std::lock_guard lock(g_finds_mu);
    auto it = Finds().find(static_cast<const FindState*>(hFindFile));
    if (it == Finds().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    state.reset(const_cast<FindState*>(*it));
    Finds().erase(it);
  }
  return TRUE;
}

void SetFolderPopulator(FolderPopulator populator) { g_populator.store(populator); }

namespace testing {
void ServeSyntheticListing(std::size_t entries) { g_synthetic.store(entries); }
}  // namespace testing

}  // namespace zx::platform::win32
