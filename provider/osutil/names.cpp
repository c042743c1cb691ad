/*
 * Judges by the text of a path whether a file or folder is left out of synchronisation.
 * DoNotUploadFilename cuts the path to its base name and tries the system names, then IsTempFile,
 * then the Windows segment check; the first match answers. IsTempFile folds its options into one
 * struct, lets folders pass, and then tests location, extension and the name patterns of
 * particular programs. No state is kept between calls.
 */
#include "provider/osutil/names.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "common/winpath.hpp"
#include "provider/osutil/segment.hpp"

namespace zx::skyfold::osutil {
namespace {

bool EndsWithAny(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return name.ends_with(s); });
}

std::string Lower(std::string_view text) { return utf8::ToLower(text); }

bool isLowercaseHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts 36 characters in either case, with hyphens at indexes 8, 13, 18 and 23 and hex digits
// everywhere else.
bool isUUIDLike(std::string_view text) {
  if (text.size() != uuidStringLength) return false;
  std::string lower = Lower(text);
  for (std::size_t i = 0; i < lower.size(); ++i) {
    bool hyphen_place = i == uuidFirstHyphenIndex || i == uuidSecondHyphenIndex || i == uuidThirdHyphenIndex ||
                        i == uuidFourthHyphenIndex;
    if (hyphen_place ? lower[i] != '-' : !isLowercaseHexDigit(lower[i])) return false;
  }
  return true;
}

bool isFreeCADTransientSaveFile(std::string_view lower) {
  // The marker is 7 characters long, hence at + 7: in "model.fcstd." followed by a UUID, at is 5
  // and the UUID starts at 12. rfind takes the last marker when there are several.
  auto at = lower.rfind(".fcstd.");
  return at != std::string_view::npos && isUUIDLike(lower.substr(at + 7));
}

bool isLibreCADTempFile(std::string_view lower) {
  return (lower.starts_with("#") && lower.ends_with(".dxf")) || lower.ends_with(".dxf~");
}

bool isCATIATempFile(std::string_view lower) {
  return EndsWithAny(lower, {".catpart.bck", ".catproduct.bck", ".catdrawing.bck", ".catprocess.bck"});
}

}  // namespace

checkTempFileOptionFunc WithIsDir(bool isDir) {
  // Setting specified keeps an explicit "not a folder" apart from no answer at all; IsTempFile
  // treats the two differently when the extension is empty.
  return [isDir](checkTempFileOption& o) {
    o.isDir = isDir;
    o.specified = true;
  };
}

bool IsMSOfficeTempFile(std::string_view name) {
  return name.starts_with("~$") || (name.starts_with("~WR") && name.ends_with(".tmp")) ||
         (name.starts_with("ppt") && name.ends_with(".tmp")) || name.starts_with(".~lock.");
}

bool IsCADTempFile(std::string_view name) {
  // This prefix is matched with its case, so it is tested before lower-casing.
  if (name.starts_with("#Ta") && name.ends_with(".tmp")) return true;
  std::string lower = Lower(name);
  return EndsWithAny(lower, {".dwl", ".dwl2", ".sv$", ".bak", ".fcbak"}) || isFreeCADTransientSaveFile(lower) ||
         isLibreCADTempFile(lower) || isCATIATempFile(lower);
}

bool IsPSTTempFile(std::string_view name) { return name.ends_with(".pst.tmp"); }

bool IsBrowserDownloadTempFile(std::string_view name) {
  return EndsWithAny(Lower(name), {".crdownload", ".part"});
}

std::string NormalizeWindowsPath(std::string_view path) { return winpath::from_slash(Lower(winpath::clean(path))); }

bool IsUnderLocalAppDataTemp(std::string_view fullPath) {
  // The closing backslash demands something below Temp; the folder's own path does not match.
  return NormalizeWindowsPath(fullPath).find("\\appdata\\local\\temp\\") != std::string::npos;
}

bool IsTempFile(std::string_view fullPath, const zx::log::Entry& logContext,
                const std::vector<checkTempFileOptionFunc>& options) {
  checkTempFileOption option;
  for (const auto& apply : options) apply(option);
  // Comes before the other tests, so a folder is not temporary even below AppData\Local\Temp.
  if (option.isDir) return false;
  if (IsUnderLocalAppDataTemp(fullPath)) return true;
  const std::string ext = winpath::ext(fullPath);
  // Exact spellings: "a.tmp" and "a.TMP" match, "a.Tmp" does not.
  for (std::string_view temp : {".tmp", ".TMP", ".pptx#", ".do_"}) {
    if (ext == temp) return true;
  }
  if (option.specified && ext.empty()) return true;
  std::string name = winpath::base(fullPath);
  bool temp = IsMSOfficeTempFile(name) || IsCADTempFile(name) || IsPSTTempFile(name) || IsBrowserDownloadTempFile(name);
  if (name.ends_with(".~tmp")) return true;
  // The record's fields stay with the record: the caller's later records are not about this
  // test, and a walk over many names builds none of them while tracing is off.
  if (logContext.Enabled(zx::log::Level::Trace)) {
    logContext.WithField("fullPath", fullPath).WithField("ext", ext).WithField("isTempFile", temp).Trace("[TEMP_DETECTION]");
  }
  return temp;
}

bool DoNotUploadFilename(std::string_view path, bool isDir, const zx::log::Entry& logContext) {
  std::string name = winpath::base(path);
  for (std::string_view system : {".DS_Store", "thumbs.db", "desktop.ini", "Icon\r"}) {
    if (utf8::EqualIgnoringCase(name, system)) return true;
  }
  // Only the base name is handed on, so the folder it lies in has no say.
  if (IsTempFile(name, logContext, {WithIsDir(isDir)})) return true;
  // Runs last, so a name already refused above gives no warning.
  if (auto valid = ValidateWindowsPathSegment(name); !valid) {
    logContext.WithField("error", valid.error()).WithField("filename", name)
        .Warn("[PATH_VALIDATION] invalid Windows path segment, skipping");
    return true;
  }
  return false;
}

}  // namespace zx::skyfold::osutil
