// Minisign key pairs and signatures made by the tests themselves, in both forms (pre-hashed
// "ED" and legacy "Ed"), written in minisign's own file layouts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ubo::testing {

class MinisignSigner {
 public:
  // A fresh Ed25519 key pair with a random key id.
  MinisignSigner();

  // The public-key file: "untrusted comment: minisign public key {ID}\n{base64}\n".
  std::string public_key_file() const;
  // The base64 of that file: what the program's key setting holds.
  std::string public_key_base64() const;

  // The signature file: untrusted comment, signature line, trusted comment, global signature.
  std::string signature_file(std::string_view data, bool prehashed,
                             std::string_view trusted_comment = "timestamp:1700000000") const;
  // The base64 of that file: the form the program is handed.
  std::string signature_base64(std::string_view data, bool prehashed) const;

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace ubo::testing
