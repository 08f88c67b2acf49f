// The test seam of the whole update flow: the update server's origin, a further CA that the
// HTTP client trusts, the public key that signatures are checked against and a hook at each
// step of an apply. A test build hands it to the program, which registers it as application
// state; the shipped program registers none, and every reader then falls back to what the
// build fixes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "updates/net_client.h"

namespace ubo::platform {
class AppContext;
}

namespace ubo::updates {

struct UpdateSeams {
  // "https://127.0.0.1:PORT/"; empty: update_origin().
  std::string origin;
  // A CA certificate (PEM file) trusted beside the system's; empty: none.
  std::filesystem::path extra_ca_file;
  // Base64 of the minisign public-key file; empty: the built-in key.
  std::string pubkey;
  // Called with 1, 2, ... before each file step of an apply (ApplyTiming::at_step), so that a
  // test build can end the process there; empty: none.
  std::function<void(int step)> apply_step;
};

// The application's registered seams, or null (the shipped program).
const UpdateSeams* registered_update_seams(const platform::AppContext& app);

// The seams' origin, else update_origin(); always ends in "/".
std::string update_origin_of(const UpdateSeams* seams);
// The seams' public key, else built_in_update_pubkey().
std::string update_pubkey_of_for_testing(const UpdateSeams* seams);
// Client seams that trust the seams' CA (nothing more).
NetSeams update_net_seams(const UpdateSeams* seams);

}  // namespace ubo::updates
