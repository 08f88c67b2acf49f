// The functions of OpenSSL's libcrypto that the program calls (digests and the Ed25519
// check), defined here and passed on to the shared library, which is loaded by name on the
// first of these calls. The program is not linked against it, so a start that computes no
// digest never maps libcrypto, runs its initialisers or relocates its data. The library
// loaded is the one that the TLS connections of libcurl load too: one OpenSSL per process.
//
// Without the library (or one of its functions) each call answers as OpenSSL does for a
// failure: a null object, 0 for an int result, nothing for a release; the callers' own
// error paths take it from there.
#include <openssl/evp.h>

#include "base/loaded_library.h"

namespace {

void* library() {
  static void* const handle = ubo::base::load_library(UBO_CRYPTO_LIBRARY);
  return handle;
}

// The library's function `name` as the type `Fn` that its header declares; null without it.
template <class Fn>
Fn find(const char* name) {
  return reinterpret_cast<Fn>(ubo::base::library_symbol(library(), name));
}

}  // namespace

extern "C" {

EVP_MD_CTX* EVP_MD_CTX_new() {
  static const auto real = find<decltype(&EVP_MD_CTX_new)>("EVP_MD_CTX_new");
  return real ? real() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  static const auto real = find<decltype(&EVP_MD_CTX_free)>("EVP_MD_CTX_free");
  if (real) real(ctx);
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  static const auto real = find<decltype(&EVP_DigestInit_ex)>("EVP_DigestInit_ex");
  return real ? real(ctx, type, impl) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  static const auto real = find<decltype(&EVP_DigestUpdate)>("EVP_DigestUpdate");
  return real ? real(ctx, data, count) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  static const auto real = find<decltype(&EVP_DigestFinal_ex)>("EVP_DigestFinal_ex");
  return real ? real(ctx, md, size) : 0;
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  static const auto real = find<decltype(&EVP_Digest)>("EVP_Digest");
  return real ? real(data, count, md, size, type, impl) : 0;
}

const EVP_MD* EVP_sha1() {
  static const auto real = find<decltype(&EVP_sha1)>("EVP_sha1");
  return real ? real() : nullptr;
}

const EVP_MD* EVP_sha256() {
  static const auto real = find<decltype(&EVP_sha256)>("EVP_sha256");
  return real ? real() : nullptr;
}

const EVP_MD* EVP_blake2b512() {
  static const auto real = find<decltype(&EVP_blake2b512)>("EVP_blake2b512");
  return real ? real() : nullptr;
}

EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, ENGINE* e, const unsigned char* key, size_t size) {
  static const auto real =
      find<decltype(&EVP_PKEY_new_raw_public_key)>("EVP_PKEY_new_raw_public_key");
  return real ? real(type, e, key, size) : nullptr;
}

void EVP_PKEY_free(EVP_PKEY* key) {
  static const auto real = find<decltype(&EVP_PKEY_free)>("EVP_PKEY_free");
  if (real) real(key);
}

int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e,
                         EVP_PKEY* key) {
  static const auto real = find<decltype(&EVP_DigestVerifyInit)>("EVP_DigestVerifyInit");
  return real ? real(ctx, pctx, type, e, key) : 0;
}

int EVP_DigestVerify(EVP_MD_CTX* ctx, const unsigned char* sig, size_t sig_size,
                     const unsigned char* data, size_t data_size) {
  static const auto real = find<decltype(&EVP_DigestVerify)>("EVP_DigestVerify");
  return real ? real(ctx, sig, sig_size, data, data_size) : 0;
}

}  // extern "C"
