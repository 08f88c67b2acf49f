/*
 * Verifies a manifest or a package against a minisign key, and optionally against the file name
 * the signature was made for. Both public checks feed one shared routine and differ only in how
 * they supply the signed bytes. That routine stops at the first failing step, so its order decides
 * which error a caller sees.
 */
#include "updates/signatures.h"

#include <fmt/format.h>

#include <cerrno>
#include <functional>

#include "base/base64.h"
#include "base/fs.h"
#include "base/text.h"
#include "updates/built_in.h"
#include "updates/minisign.h"

namespace ubo::updates {

namespace {

// Base64, then UTF-8: the text inside a base64 wrapping.
Result<std::string> unwrap(std::string_view base64) {
  UBO_ASSIGN_OR_RETURN(auto text, base::base64_decode(base64));
  // The reported byte position counts in the decoded text, not in the base64.
  if (auto bad = base::first_invalid_utf8(text))
    return fail("invalid utf-8 sequence at byte {}", *bad);
  return text;
}

Status check(std::string_view pubkey_base64, std::string_view signature,
             std::string_view signed_name, const std::function<Result<std::string>()>& data) {
  UBO_ASSIGN_OR_RETURN(auto key_text, unwrap(pubkey_base64));
  UBO_ASSIGN_OR_RETURN(auto key, read_minisign_public_key(key_text));
  UBO_ASSIGN_OR_RETURN(auto signature_text, unwrap(base::trim_unicode(signature)));
  UBO_ASSIGN_OR_RETURN(auto sig, read_minisign_signature(signature_text));
  // The bytes are fetched only now, so a malformed key or signature is reported before a package
  // is read into memory.
  UBO_ASSIGN_OR_RETURN(auto bytes, data());
  if (auto verified = minisign_verify(key, sig, bytes); !verified)
    return fail("signature verification failed: {}", verified.error());
  // Read only once the global signature has vouched for the comment.
  if (!signed_name.empty())
    if (auto file = signed_file_name(sig.trusted_comment); file && *file != signed_name)
      return fail("signature verification failed: the signature is for {}", *file);
  return {};
}

}  // namespace

// Takes the first field that starts with "file:". In "timestamp:1", tab, "file:a.zip" the first
// field does not match, the prefix up to and including the tab is dropped, and "a.zip" is
// returned. A bare "file:" gives an empty name, which differs from none.
std::optional<std::string> signed_file_name(std::string_view trusted_comment) {
  for (std::string_view rest = trusted_comment;;) {
    const std::size_t tab = rest.find('\t');
    // Without a further tab, find gives npos and substr takes the whole remainder, so the last
    // field is tested too before the loop ends.
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with("file:")) return std::string(field.substr(5));
    if (tab == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(tab + 1);
  }
}

// The key is only stored here; a malformed one shows up as an error of each verification.
SignatureVerifier::SignatureVerifier() : pubkey_base64_(built_in_update_pubkey()) {}

SignatureVerifier::SignatureVerifier(std::string pubkey_base64)
    : pubkey_base64_(std::move(pubkey_base64)) {}

Status SignatureVerifier::verify_manifest_signature(std::string_view manifest_bytes,
                                                    std::string_view signature,
                                                    std::string_view signed_name) const {
  return check(pubkey_base64_, signature, signed_name,
               [&]() -> Result<std::string> { return std::string(manifest_bytes); });
}

Status SignatureVerifier::verify_update_package(const std::filesystem::path& package,
                                                std::string_view signature,
                                                std::string_view signed_name) const {
  // The lambda holds references to the arguments, which is sound because check calls it before
  // returning.
  return check(pubkey_base64_, signature, signed_name, [&]() -> Result<std::string> {
    auto bytes = base::read_whole_file(package, base::no_size_limit);
    if (!bytes) return Error{bytes.error().text()};
    return std::move(*bytes);
  });
}

Status verify_manifest_signature_for_testing(std::string_view manifest_bytes,
                                             std::string_view signature) {
  return SignatureVerifier().verify_manifest_signature(manifest_bytes, signature);
}

Status verify_update_package(const std::filesystem::path& package, std::string_view signature) {
  return SignatureVerifier().verify_update_package(package, signature);
}

}  // namespace ubo::updates
