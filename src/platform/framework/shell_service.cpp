/*
 * Turns the name of a shipped program into a checked path and starts it as a watched child.
 * sidecar_command fills in only the program, so a caller can add arguments and environment before
 * spawn_sidecar, which returns the event stream with a handle that holds the child.
 */
#include "platform/framework/shell_service.h"

#include <cerrno>
#include <system_error>

#include "base/fs.h"
#include "platform/framework/app.h"
#include "platform/process/spawn.h"

namespace ubo::platform {

// ---- looking up a shipped executable ---------------------------------------------------------

Result<SidecarCommand> sidecar_command(const App& app, std::string_view name) {
  auto dir = app.path().resource_dir();
  if (!dir) return fail("cannot find the shipped program {}: {}", name, dir.error());
  std::filesystem::path program =
      *dir / (std::string(name) + std::string(shipped_executable_suffix));
  std::error_code ec;
  // Follows links, so a link to a regular file passes the check below.
  auto status = std::filesystem::status(program, ec);
  if (ec)
    return fail("cannot find the shipped program {}: {}", program.string(),
                base::os_error_text(ec.value()));
  // The look-up itself succeeded here and left no error code, so EISDIR supplies the text.
  if (!std::filesystem::is_regular_file(status))
    return fail("cannot find the shipped program {}: {}", program.string(),
                base::os_error_text(EISDIR));
  SidecarCommand command;
  command.program = std::move(program);
  return command;
}

// ---- spawned children ------------------------------------------------------------------------

namespace {

class SpawnedShellChild final : public ShellChild {
 public:
  SpawnedShellChild(std::shared_ptr<Child> child, std::uint32_t pid)
      : child_(std::move(child)), pid_(pid) {}

  std::uint32_t pid() const override { return pid_; }

  Status kill() override {
    // A reaped child's pid may be given to another process, so nothing is signalled then. A failed
    // try_wait does not count as ended and goes on to the kill.
    auto ended = child_->try_wait();
    if (ended && *ended) return fail("cannot end process {}: it has ended already", pid_);
    return child_->kill();
  }

 private:
  std::shared_ptr<Child> child_;
  std::uint32_t pid_;
};

}  // namespace

Result<SpawnedChild> spawn_sidecar(const SidecarCommand& command) {
  SpawnSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.env_set = command.env;
  spec.in_job = true;
  UBO_ASSIGN_OR_RETURN(auto spawned, spawn_watched(std::move(spec)));
  // Read before spawned.child is moved into the handle, which leaves it null.
  auto pid = static_cast<std::uint32_t>(spawned.child->pid());
  return SpawnedChild{std::move(spawned.events),
                      std::make_unique<SpawnedShellChild>(std::move(spawned.child), pid)};
}

}  // namespace ubo::platform
