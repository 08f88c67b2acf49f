/*
 * Turns the text of minisign key and signature files into fixed-size structs and checks data
 * against them with OpenSSL. Both readers go the same way: split into lines, check the layout,
 * decode a base64 line to an exact byte count, then cut it at fixed offsets. The verifier compares
 * key ids, checks the signature over the data or its digest, and last the global signature over
 * signature and trusted comment. Malformed input comes back as one of the header's messages, while
 * a failing hash call throws.
 */
#include "updates/minisign.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace ubo::updates {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The lines of a minisign file: split at line feeds, a carriage return before one dropped,
// empty lines at the end ignored.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::string_view line = base::take_line(text);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The exact size is what lets the readers cut the result at fixed offsets without further checks:
// 42 is 2 + 8 + 32 for a key, 74 is 2 + 8 + 64 for a signature.
Result<std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base::base64_decode(base::trim_unicode(line));
  if (!bytes || bytes->size() != size) return Error{std::string(minisign_bad_encoding)};
  return std::move(*bytes);
}

// Reads N bytes without a bounds check, so the caller must pass at least that many; decode_line's
// size test guarantees it here.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
                    const std::array<std::uint8_t, 64>& sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the message goes in whole, in one
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // OpenSSL reports errors with values other than 1 as well, so comparing with 1 refuses on an
  // error and on a mismatch alike.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

std::array<std::uint8_t, 64> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> out{};
  unsigned size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_blake2b512(), nullptr) != 1)
    throw std::runtime_error("BLAKE2b-512 is not available");
  return out;
}

Result<MinisignPublicKey> read_minisign_public_key(std::string_view text) {
  auto lines = file_lines(text);
  if (!lines.empty() && lines.front().substr(0, untrusted_prefix.size()) == untrusted_prefix)
    lines.erase(lines.begin());
  // An empty text gives no lines and ends here too.
  if (lines.size() != 1) return Error{std::string(minisign_bad_encoding)};
  UBO_ASSIGN_OR_RETURN(auto bytes, decode_line(lines[0], 42));
  if (bytes.substr(0, 2) != "Ed") return Error{std::string(minisign_unsupported_algorithm)};
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(bytes).substr(2, 8));
  copy_into(key.key, std::string_view(bytes).substr(10, 32));
  return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view text) {
  const auto lines = file_lines(text);
  // The count is tested first because the indexing after it needs four lines.
  if (lines.size() != 4 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix ||
      lines[2].substr(0, trusted_prefix.size()) != trusted_prefix)
    return Error{std::string(minisign_bad_encoding)};
  UBO_ASSIGN_OR_RETURN(auto bytes, decode_line(lines[1], 74));
  MinisignSignature sig;
  const std::string_view algorithm = std::string_view(bytes).substr(0, 2);
  if (algorithm == "ED")
    sig.prehashed = true;
  else if (algorithm != "Ed")
    return Error{std::string(minisign_unexpected_algorithm)};
  copy_into(sig.key_id, std::string_view(bytes).substr(2, 8));
  copy_into(sig.signature, std::string_view(bytes).substr(10, 64));
  // Kept without trimming, since the global signature covers exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  UBO_ASSIGN_OR_RETURN(auto global, decode_line(lines[3], 64));
  copy_into(sig.global_signature, global);
  return sig;
}

Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data) {
  if (signature.key_id != key.key_id) return Error{std::string(minisign_other_key)};
  bool holds = false;
  if (signature.prehashed) {
    const auto digest = blake2b512(data);
    holds = ed25519_verify(
        key.key, signature.signature,
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  } else {
    holds = ed25519_verify(key.key, signature.signature, data);
  }
  if (!holds) return Error{std::string(minisign_failed)};
  // The signature's 64 raw bytes come first, then the comment: a 20-byte comment makes an 84-byte
  // message. A comment that was altered, or taken from another signature, fails here.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()),
                     signature.signature.size());
  global += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature, global))
    return Error{std::string(minisign_failed)};
  return {};
}

}  // namespace ubo::updates
