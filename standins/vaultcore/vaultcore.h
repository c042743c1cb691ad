/* Native crypto library of the drive client: AES-256-GCM, Curve25519 and P-256 key pairs,
 * hybrid sealing and hybrid signatures.
 *
 * Conventions:
 * - Every function that returns int returns a status; VAULTCORE_OK (1) is success, anything
 *   else is a failure whose text vaultcore_last_error() gives on the same thread.
 * - Constructors (aes_*_init, generate_ec_key, ec_key_from_binary) return NULL on failure; any
 *   later call on a NULL handle fails cleanly with a non-1 status.
 * - Buffers whose length is not passed have the fixed sizes below (keys, IVs, tags, signatures).
 * - Every free function accepts NULL. Secret material is wiped before its memory is released.
 * - A key object (EC_KEY_REF) is read-only once made: callers keep one for as long as they hold
 *   the key, and any number of threads may sign, verify, seal and open with it at the same time.
 *   An AES context belongs to one thread at a time. */
#ifndef ZX_STANDINS_VAULTCORE_VAULTCORE_H
#define ZX_STANDINS_VAULTCORE_VAULTCORE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AES_KEY_LENGTH 32
#define AES_IV_LENGTH 12
#define AES_TAG_LENGTH 16
#define EC_PRIVATE_KEY_LENGTH 32
#define CURVE25519_PUB_KEY_LENGTH 32
#define P256_PUB_KEY_LENGTH 33
#define HYBRID_SIGNATURE_LENGTH 128

/* Status values. */
#define VAULTCORE_OK 1
#define VAULTCORE_FAILED 0          /* the operation ran and did not succeed (e.g. bad tag) */
#define VAULTCORE_INVALID_ARGUMENT -1 /* null handle or pointer, wrong length, wrong key kind */

typedef enum { CURVE_25519 = 0, NIST_P256 = 1 } EC_KEY_TYPE;
typedef enum { SIGNATURE_USAGE = 0, ENCRYPTION_USAGE = 1 } EC_KEY_USAGE;
typedef enum { KDF_SHA256 = 0, KDF_FIPS = 1 } KDF_TYPE;

typedef struct vaultcore_aes_ctx* AES_REF;
typedef struct vaultcore_ec_key* EC_KEY_REF;

/* AES-256-GCM. An encryption context chooses a fresh random IV and writes it to iv_out. */
AES_REF aes_encrypt_init(const unsigned char* key, unsigned char* iv_out);
AES_REF aes_encrypt_init_with_iv(const unsigned char* key, const unsigned char* iv);
/* out must hold in_len + 16 bytes; *out_len receives the bytes written. */
int aes_encrypt_update(AES_REF ctx, unsigned char* out, int32_t* out_len, const unsigned char* in,
                       uint64_t in_len);
/* out must hold 16 bytes (GCM writes none); tag receives the 16-byte tag. */
int aes_encrypt_finalize(AES_REF ctx, unsigned char* out, int32_t* out_len, unsigned char* tag);
AES_REF aes_decrypt_init(const unsigned char* key, const unsigned char* iv);
int aes_decrypt_update(AES_REF ctx, unsigned char* out, int32_t* out_len, const unsigned char* in,
                       uint64_t in_len);
/* VAULTCORE_OK only when the tag authenticates everything passed to update. */
int aes_decrypt_finalize(AES_REF ctx, const unsigned char* tag);
/* Releases a context; finalize does not. */
void aes_free(AES_REF ctx);

/* Key objects. Curve25519 keys are X25519 keys for ENCRYPTION_USAGE and Ed25519 keys (the
 * private form is the 32-byte seed) for SIGNATURE_USAGE. P-256 private keys are 32-byte
 * big-endian scalars, public keys 33-byte compressed points; both usages share the form. */
EC_KEY_REF generate_ec_key(EC_KEY_TYPE type, EC_KEY_USAGE usage);
/* len must be exactly the size of the requested half for the type. */
int ec_key_to_binary(EC_KEY_REF key, EC_KEY_TYPE type, unsigned char* out, uint64_t len,
                     bool private_key);
EC_KEY_REF ec_key_from_binary(const unsigned char* in, uint64_t len, EC_KEY_TYPE type,
                              EC_KEY_USAGE usage, bool private_key);
void ec_key_free(EC_KEY_REF key);

/* Hybrid signature: Ed25519 signature (64 bytes) followed by raw ECDSA-P256-SHA256 r||s
 * (64 bytes). Keys must be of SIGNATURE_USAGE. ec_verify succeeds only when both halves
 * verify. */
int ec_sign(EC_KEY_REF curve25519_key, EC_KEY_REF p256_key, const unsigned char* msg,
            uint64_t msg_len, unsigned char* signature);
int ec_verify(EC_KEY_REF curve25519_key, EC_KEY_REF p256_key, const unsigned char* msg,
              uint64_t msg_len, const unsigned char* signature);

/* Hybrid sealing to an X25519 + P-256 recipient (keys of ENCRYPTION_USAGE). The output is
 * allocated by the library and released with vaultcore_free. The kdf is recorded in the
 * output, and decryption under another kdf fails. The fips flag requires KDF_FIPS. */
int hybrid_encrypt(EC_KEY_REF curve25519_key, EC_KEY_REF p256_key, const unsigned char* in,
                   uint64_t in_len, unsigned char** out, int32_t* out_len, KDF_TYPE kdf,
                   bool fips);
int hybrid_decrypt(EC_KEY_REF curve25519_key, EC_KEY_REF p256_key, const unsigned char* in,
                   uint64_t in_len, unsigned char** out, int32_t* out_len, KDF_TYPE kdf,
                   bool fips);
/* Wipes and releases a buffer that hybrid_encrypt or hybrid_decrypt handed back. */
void vaultcore_free(unsigned char* buffer);

/* Text of this thread's last failure; owned by the library, valid until the thread's next
 * failing call. Never NULL. */
const char* vaultcore_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
