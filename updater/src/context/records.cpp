#include "updater/src/context/records.hpp"

namespace zx::updater::context {

ExtendedPackageInfo ExtendedPackageInfo::from(const PackageInfo& info) {
  const PackageMetadata& m = info.metadata;
  ExtendedFileType type = m.filetype == FileType::TarFile ? ExtendedFileType::TarFile : ExtendedFileType::ZipFile;
  return ExtendedPackageInfo{info.name, info.version, info.link, {type, m.signature, m.entryscript, m.build_id}};
}

}  // namespace zx::updater::context
