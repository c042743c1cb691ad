#include "drive/filesync_daemon/fsutil/linkinfo.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "drive/filesync_daemon/fsutil/internal.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::fsutil {
namespace pfs = zx::platform::fs;
using namespace osutil;

namespace {

// --- the stored-value record encoding, as far as a tag file uses it -------------------------

constexpr std::int64_t kUintType = 3;  // built-in unsigned integer
constexpr std::int64_t kRecordType = 64;
constexpr std::int64_t kArrayType = 65;

void PutUint(std::string& out, std::uint64_t v) {
  if (v < 0x80) {
    out += static_cast<char>(v);
    return;
  }
  char be[8];
  int n = 0;
  for (std::uint64_t x = v; x != 0; x >>= 8) be[n++] = static_cast<char>(x & 0xff);
  out += static_cast<char>(static_cast<unsigned char>(256 - n));
  while (n > 0) out += be[--n];
}

void PutInt(std::string& out, std::int64_t i) {
  std::uint64_t u = i < 0 ? (static_cast<std::uint64_t>(~i) << 1) | 1 : static_cast<std::uint64_t>(i) << 1;
  PutUint(out, u);
}

void PutString(std::string& out, std::string_view s) {
  PutUint(out, s.size());
  out.append(s);
}

void PutMessage(std::string& out, const std::string& msg) {
  PutUint(out, msg.size());
  out += msg;
}

// The common part of a type definition: its name (field 0) and own number (field 1).
std::string CommonType(std::string_view name, std::int64_t id) {
  std::string out;
  PutUint(out, 1);
  PutString(out, name);
  PutUint(out, 1);
  PutInt(out, id);
  PutUint(out, 0);
  return out;
}

void PutID(std::string& out, const ID& id) {
  PutUint(out, id.size());
  for (auto b : id.array()) PutUint(out, b);
}

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool done() const { return pos_ == d_.size(); }

  std::optional<std::uint64_t> Uint() {
    if (pos_ >= d_.size()) return std::nullopt;
    auto b = static_cast<unsigned char>(d_[pos_++]);
    if (b < 0x80) return b;
    int n = 256 - b;
    if (n > 8 || pos_ + static_cast<std::size_t>(n) > d_.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(d_[pos_++]);
    return v;
  }
  std::optional<std::int64_t> Int() {
    auto u = Uint();
    if (!u) return std::nullopt;
    if (*u & 1) return ~static_cast<std::int64_t>(*u >> 1);
    return static_cast<std::int64_t>(*u >> 1);
  }
  std::optional<std::string_view> Bytes() {
    auto n = Uint();
    if (!n || *n > d_.size() - pos_) return std::nullopt;
    auto s = d_.substr(pos_, *n);
    pos_ += *n;
    return s;
  }

 private:
  std::string_view d_;
  std::size_t pos_ = 0;
};

struct TypeDef {
  bool is_array = false;
  std::int64_t elem = 0;
  std::int64_t len = 0;
  std::vector<std::pair<std::string, std::int64_t>> fields;  // record types
};

Error DecodeError(std::string_view what) { return Error(fmt::format("decode tag file: {}", what)); }

// Reads the records of a definition field by field; `on_field` reads one field's value.
template <class F>
bool ReadRecord(Reader& r, F&& on_field) {
  std::int64_t field = -1;
  for (;;) {
    auto delta = r.Uint();
    if (!delta) return false;
    if (*delta == 0) return true;
    if (*delta > 16) return false;
    field += static_cast<std::int64_t>(*delta);
    if (!on_field(field)) return false;
  }
}

bool ReadCommon(Reader& r) {
  return ReadRecord(r, [&](std::int64_t f) {
    if (f == 0) return r.Bytes().has_value();
    if (f == 1) return r.Int().has_value();
    return false;
  });
}

std::optional<TypeDef> ReadWireType(Reader& r) {
  TypeDef def;
  int kinds = 0;
  bool ok = ReadRecord(r, [&](std::int64_t f) {
    ++kinds;
    if (f == 0) {
      def.is_array = true;
      return ReadRecord(r, [&](std::int64_t g) {
        if (g == 0) return ReadCommon(r);
        auto v = r.Int();
        if (!v) return false;
        if (g == 1) def.elem = *v;
        else if (g == 2) def.len = *v;
        else return false;
        return true;
      });
    }
    if (f == 2) {
      return ReadRecord(r, [&](std::int64_t g) {
        if (g == 0) return ReadCommon(r);
        if (g != 1) return false;
        auto count = r.Uint();
        if (!count || *count > 64) return false;
        for (std::uint64_t k = 0; k < *count; ++k) {
          std::string name;
          std::int64_t id = 0;
          if (!ReadRecord(r, [&](std::int64_t h) {
                if (h == 0) {
                  auto s = r.Bytes();
                  if (s) name = std::string(*s);
                  return s.has_value();
                }
                if (h == 1) {
                  auto v = r.Int();
                  if (v) id = *v;
                  return v.has_value();
                }
                return false;
              })) {
            return false;
          }
          def.fields.emplace_back(std::move(name), id);
        }
        return true;
      });
    }
    return false;
  });
  if (!ok || kinds != 1) return std::nullopt;
  return def;
}

}  // namespace

