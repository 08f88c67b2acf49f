/*
 * Signs with one random Ed25519 seed and packs the results into minisign's byte layouts. The
 * constructor draws the seed and key id and derives the public key; the other methods only read
 * this state, so a signer's key file and signatures carry the same id. The base64 methods encode
 * the finished text file once more, on top of the base64 inside it.
 */
#include "support/minisign_signer.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "base/base64.h"
#include "updates/minisign.h"

namespace ubo::testing {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Rebuilds the key from the seed on each call. Ed25519 does its own hashing, so no digest is named
// and the message goes through the one-shot call; size goes in as the buffer's capacity, 64 bytes,
// the fixed length of an Ed25519 signature.
std::string ed25519_sign(const std::array<std::uint8_t, 32>& seed, std::string_view message) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
           EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t size = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

// Prints the id from its last byte to its first, as a little-endian number: bytes 01 02 03 04 05
// 06 07 08 give 0807060504030201.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

}  // namespace

MinisignSigner::MinisignSigner() {
  if (RAND_bytes(seed_.data(), static_cast<int>(seed_.size())) != 1 ||
      RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size())) != 1)
    throw std::runtime_error("no random bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()),
           EVP_PKEY_free);
  std::size_t size = public_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_.data(), &size) != 1)
    throw std::runtime_error("Ed25519 key failed");
}

std::string MinisignSigner::public_key_file() const {
  // 2 bytes of tag, 8 of key id and 32 of key make 42 raw bytes, so 56 base64 characters.
  std::string raw = "Ed";
  raw += as_text(key_id_.data(), key_id_.size());
  raw += as_text(public_.data(), public_.size());
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_text(key_id_),
                     base::base64_encode(raw));
}

std::string MinisignSigner::public_key_base64() const {
  return base::base64_encode(public_key_file());
}

std::string MinisignSigner::signature_file(std::string_view data, bool prehashed,
                                           std::string_view trusted_comment) const {
  std::string signature;
  if (prehashed) {
    const auto digest = updates::blake2b512(data);
    signature = ed25519_sign(seed_, as_text(digest.data(), digest.size()));
  } else {
    signature = ed25519_sign(seed_, data);
  }
  std::string line = prehashed ? "ED" : "Ed";
  line += as_text(key_id_.data(), key_id_.size());
  line += signature;
  // Covers the 64 raw signature bytes followed by the comment's text, without the "trusted
  // comment: " label, so changing either one invalidates it.
  const std::string global = ed25519_sign(seed_, signature + std::string(trusted_comment));
  return fmt::format(
      "untrusted comment: signature from the tests' key\n{}\ntrusted comment: {}\n{}\n",
      base::base64_encode(line), trusted_comment, base::base64_encode(global));
}

std::string MinisignSigner::signature_base64(std::string_view data, bool prehashed) const {
  return base::base64_encode(signature_file(data, prehashed));
}

}  // namespace ubo::testing
