#include "updater/src/daemon/misc/signature.hpp"

#include "common/base64.hpp"
#include "common/ed25519.hpp"

namespace zx::updater::daemon::misc {

bool signature_accepted(std::string_view signature_text, std::string_view archive,
                        std::span<const std::array<std::uint8_t, 32>> trusted_keys) {
  auto signature = base64::decode(signature_text);
  // The last byte's high bits are clear in every signature a key can make; anything else is
  // refused before any key is asked, as the reference verifier does.
  if (!signature || signature->size() != ed25519::kSignatureLength ||
      static_cast<unsigned char>(signature->back()) >= 32) {
    return false;
  }
  for (const auto& key : trusted_keys) {
    std::string_view public_key(reinterpret_cast<const char*>(key.data()), key.size());
    if (ed25519::verify(public_key, archive, *signature)) return true;
  }
  return false;
}

}  // namespace zx::updater::daemon::misc
