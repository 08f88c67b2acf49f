/*
 * Computes SHA-256 and SHA-1 through OpenSSL's EVP interface, in one call or piece by piece, and
 * spells digests as hexadecimal. The streamed form keeps its context in State, ready for update()
 * from construction on, and sha256_file feeds it one piece of the file at a time.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/fs.h"

namespace ubo::base {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  State() : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete, since unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned size = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &size);
  // Starts a fresh message, so the next update() does not continue the finished one.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return out;
}

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(std::string_view bytes, const EVP_MD* md) {
  std::array<std::uint8_t, N> out{};
  unsigned size = 0;
  // N must match the length of `md`: the digest is written into `out` before its size is compared.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, md, nullptr) != 1 || size != N)
    throw std::runtime_error("digest is not available");
  return out;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) { return one_shot<32>(bytes, EVP_sha256()); }
Sha1Digest sha1(std::string_view bytes) { return one_shot<20>(bytes, EVP_sha1()); }

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up give no negative index; 0xAF yields 10 and 15, hence
  // "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }
std::string sha1_hex(std::string_view bytes) { return hex_lower(sha1(bytes)); }

Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
  Sha256 hash;
  UBO_TRY(read_regular_file_pieces(path, [&hash](std::string_view piece) { hash.update(piece); }));
  return hash.finish();
}

}  // namespace ubo::base
