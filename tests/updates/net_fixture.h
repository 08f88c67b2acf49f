// The fixture of the network tests: no proxy from the machine's environment, the proxy
// setting back to its start, and the "net" lines recorded instead of logged.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/scoped_env.h"
#include "updates/net_client.h"
#include "updates/proxy.h"

namespace ubo::testing {

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      env_.unset(name);
    updates::set_proxy_settings("", "");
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
