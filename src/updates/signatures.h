// The checks of application packages and channel manifests against the one minisign public
// key that the program trusts. A signature text is the base64 of a whole minisign signature
// file, optionally surrounded by white space.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ubo::updates {

class SignatureVerifier {
 public:
  // The built-in key (build option UBO_UPDATE_PUBKEY).
  SignatureVerifier();
  // A key of the caller's: base64 of a minisign public-key file (the tests' own keys).
  explicit SignatureVerifier(std::string pubkey_base64);

  // In order, each step failing with its own text: the key's base64, UTF-8 and minisign
  // reading; the signature's trimming, base64, UTF-8 and minisign reading; the check itself,
  // "signature verification failed: {}" with the verifier's message. With a `signed_name`,
  // a signature whose trusted comment names the file it was made for ("file:{name}", as the
  // signing tool writes by default) must name that one, else "signature verification
  // failed: the signature is for {file}": a genuine signature of another file (an older
  // package offered as a newer one) is refused.
  Status verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature,
                                   std::string_view signed_name = {}) const;
  // The same over the whole package file; a file that cannot be read gives the system's text.
  Status verify_update_package(const std::filesystem::path& package, std::string_view signature,
                               std::string_view signed_name = {}) const;

 private:
  std::string pubkey_base64_;
};

// The file that a trusted comment names: the value of its "file:" field (fields are
// separated by tabs), none when it has no such field.
std::optional<std::string> signed_file_name(std::string_view trusted_comment);

// With the built-in key.
Status verify_manifest_signature_for_testing(std::string_view manifest_bytes,
                                             std::string_view signature);
Status verify_update_package(const std::filesystem::path& package, std::string_view signature);

}  // namespace ubo::updates
