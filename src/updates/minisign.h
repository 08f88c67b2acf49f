// The minisign formats and checks, on OpenSSL's Ed25519 and BLAKE2b-512: a public-key file
// (untrusted comment, base64 of "Ed" + key id + key), a signature file (untrusted comment,
// base64 of "ED" or "Ed" + key id + signature, trusted comment, base64 of the global
// signature over the signature and the trusted comment), and the check of data against both.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ubo::updates {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The verifier's messages.
inline constexpr std::string_view minisign_bad_encoding = "Invalid encoding in minisign data";
inline constexpr std::string_view minisign_unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view minisign_unexpected_algorithm = "Unexpected signature algorithm";
inline constexpr std::string_view minisign_other_key =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view minisign_failed = "The signature verification failed";

// The text of a public-key file (its comment line may be left off).
Result<MinisignPublicKey> read_minisign_public_key(std::string_view text);
// The text of a signature file.
Result<MinisignSignature> read_minisign_signature(std::string_view text);

// The key id must match, the signature (of the data, or of its BLAKE2b-512 digest for the
// pre-hashed form) and the global signature must hold. Failures are the messages above.
Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data);

// BLAKE2b-512 of the data, as the pre-hashed form signs it.
std::array<std::uint8_t, 64> blake2b512(std::string_view data);

}  // namespace ubo::updates
