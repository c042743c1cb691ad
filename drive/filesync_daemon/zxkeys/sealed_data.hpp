#pragma once

// The stored form of a secret sealed to a hybrid (V3) public key: a SealedData record whose
// proof says the seal used the FIPS key derivation. Older values are the bare ciphertext.

#include <string>
#include <string_view>

namespace zx::zxkeys {

// The serialized SealedData for a ciphertext sealed with the FIPS key derivation.
std::string EncodeSealedData(std::string_view ciphertext);

struct StoredSeal {
  std::string ciphertext;
  bool fips = false;  // unseal with the FIPS key derivation; else with SHA-256
};

// What a stored value holds: a SealedData with proof 1 gives its ciphertext for the FIPS key
// derivation; anything else (proof 0, other bytes) is the whole value as a bare ciphertext.
StoredSeal ReadStoredSeal(std::string_view stored);

}  // namespace zx::zxkeys
