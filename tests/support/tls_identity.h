// A certificate authority made at test time, and a server certificate for 127.0.0.1 and
// localhost signed by it, for the TLS variant of the test server. The CA's certificate is
// written to a PEM file that the client under test is told to trust through its seam.
#pragma once

#include <filesystem>
#include <string>

namespace ubo::testing {

struct TlsIdentity {
  std::string ca_pem;           // the CA's certificate
  std::string certificate_pem;  // the server's, signed by the CA
  std::string key_pem;          // the server's private key
};

// A fresh CA and server certificate (EC P-256, SHA-256, valid from an hour ago for a day).
TlsIdentity make_tls_identity();

// Writes text to a file and returns its path.
std::filesystem::path write_pem(const std::filesystem::path& path, const std::string& pem);

}  // namespace ubo::testing
