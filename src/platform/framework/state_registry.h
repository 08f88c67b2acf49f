// Registered state: at most one object per type, owned for the whole run and handed to
// every command or callback that asks for its type.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "base/result.h"

namespace ubo::platform {

// The readable full name of a type, e.g. "ubo::services::CoreProcess".
std::string type_name_of(const std::type_info& type);

class StateRegistry {
 public:
  // Registers obj; a type that is already registered keeps its first object and the call
  // fails with "state for type '{}' is already being managed".
  template <class T>
  Status manage(std::unique_ptr<T> obj) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] =
        objects_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(obj)));
    if (!inserted)
      return fail("state for type '{}' is already being managed", type_name_of(typeid(T)));
    return {};
  }

  // The object of type T, or nullptr when none was registered.
  template <class T>
  T* try_get() const {
    return static_cast<T*>(try_get(std::type_index(typeid(T))));
  }
  void* try_get(std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(type);
    return it == objects_.end() ? nullptr : it->second.get();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace ubo::platform
