// The leave to use the files that the launcher ships in its resource folder (the services'
// executables, the companion mods, the content that the updates change): held while they are
// read or started, so that no apply or settle of the folder changes them meanwhile. Every
// reader takes one, from the door of the updates (updates::enter_resource_folder), which waits
// for the start's recovery and for a running apply, and refuses while the folder is not whole;
// a function that reads the shipped files asks for one, so that no caller can pass the door by.
#pragma once

#include <memory>

namespace ubo::services {

class ResourcePass {
 public:
  // A pass that holds `hold` (the door's claims) for as long as it or a copy of it lives; an
  // empty hold guards nothing, for a folder that cannot be resolved and for tests.
  explicit ResourcePass(std::shared_ptr<const void> hold) : hold_(std::move(hold)) {}

 private:
  std::shared_ptr<const void> hold_;
};

}  // namespace ubo::services