Result<std::string> EncodeLinkInfo(const LinkInfo& info) {
  std::string out;

  std::string record;
  PutInt(record, -kRecordType);
  PutUint(record, 3);  // wire type, field 2: a record type
  PutUint(record, 1);
  record += CommonType("LinkInfo", kRecordType);
  PutUint(record, 1);
  PutUint(record, 2);
  for (std::string_view name : {"CollID", "Uid"}) {
    PutUint(record, 1);
    PutString(record, name);
    PutUint(record, 1);
    PutInt(record, kArrayType);
    PutUint(record, 0);
  }
  PutUint(record, 0);
  PutUint(record, 0);
  PutMessage(out, record);

  std::string array;
  PutInt(array, -kArrayType);
  PutUint(array, 1);  // wire type, field 0: an array type
  PutUint(array, 1);
  array += CommonType("ID", kArrayType);
  PutUint(array, 1);
  PutInt(array, kUintType);
  PutUint(array, 1);
  PutInt(array, 16);
  PutUint(array, 0);
  PutUint(array, 0);
  PutMessage(out, array);

  std::string value;
  PutInt(value, kRecordType);
  PutUint(value, 1);
  PutID(value, info.CollID);
  PutUint(value, 1);
  PutID(value, info.Uid);
  PutUint(value, 0);
  PutMessage(out, value);
  return out;
}

Result<LinkInfo> DecodeLinkInfo(std::string_view d) {
  Reader stream(d);
  std::map<std::int64_t, TypeDef> types;
  while (!stream.done()) {
    auto msg = stream.Bytes();
    if (!msg) return fail(DecodeError("truncated message"));
    Reader r(*msg);
    auto id = r.Int();
    if (!id || *id == 0) return fail(DecodeError("bad type number"));
    if (*id < 0) {
      if (-*id < 64) return fail(DecodeError("redefinition of a built-in type"));
      auto def = ReadWireType(r);
      if (!def || !r.done()) return fail(DecodeError("bad type definition"));
      types[-*id] = std::move(*def);
      continue;
    }
    auto it = types.find(*id);
    if (it == types.end() || it->second.is_array) return fail(DecodeError("value of an undefined record type"));
    const TypeDef& rec = it->second;
    LinkInfo info;
    bool ok = ReadRecord(r, [&](std::int64_t f) {
      if (f < 0 || static_cast<std::size_t>(f) >= rec.fields.size()) return false;
      const auto& [name, type] = rec.fields[static_cast<std::size_t>(f)];
      ID* target = name == "CollID" ? &info.CollID : name == "Uid" ? &info.Uid : nullptr;
      auto at = types.find(type);
      if (target == nullptr || at == types.end() || !at->second.is_array ||
          at->second.elem != kUintType || at->second.len != 16) {
        return false;
      }
      auto count = r.Uint();
      if (!count || *count != 16) return false;
      for (std::size_t k = 0; k < ID::size(); ++k) {
        auto v = r.Uint();
        if (!v || *v > 255) return false;
        target->data()[k] = static_cast<std::uint8_t>(*v);
      }
      return true;
    });
    if (!ok || !r.done() || !stream.done()) return fail(DecodeError("bad LinkInfo value"));
    for (const auto& [name, type] : rec.fields) {
      if (name != "CollID" && name != "Uid") return fail(DecodeError("unknown field " + name));
    }
    return info;
  }
  return fail(DecodeError("no value"));
}

Result<LinkInfo> GenerateNewLinkInfo(const ID& collID) {
  auto uid = collection::NewID();
  if (!uid) return fail(uid.error());
  return LinkInfo{collID, *uid};
}

