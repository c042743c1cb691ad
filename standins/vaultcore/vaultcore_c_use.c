/* Uses the library from C, so the header stays a C header. */
#include "standins/vaultcore/vaultcore.h"

#include <string.h>

/* Returns 1 only if a message sealed to two fresh key pairs opens unchanged; a failed key
   generation also ends in 0, through hybrid_encrypt rejecting the NULL handle. */
int vaultcore_c_seal_round_trip(void) {
  EC_KEY_REF x = generate_ec_key(CURVE_25519, ENCRYPTION_USAGE);
  EC_KEY_REF p = generate_ec_key(NIST_P256, ENCRYPTION_USAGE);
  const unsigned char msg[] = "from C";
  unsigned char* sealed = NULL;
  unsigned char* opened = NULL;
  int32_t sealed_len = 0, opened_len = 0;
  /* Short-circuiting keeps sealed_len and opened from being used before the call that fills them
     succeeds; sizeof msg is 7, counting the terminating NUL. */
  int result = hybrid_encrypt(x, p, msg, sizeof msg, &sealed, &sealed_len, KDF_FIPS, true) ==
                       VAULTCORE_OK &&
               hybrid_decrypt(x, p, sealed, (uint64_t)sealed_len, &opened, &opened_len, KDF_FIPS,
                              true) == VAULTCORE_OK &&
               opened_len == (int32_t)sizeof msg && memcmp(opened, msg, sizeof msg) == 0;
  /* Reached on failure too, where buffers never filled are still NULL, which the free functions
     accept. */
  vaultcore_free(opened);
  vaultcore_free(sealed);
  ec_key_free(p);
  ec_key_free(x);
  return result;
}
