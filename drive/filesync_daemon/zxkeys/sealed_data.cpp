/*
 * Writes and reads the protobuf wrapper around a sealed secret.
 */
#include "drive/filesync_daemon/zxkeys/sealed_data.hpp"

#include "proto/key.pb.h"

namespace zx::zxkeys {

std::string EncodeSealedData(std::string_view ciphertext) {
  ZXKeys::SealedData sealed;
  sealed.set_protocol_version(1);
  sealed.set_ciphertext(std::string(ciphertext));
  sealed.set_proof(1);
  return sealed.SerializeAsString();
}

StoredSeal ReadStoredSeal(std::string_view stored) {
  ZXKeys::SealedData sealed;
  // Other bytes can parse as protobuf by chance, so a successful parse counts only together with
  // proof 1.
  if (sealed.ParseFromArray(stored.data(), static_cast<int>(stored.size())) && sealed.proof() == 1)
    return {sealed.ciphertext(), true};
  return {std::string(stored), false};
}

}  // namespace zx::zxkeys