Result<FSType> PathToFSType(std::string_view path) {
  auto st = pfs::Stat(path);
  if (!st) return fail(st.error());
  if (!st->is_dir) return FSType::FILE;
  auto tag = Exists(pfs::Join(path, detail::kTagFileName));
  if (!tag) return fail(tag.error());
  return *tag ? FSType::LINK : FSType::DIR;
}

Status createLink(std::string_view path, bool isDefaultCollectionPath, std::string_view tempDir,
                  std::string_view userID, std::string_view trace, const ID& collID) {
  using namespace detail;
  auto log = logging::UserField(userID).WithField("path", path).WithField("collID", collID.UUID())
                 .WithField("isDefaultCollectionPath", isDefaultCollectionPath).WithField("trace", trace);
  std::string tag = pfs::Join(path, kTagFileName);

  auto existing = pfs::ReadFile(tag);
  if (existing) {
    auto decoded = DecodeLinkInfo(*existing);
    if (!decoded) {
      log.WithField("err", decoded.error()).WithField("badpath", path)
          .Error("createLink: decoding path failed, deleting it..");
      // Only the unreadable tag file goes; the folder and what it holds stay.
      if (auto r = RemoveIfExist(tag); !r) return fail(r.error().message());
    } else if (decoded->CollID == collID) {
      return {};
    } else if (isDefaultCollectionPath) {
      log.WithField("remoteID", collID.UUID()).Warn("local and remote default collection id mismatches");
      if (auto r = pfs::Remove(tag); !r) return fail(r.error().message());
    }
  } else if (!OpenFileNotFound(existing.error())) {
    return fail(existing.error().message());
  }

  auto info = GenerateNewLinkInfo(collID);
  if (!info) return fail(info.error().message());
  auto bytes = EncodeLinkInfo(*info);
  if (!bytes) return fail(bytes.error().message());

  std::vector<std::string> tempDirs;
  struct Cleanup {
    std::vector<std::string>& dirs;
    ~Cleanup() {
      for (const auto& d : dirs) (void)pfs::RemoveTree(d);
    }
  } cleanup{tempDirs};
  auto tmp = tempFileWithData(BytesReader(*bytes), tempDir);
  if (!tmp) return fail(tmp.error());
  tempDirs.push_back(pfs::Dir(*tmp));
  std::string tmpPath = *tmp;

  Error last("");
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto linked = pfs::Link(tmpPath, tag);
    if (linked) {
      osutil::HideFile(tag, userID);
      auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
      if (auto t = pfs::Chtimes(tag, now, now); !t) {
        log.Infof("createLink: chtimes: {}", t.error().message());
      }
      return {};
    }
    last = linked.error();
    if (LinkErrorNOTSAMEDRIVE(last, userID)) {
      log.WithField("dest", tag).Info("copy a collection's tag file across different drives");
      return copyFile(tmpPath, tag);
    }
    if (FileExists(last) || LinkErrorINCORRECTPARAMETER(last)) {
      auto there = pfs::ReadFile(tag);
      auto decoded = there ? DecodeLinkInfo(*there) : Result<LinkInfo>(fail(there.error()));
      if (decoded && decoded->CollID == collID) {
        log.Info("fsutil.createLink: link already exists with same collection ID");
        return {};
      }
      log.Info("fsutil.createLink: conflict exists");
      auto conflict = moveConflict(path, userID, trace);
      if (!conflict) {
        log.Infof("createLink: handleLocalFileConflict: {}", conflict.error().message());
      } else {
        log.WithField("conflictName", *conflict)
            .Info("xconflict.createLink: path had a file, so I created a conflict.");
      }
    } else if (IsAbsent(last)) {
      auto again = tempFileWithData(BytesReader(*bytes), tempDir);
      if (!again) {
        log.Infof("createLink: remake tmpname: {}", again.error().message());
      } else {
        tempDirs.push_back(pfs::Dir(*again));
        tmpPath = *again;
      }
      if (auto made = createDir(path, userID, trace); !made) {
        log.Infof("createLink: materialize dir: {}", made.error().message());
      }
    }
    if (attempt + 1 < kMaxAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fail(last.wrap(fmt::format("too many attempts to create a link {}", path)));
}

Status FSUtil::CreateLink(std::string_view path, const ID& collID, bool isDefaultCollPath,
                          std::string_view trace) const {
  return createLink(path, isDefaultCollPath, tempDir_, userID_, trace, collID);
}

}  // namespace zx::fsutil
