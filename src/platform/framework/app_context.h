// What the data areas (stores, games, looks, diagnostics, creative sessions, updates) take of
// the application: its folders, events to every page, the registered state they read, and
// the test seams of file writes and of named operations. The application object is one; a
// test, or another port, can hand them a context of its own without the desktop framework.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "base/result.h"
#include "platform/framework/paths.h"

namespace ubo::base {
struct FileFaults;
}

namespace ubo::json {
class Value;
}

namespace ubo::platform {

class AppContext {
 public:
  virtual ~AppContext() = default;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // --- folders and identity
  virtual const PathResolver& path() const = 0;

  // --- events to every page; the JSON form is a payload already written as compact JSON
  // (a record in its declared key order).
  virtual Status emit(std::string_view event, const json::Value& payload) = 0;
  virtual Status emit_json(std::string_view event, std::string_view payload_json) = 0;

  // --- registered state: the object of type T, or nullptr when none was registered.
  template <class T>
  const T* try_state() const {
    return static_cast<const T*>(state_of(std::type_index(typeid(T))));
  }
  virtual const void* state_of(std::type_index type) const = 0;

  // --- test seams: faults for the stores' file writes (null unless a test set them), and
  // the injected failure of the next operation named `op`, if any.
  virtual const base::FileFaults* file_faults() const = 0;
  virtual std::optional<std::string> take_fault(std::string_view op) = 0;

 protected:
  AppContext() = default;
};

}  // namespace ubo::platform
