// prevent-add-acl, toggle-read-only and security-info: thin layers over the access-control
// operations, with their path checks and messages.

#include "common/log/logger.hpp"
#include "platform/fs/fs.hpp"
#include "provider/aclapi/aclapi.hpp"
#include "provider/cli/file_commands.hpp"

namespace zx::skyfold::cli {

namespace {

zx::Status wrapped(zx::Status s, std::string_view context) {
  if (!s) return zx::fail(s.error().wrap(context));
  return {};
}

// The path itself first, then each folder's entries in lexical order, depth first. Links are
// left alone: a change through one would land on whatever it points at, inside the tree or not.
// An entry that cannot be read is reported and skipped.
void walkTree(const std::string& path, const std::function<void(const std::string&)>& visit,
              const zx::log::Entry& log) {
  auto info = platform::fs::Lstat(path);
  if (!info) {
    log.WithError(info.error()).WithField("path", path).Warn("skipping path due to error");
    return;
  }
  if (info->is_symlink) return;
  visit(path);
  if (!info->is_dir) return;
  auto entries = platform::fs::ReadDir(path);
  if (!entries) {
    log.WithError(entries.error()).WithField("path", path).Warn("skipping path due to error");
    return;
  }
  for (const auto& entry : *entries) walkTree(platform::fs::Join(path, entry.name), visit, log);
}

}  // namespace

zx::Status preventAddEnable(const std::string& path) {
  auto list = aclapi::CreatePreventAddDACEs(path);
  if (!list) return zx::fail(list.error().wrap("failed to create view-only DACEs"));
  zx::Status written = aclapi::PreventAddACL(path, *list);
  if (auto freed = aclapi::FreeACL(*list); !freed)
    zx::log::Entry().WithError(freed.error()).Error("failed to free view-only DACEs");
  return wrapped(written, "failed to enable view-only on the placeholder");
}

zx::Status preventAddDisable(const std::string& path, bool recursive) {
  const zx::log::Entry log = zx::log::Entry().WithField("recursive", recursive);
  if (!recursive) return wrapped(aclapi::EnableAddACL(path, log), "failed to disable view-only on the placeholder");
  walkTree(
      path,
      [&log](const std::string& entry) {
        if (auto enabled = aclapi::EnableAddACL(entry, log); !enabled)
          log.WithError(enabled.error()).WithField("path", entry).Error("failed to disable view-only");
      },
      log);
  return {};
}

zx::Status toggleReadOnly(const std::string& given) {
  if (given.empty()) return zx::fail("path is required");
  const std::string path = platform::fs::Clean(given);
  auto info = platform::fs::Stat(path);
  if (!info) return zx::fail(info.error().wrap("failed to stat path: " + path));
  if (info->is_dir) return zx::fail("toggle-read-only only supports files for now: " + path);
  const zx::log::Entry log = zx::log::Entry().WithField("path", path);

  auto has = aclapi::HasReadOnlyACL(path);
  if (!has) return zx::fail(has.error().wrap("failed to inspect read-only ACL"));
  if (*has) {
    if (auto off = aclapi::DisableReadOnlyACL(path, log); !off)
      return zx::fail(off.error().wrap("failed to disable read-only ACL"));
    log.Info("[CLI] disabled read-only ACL");
    return {};
  }
  // Another program may have set it since the first look.
  auto again = aclapi::HasReadOnlyACL(path);
  if (!again) return zx::fail(again.error().wrap("failed to inspect read-only ACL"));
  if (*again) {
    log.Info("[CLI] read-only ACL already enabled");
    return {};
  }
  if (auto on = aclapi::EnableReadOnlyForPath(path, log); !on)
    return zx::fail(on.error().wrap("failed to enable read-only ACL"));
  log.Info("[CLI] enabled read-only ACL");
  return {};
}

zx::Status securityInfo(const std::string& given) {
  const std::string path = platform::fs::Clean(given);
  return wrapped(aclapi::QueryAndPrintSecurityDescriptorInfo(path, zx::log::Entry().WithField("path", path)),
                 "failed to print security descriptor info from path");
}

}  // namespace zx::skyfold::cli
