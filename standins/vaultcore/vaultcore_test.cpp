#include "standins/vaultcore/vaultcore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" int vaultcore_c_seal_round_trip(void);

namespace {

std::string lastError() { return vaultcore_last_error(); }

TEST(Vaultcore, UsableFromC) { EXPECT_EQ(vaultcore_c_seal_round_trip(), 1); }

TEST(Vaultcore, NullHandlesFailCleanly) {
  unsigned char buf[200] = {};
  unsigned char* out = nullptr;
  int32_t n = 0;
  EXPECT_EQ(aes_encrypt_update(nullptr, buf, &n, buf, 4), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_NE(lastError().find("null AES context"), std::string::npos) << lastError();
  EXPECT_EQ(aes_encrypt_finalize(nullptr, buf, &n, buf), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(aes_decrypt_update(nullptr, buf, &n, buf, 4), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(aes_decrypt_finalize(nullptr, buf), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(ec_key_to_binary(nullptr, CURVE_25519, buf, 32, true), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(ec_sign(nullptr, nullptr, buf, 4, buf), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(ec_verify(nullptr, nullptr, buf, 4, buf), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(hybrid_encrypt(nullptr, nullptr, buf, 4, &out, &n, KDF_SHA256, false),
            VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(hybrid_decrypt(nullptr, nullptr, buf, 4, &out, &n, KDF_SHA256, false),
            VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  // Constructors refuse null inputs.
  EXPECT_EQ(aes_encrypt_init(nullptr, buf), nullptr);
  EXPECT_EQ(aes_encrypt_init(buf, nullptr), nullptr);
  EXPECT_EQ(aes_decrypt_init(buf, nullptr), nullptr);
  EXPECT_EQ(ec_key_from_binary(nullptr, 32, CURVE_25519, SIGNATURE_USAGE, true), nullptr);
  // Every release accepts null.
  aes_free(nullptr);
  ec_key_free(nullptr);
  vaultcore_free(nullptr);
}

TEST(Vaultcore, WrongLengthsAndKindsAreRefused) {
  unsigned char buf[64] = {1};
  EXPECT_EQ(ec_key_from_binary(buf, 31, CURVE_25519, SIGNATURE_USAGE, true), nullptr);
  EXPECT_EQ(ec_key_from_binary(buf, 32, NIST_P256, SIGNATURE_USAGE, false), nullptr);

  EC_KEY_REF p = generate_ec_key(NIST_P256, SIGNATURE_USAGE);
  EC_KEY_REF x = generate_ec_key(CURVE_25519, ENCRYPTION_USAGE);
  ASSERT_TRUE(p && x);
  EXPECT_EQ(ec_key_to_binary(p, NIST_P256, buf, 32, false), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(ec_key_to_binary(p, NIST_P256, buf, 33, true), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(ec_key_to_binary(p, CURVE_25519, buf, 32, true), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(ec_key_to_binary(p, NIST_P256, buf, 33, false), VAULTCORE_OK);

  unsigned char pub[32];
  ASSERT_EQ(ec_key_to_binary(x, CURVE_25519, pub, 32, false), VAULTCORE_OK);
  EC_KEY_REF xPublic = ec_key_from_binary(pub, 32, CURVE_25519, ENCRYPTION_USAGE, false);
  ASSERT_TRUE(xPublic);
  EXPECT_EQ(ec_key_to_binary(xPublic, CURVE_25519, buf, 32, true), VAULTCORE_INVALID_ARGUMENT);

  // Keys of the wrong usage, the wrong order, or a FIPS call without the FIPS derivation.
  unsigned char sig[HYBRID_SIGNATURE_LENGTH];
  EXPECT_EQ(ec_sign(x, p, buf, 4, sig), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(ec_sign(p, x, buf, 4, sig), VAULTCORE_INVALID_ARGUMENT);
  unsigned char* out = nullptr;
  int32_t n = 0;
  EXPECT_EQ(hybrid_encrypt(x, p, buf, 4, &out, &n, KDF_SHA256, false), VAULTCORE_INVALID_ARGUMENT);
  EC_KEY_REF pEnc = generate_ec_key(NIST_P256, ENCRYPTION_USAGE);
  EXPECT_EQ(hybrid_encrypt(x, pEnc, buf, 4, &out, &n, KDF_SHA256, true),
            VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(hybrid_decrypt(xPublic, pEnc, buf, 64, &out, &n, KDF_SHA256, false),
            VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  ec_key_free(pEnc);
  ec_key_free(xPublic);
  ec_key_free(x);
  ec_key_free(p);
}

TEST(Vaultcore, AesContextIsUsedOnceAndInItsDirection) {
  unsigned char key[AES_KEY_LENGTH] = {}, iv[AES_IV_LENGTH] = {}, out[32], tag[16];
  int32_t n = -1;
  AES_REF enc = aes_encrypt_init(key, iv);
  ASSERT_TRUE(enc);
  EXPECT_EQ(aes_decrypt_finalize(enc, tag), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(aes_encrypt_update(enc, out, &n, nullptr, 0), VAULTCORE_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(aes_encrypt_finalize(enc, out, &n, tag), VAULTCORE_OK);
  EXPECT_EQ(aes_encrypt_update(enc, out, &n, key, 4), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_EQ(aes_encrypt_finalize(enc, out, &n, tag), VAULTCORE_INVALID_ARGUMENT);
  EXPECT_NE(lastError().find("already finalized"), std::string::npos) << lastError();
  aes_free(enc);
}

// Callers import a key once and use it from every thread: signatures and seals made at the same
// time with shared key objects all verify and open.
TEST(Vaultcore, OneKeyObjectServesThreadsAtOnce) {
  EC_KEY_REF signX = generate_ec_key(CURVE_25519, SIGNATURE_USAGE);
  EC_KEY_REF signP = generate_ec_key(NIST_P256, SIGNATURE_USAGE);
  EC_KEY_REF boxX = generate_ec_key(CURVE_25519, ENCRYPTION_USAGE);
  EC_KEY_REF boxP = generate_ec_key(NIST_P256, ENCRYPTION_USAGE);
  ASSERT_TRUE(signX && signP && boxX && boxP);
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const unsigned char msg[8] = {static_cast<unsigned char>(t), static_cast<unsigned char>(i)};
        unsigned char sig[HYBRID_SIGNATURE_LENGTH];
        unsigned char* sealed = nullptr;
        unsigned char* opened = nullptr;
        int32_t sealedLen = 0, openedLen = 0;
        const bool ok = ec_sign(signX, signP, msg, sizeof msg, sig) == VAULTCORE_OK &&
                        ec_verify(signX, signP, msg, sizeof msg, sig) == VAULTCORE_OK &&
                        hybrid_encrypt(boxX, boxP, msg, sizeof msg, &sealed, &sealedLen, KDF_FIPS, true) == VAULTCORE_OK &&
                        hybrid_decrypt(boxX, boxP, sealed, static_cast<uint64_t>(sealedLen), &opened, &openedLen,
                                       KDF_FIPS, true) == VAULTCORE_OK &&
                        openedLen == sizeof msg && std::memcmp(opened, msg, sizeof msg) == 0;
        vaultcore_free(sealed);
        vaultcore_free(opened);
        good[static_cast<std::size_t>(t)] += ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, std::vector<int>(4, 50));
  ec_key_free(signX);
  ec_key_free(signP);
  ec_key_free(boxX);
  ec_key_free(boxP);
}

TEST(Vaultcore, LastErrorIsPerThread) {
  unsigned char buf[32] = {};
  EXPECT_EQ(aes_decrypt_finalize(nullptr, buf), VAULTCORE_INVALID_ARGUMENT);
  const std::string mine = lastError();
  std::string theirs;
  std::thread([&] {
    EXPECT_EQ(ec_key_from_binary(buf, 3, CURVE_25519, SIGNATURE_USAGE, true), nullptr);
    theirs = lastError();
  }).join();
  EXPECT_EQ(lastError(), mine);
  EXPECT_NE(theirs, mine);
  EXPECT_NE(theirs.find("got 3"), std::string::npos) << theirs;
}

}  // namespace
