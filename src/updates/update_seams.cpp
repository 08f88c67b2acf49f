/*
 * Reads the update settings that a test build may register as application state, falling back to
 * the build's own values. The readers accept the null pointer that the lookup gives when nothing
 * is registered.
 */
#include "updates/update_seams.h"

#include "platform/framework/app_context.h"
#include "updates/built_in.h"

namespace ubo::updates {

const UpdateSeams* registered_update_seams(const platform::AppContext& app) {
  return app.try_state<UpdateSeams>();
}

std::string update_origin_of(const UpdateSeams* seams) {
  if (!seams || seams->origin.empty()) return update_origin();
  // The closing slash lets a file name be appended directly.
  return seams->origin.ends_with('/') ? seams->origin : seams->origin + "/";
}

std::string update_pubkey_of_for_testing(const UpdateSeams* seams) {
  if (!seams || seams->pubkey.empty()) return std::string(built_in_update_pubkey());
  return seams->pubkey;
}

NetSeams update_net_seams(const UpdateSeams* seams) {
  NetSeams net;
  if (seams) net.extra_ca_file = seams->extra_ca_file;
  return net;
}

}  // namespace ubo::updates
