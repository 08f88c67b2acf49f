// The fixture of the network tests: no proxy from the machine's environment, the proxy
// setting back to its start, the "net" lines recorded instead of logged, and the tests'
// plain loopback servers let through the update flow's https-only rule (the tests of that
// rule clear `plain_http`).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/scoped_env.h"
#include "support/http_server.h"
#include "support/tls_identity.h"
#include "updates/net_client.h"
#include "updates/proxy.h"

namespace ubo::testing {

// What the tests of the https-only rule need: a TLS server with a certificate of the test's
// own CA, the CA in a file for NetSeams::extra_ca_file, and a plain server beside it.
struct TlsBesidePlain {
  TlsIdentity identity = make_tls_identity();
  std::filesystem::path ca_file =
      write_pem(std::filesystem::temp_directory_path() /
                    ("ubo-ca-" + std::to_string(::getpid()) + "-" +
                     std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem"),
                identity.ca_pem);
  TestHttpServer tls{TestHttpServer::Options{&identity}};
  TestHttpServer plain;

  ~TlsBesidePlain() { std::filesystem::remove(ca_file); }
  // `from` on the TLS server answers with a redirect to `to` on the plain one.
  std::string redirect_to_plain(const std::string& from, const std::string& to) {
    ScriptedReply moved;
    moved.status = 302;
    moved.headers = {{"Location", plain.url(to)}};
    tls.script_all(moved);
    plain.serve_file(to, "served in clear text");
    return tls.url(from);
  }
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.unset(name);
    updates::set_proxy_settings("", "");
    seams_.plain_http = true;
    seams_.log = [this](std::string_view tag, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(tag) + " " + std::string(message));
    };
  }
  void TearDown() override { updates::set_proxy_settings("", ""); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  ScopedEnv env_;
  updates::NetSeams seams_;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ubo::testing
