#include "drive/filesync_daemon/collection/symmetric_key.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "drive/filesync_daemon/collection/key_internal.hpp"

namespace zx::collection {

using keyimpl::base64Decode;
using keyimpl::base64Encode;

Result<std::string> SymmetricKeyV0::seal(std::string_view nonce, std::string_view plaintext) const {
  if (auto ok = keyimpl::ensureSodium(); !ok) return fail(ok.error());
  std::string out(kSecretboxNonceLength + crypto_secretbox_MACBYTES + plaintext.size(), '\0');
  std::copy(nonce.begin(), nonce.begin() + kSecretboxNonceLength, out.begin());
  if (crypto_secretbox_easy(ucharData(out) + kSecretboxNonceLength, ucharData(plaintext), plaintext.size(),
                            ucharData(out), key_.data()) != 0) {
    return fail("secretbox: cannot seal");
  }
  return out;
}

Result<std::string> SymmetricKeyV0::open(std::string_view encrypted, std::string_view notAuthenticated) const {
  if (encrypted.size() < kSecretboxNonceLength) {
    return fail(fmt::format("ciphertext is shorter than nonce. Len of ciphertext: {}", encrypted.size()));
  }
  if (auto ok = keyimpl::ensureSodium(); !ok) return fail(ok.error());
  const std::string_view box = encrypted.substr(kSecretboxNonceLength);
  if (box.size() < crypto_secretbox_MACBYTES) return fail(std::string(notAuthenticated));
  std::string out(box.size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(ucharData(out), ucharData(box), box.size(), ucharData(encrypted), key_.data()) !=
      0) {
    return fail(std::string(notAuthenticated));
  }
  return out;
}

Result<std::string> SymmetricKeyV0::EncryptBlock(std::string_view plaintext) const {
  if (auto ok = keyimpl::ensureSodium(); !ok) return fail(ok.error());
  std::string nonce(kSecretboxNonceLength, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  return seal(nonce, plaintext);
}

Result<std::string> SymmetricKeyV0::DecryptBlock(std::string_view encrypted) const {
  return open(encrypted, "decryptBlock: ciphertext not authenticated");
}

Status SymmetricKeyV0::DecryptBlockWithBuffer(std::string_view encrypted, std::string& buffer) const {
  auto plain = DecryptBlock(encrypted);
  if (!plain) return fail(plain.error());
  if (buffer.capacity() < plain->size()) return fail("input buf does not have enough cap");
  buffer.assign(*plain);
  return {};
}

Result<std::string> SymmetricKeyV0::EncryptFilename(std::string_view name, std::string_view nonce) const {
  std::string n(kSecretboxNonceLength, '\0');
  std::copy_n(nonce.begin(), std::min(nonce.size(), kSecretboxNonceLength), n.begin());
  auto sealed = seal(n, name);
  if (!sealed) return fail(sealed.error());
  return base64Encode(*sealed);
}

Result<std::string> SymmetricKeyV0::DecryptFilename(std::string_view encryptedName) const {
  auto raw = base64Decode(encryptedName);
  if (!raw) return fail(raw.error());
  auto name = open(*raw, "decryptFilename: ciphertext not authenticated");
  if (!name) return fail(name.error());
  // Some older writers put a 4-byte little-endian length in front of the name.
  if (name->size() > 4 && (*name)[1] == '\0' && (*name)[2] == '\0' && (*name)[3] == '\0') name->erase(0, 4);
  return name;
}

Result<std::string> SymmetricKeyV0::Encode() const { return key_.str(); }

Result<std::shared_ptr<const SymmetricKey>> decodeSymmetricKey(std::string_view encoded, std::string_view userID) {
  (void)userID;
  if (encoded.size() == kSymmetricKeyLength) {
    return std::make_shared<const SymmetricKeyV0>(KeyBytes<kSymmetricKeyLength>(encoded));
  }
  if (encoded.size() < kSymmetricKeyLength) {
    return fail(fmt::format("decodeSymmetricKey: len(encoded): {}, but expect 32+", encoded.size()));
  }
  return fail("symmetric key protocol version 0, which is not supported");
}

}  // namespace zx::collection
