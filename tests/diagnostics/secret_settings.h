// Settings that each hold one secret, with the forms in which that secret can stand in a text
// (as stored, percent-decoded, percent-encoded), for the tests of everything that leaves the
// launcher: the saved report, the self-test's errors and the log lines.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "stores/api_settings.h"

namespace ubo::testing {

struct SecretSetting {
  std::string name;
  std::function<void(stores::ApiConfig&)> set;
  std::string stored;              // the setting's value as stored
  std::string shown;               // `stored` as a cleaned text shows it
  std::vector<std::string> forms;  // the secret as written, decoded and encoded
};

inline std::vector<SecretSetting> secret_settings() {
  return {
      {"query key in the base URL",
       [](stores::ApiConfig& c) { c.api_base_url = "https://api.example.com/v1?key=qk-7731&v=2"; },
       "https://api.example.com/v1?key=qk-7731&v=2",
       "https://api.example.com/v1?key=***&v=***",
       {"qk-7731"}},
      {"user and password in a preset's base URL",
       [](stores::ApiConfig& c) {
         c.providers.push_back({"p", "P", "https://bob:pr0v-pw@llm.example/v1", "", "", {}});
       },
       "https://bob:pr0v-pw@llm.example/v1",
       "https://***@llm.example/v1",
       {"bob:pr0v-pw", "pr0v-pw"}},
      {"token in the relay target",
       [](stores::ApiConfig& c) { c.relay_target_url = "wss://relay.example/hub?token=rt%2Bx9"; },
       "wss://relay.example/hub?token=rt%2Bx9",
       "wss://relay.example/hub?token=***",
       {"rt%2Bx9", "rt+x9", "rt%2bx9"}},
      {"percent-encoded proxy password",
       [](stores::ApiConfig& c) { c.proxy_url = "http://alice:p%40ss%2Fw@proxy.lan:3128"; },
       "http://alice:p%40ss%2Fw@proxy.lan:3128",
       "http://***@proxy.lan:3128",
       {"p%40ss%2Fw", "p@ss/w", "p%40ss%2fw"}},
      {"one-byte key", [](stores::ApiConfig& c) { c.chat_api_key = "k"; }, "k", "***", {"k"}},
      {"three-byte speech key",
       [](stores::ApiConfig& c) { c.stt_api_key = "s7x"; },
       "s7x",
       "***",
       {"s7x"}},
      {"unencoded slash and hash in the proxy password",
       [](stores::ApiConfig& c) { c.proxy_url = "http://carol:pa/ss#w@proxy.lan:8080"; },
       "http://carol:pa/ss#w@proxy.lan:8080",
       "http://***@proxy.lan:8080",
       {"carol:pa/ss#w", "pa/ss#w", "pa%2Fss%23w"}},
  };
}

}  // namespace ubo::testing
