#include "updater/src/context/updater_context.hpp"

namespace zx::updater::context {

UpdaterContext UpdaterContext::with_data_dir(const std::filesystem::path& data_dir) {
  UpdaterContext ctx;
  ctx.data_dir = data_dir;
  ctx.logs_dir = data_dir / "logs";
  ctx.store_dir = data_dir / "store";
  ctx.preferences_path = ctx.store_dir / "preferences";
  ctx.journal_path = ctx.store_dir / "journal";
  ctx.packages_path = ctx.store_dir / "packages";
  ctx.archives_path = ctx.store_dir / "archives";
  ctx.certificate_bundle_path = data_dir / "certificates" / "cacert.pem";
  return ctx;
}

}  // namespace zx::updater::context
