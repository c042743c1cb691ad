#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/ed25519.hpp"
#include "common/hex.hpp"
#include "updater/src/context/trusted_keys.hpp"

namespace zx::updater::context {
namespace {

TEST(TestKey, IsThePublicHalfOfTheStandInRegistrysSeed) {
  std::ifstream in(ZX_TEST_SIGNING_SEED);
  std::string seed_hex;
  in >> seed_hex;
  auto seed = hex::decode(seed_hex);
  ASSERT_TRUE(seed);
  auto key = ed25519::PrivateKey::from_seed(*seed);
  ASSERT_TRUE(key);
  ASSERT_EQ(built_in_trusted_keys().size(), 1u);
  EXPECT_EQ(hex::encode(key->public_key()), built_in_trusted_keys()[0]);
}

}  // namespace
}  // namespace zx::updater::context
