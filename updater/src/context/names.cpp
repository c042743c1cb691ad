#include "updater/src/context/names.hpp"

namespace zx::updater::context {

std::string_view json_name(FileType type) { return type == FileType::TarFile ? "tar" : "zip"; }

std::string_view json_name(ExtendedFileType type) {
  switch (type) {
    case ExtendedFileType::TarFile: return "tar";
    case ExtendedFileType::ZipFile: return "zip";
    case ExtendedFileType::ManualSubscription: break;
  }
  return "manual subscription";
}

std::string_view diagnostic_name(FileType type) { return type == FileType::TarFile ? "TarFile" : "ZipFile"; }

std::string_view diagnostic_name(ExtendedFileType type) {
  switch (type) {
    case ExtendedFileType::TarFile: return "TarFile";
    case ExtendedFileType::ZipFile: return "ZipFile";
    case ExtendedFileType::ManualSubscription: break;
  }
  return "ManualSubscription";
}

std::string_view tag_text(Action::Kind kind) {
  switch (kind) {
    case Action::Kind::Attempt: return "attempt";
    case Action::Kind::Success: return "success";
    case Action::Kind::Failure: break;
  }
  return "failure";
}

std::string_view variant_name(Action::Kind kind) {
  switch (kind) {
    case Action::Kind::Attempt: return "Attempt";
    case Action::Kind::Success: return "Success";
    case Action::Kind::Failure: break;
  }
  return "Failure";
}

}  // namespace zx::updater::context
