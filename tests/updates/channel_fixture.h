// A signed update channel served by the loopback test server: manifests signed with a key of
// the test's own, blobs (plain and Brotli) under their digests, a resource folder and a
// temporary folder for the staging, and the console lines and progress events recorded.
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json_record.h"
#include "support/http_server.h"
#include "support/minisign_signer.h"
#include "support/tls_identity.h"
#include "updates/content_updater.h"
#include "updates/net_fixture.h"

namespace ubo::testing {

inline std::string brotli_packed(const std::string& content) {
  std::string packed(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
  std::size_t size = packed.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                        reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                        reinterpret_cast<std::uint8_t*>(packed.data()));
  packed.resize(size);
  return packed;
}

// The channel itself, for any fixture: give it the folder where "ubo-update" lies.
class SignedChannel {
 public:
  explicit SignedChannel(std::filesystem::path temp_dir = {}) { use_temp_dir(std::move(temp_dir)); }
  // The channel over TLS, with a certificate of `tls` (which outlives the channel).
  SignedChannel(std::filesystem::path temp_dir, const TlsIdentity& tls)
      : server_(TestHttpServer::Options{&tls}) {
    use_temp_dir(std::move(temp_dir));
  }

  void use_temp_dir(std::filesystem::path temp_dir) {
    tmp_ = std::move(temp_dir);
    seams_c_.download.net.plain_http = true;  // the channel's server may be a plain one
    // Only silence is a stall here: these tests drip bodies slowly to land a pause inside.
    seams_c_.download.net.stall = {std::chrono::milliseconds(300), 1};
    seams_c_.download.sleep = [](std::chrono::milliseconds) {};
    seams_c_.origin = server_.url("/");
    seams_c_.pubkey = signer_.public_key_base64();
    seams_c_.build_time = std::optional<std::string>("2026-12-01T00:00:00Z");
    seams_c_.launcher_version = "1.3.34";
    seams_c_.temp_dir = tmp_;
    seams_c_.console = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      console_.emplace_back(line);
    };
  }

  updates::ProgressSink sink() {
    return [this](const updates::SyncChannel&, const updates::SyncProgress& p) {
      std::lock_guard lock(mutex_);
      events_.push_back(p);
    };
  }
  updates::ContentManifest manifest(std::string version = "2026.12.2") {
    updates::ContentManifest m;
    m.schema = 1;
    m.version = std::move(version);
    m.pub_date = "2026-12-02T00:00:00Z";
    m.min_launcher_version = "1.3.0";
    m.notes = "notes";
    m.blob_base = "blobs/";
    return m;
  }
  // Adds a file to the manifest and its blobs to the server (with a Brotli blob when asked),
  // under "/blobs/" and "/br/"; a pack's publish serves them under its folder as well.
  void add_file(updates::ContentManifest& m, const std::string& path, const std::string& content,
                bool br = false) {
    updates::ManifestFile f{path, base::sha256_hex(content), content.size(), std::nullopt};
    blobs_[f.sha256] = content;
    server_.serve_file(blob_path(f.sha256), content);
    if (br) {
      const std::string packed = brotli_packed(content);
      f.br_size = packed.size();
      packed_[f.sha256] = packed;
      server_.serve_file(br_path(f.sha256), packed);
    }
    m.files.push_back(f);
  }
  // Serves the manifest and its signature at the channel's paths: for the content channel
  // with absolute blob bases, for a pack ("/packs/{game}/") with bases relative to its folder.
  void publish(updates::ContentManifest m, const std::string& prefix = "/content/") {
    const bool pack = prefix != "/content/";
    bool any_br = false;
    for (const auto& f : m.files) any_br = any_br || f.br_size.has_value();
    if (pack) {
      for (const auto& [sha, bytes] : blobs_) server_.serve_file(prefix + "blobs/" + sha, bytes);
      for (const auto& [sha, bytes] : packed_) server_.serve_file(prefix + "br/" + sha, bytes);
      if (any_br && !m.br_blob_base) m.br_blob_base = "br/";
    } else {
      if (m.blob_base == "blobs/") m.blob_base = server_.url("/blobs/");
      if (any_br && !m.br_blob_base) m.br_blob_base = server_.url("/br/");
    }
    const std::string text = json::encode_compact(m);
    server_.serve_file(prefix + "manifest.json", text);
    server_.serve_file(prefix + "manifest.json.sig", signer_.signature_base64(text, false) + "\n");
  }
  static std::string blob_path(const std::string& sha) { return "/blobs/" + sha; }
  static std::string br_path(const std::string& sha) { return "/br/" + sha; }

  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  std::filesystem::path staging() { return tmp_ / "ubo-update" / "content"; }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const std::filesystem::path& p, std::string_view b) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << b;
  }

  TestHttpServer server_;
  std::map<std::string, std::string> blobs_, packed_;  // by digest
  MinisignSigner signer_;
  updates::ContentSeams seams_c_;
  std::filesystem::path tmp_;
  std::mutex mutex_;
  std::vector<std::string> console_;
  std::vector<updates::SyncProgress> events_;
};

class ChannelTest : public NetTest, public SignedChannel {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A table's cases are named "Case/{name}": one folder each, not one inside another.
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = std::filesystem::temp_directory_path() /
           ("ubo-channel-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    res_ = dir_ / "res";
    std::filesystem::create_directories(res_);
    std::filesystem::create_directories(dir_ / "tmp");
    use_temp_dir(dir_ / "tmp");
    seams_.stall = seams_c_.download.net.stall;
    seams_c_.download.net = seams_;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    NetTest::TearDown();
  }

  std::filesystem::path dir_, res_;
};

}  // namespace ubo::testing
