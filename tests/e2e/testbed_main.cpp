// The launcher with a table of test commands and test seams compiled in, for the
// end-to-end tests. It is never shipped.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/run.h"
#include "base/json_record.h"
#include "platform/framework/app.h"
#include "platform/process/spawn.h"
#include "services/ports.h"
#include "services/service_state.h"
#include "stores/backup.h"

namespace testbed {

struct Pair {
  std::string name;
  std::uint32_t count = 0;
};

const ubo::json::Record<Pair>& json_record(const Pair*) {
  static const auto r = ubo::json::Record<Pair>("Pair")
                            .required("name", &Pair::name)
                            .defaulted("count", &Pair::count);
  return r;
}

struct Unregistered {};

void rows(ubo::commands::CommandTable& t) {
  using namespace ubo::commands;
  t.sync(
      "test_echo_text", [](std::string text) { return text; }, arg<std::string>("text"));
  t.sync(
      "test_add_numbers",
      [](std::uint32_t a, std::optional<std::uint32_t> b) -> std::uint64_t {
        return std::uint64_t{a} + b.value_or(0);
      },
      arg<std::uint32_t>("a"), opt<std::uint32_t>("b"));
  t.sync(
      "test_record_echo", [](Pair p) { return p; }, arg<Pair>("pair"));
  t.sync(
      "test_fails_with", [](std::string text) -> ubo::Status { return ubo::Error{text}; },
      arg<std::string>("text"));
  t.task(
      "test_task_echo", [](std::string text) { return text; }, arg<std::string>("text"));
  // Calls that take a while: on the worker pool, and on a blocking worker that the task
  // waits for.
  t.task(
      "test_task_sleep",
      [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
      arg<std::uint32_t>("ms"));
  t.task(
      "test_blocking_sleep",
      [](ubo::platform::App& app, std::uint32_t ms) {
        auto done = std::make_shared<std::promise<void>>();
        auto slept = done->get_future();
        app.spawn_blocking([done, ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          done->set_value();
        });
        slept.get();
      },
      app(), arg<std::uint32_t>("ms"));
  t.sync("test_throws", []() -> std::uint32_t { throw std::runtime_error("boom"); });
  t.sync(
      "test_unregistered_state", [](Unregistered&) {}, state<Unregistered>("state"));
  t.sync(
      "test_log_size",
      [](ubo::services::LogBuffer& b) -> std::uint64_t {
        std::lock_guard lock(b.mutex);
        return b.entries.size();
      },
      state<ubo::services::LogBuffer>("buffer"));
  t.sync(
      "test_emit_event",
      [](ubo::platform::App& app, std::string name) {
        (void)app.emit(name, ubo::json::Value(name));
      },
      app(), arg<std::string>("name"));
  // Starts a long sleep in the launcher's job and answers its process id.
  t.sync("test_spawn_in_job", []() -> ubo::Result<std::int64_t> {
    ubo::platform::SpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"1000"};
    spec.in_job = true;
    spec.pipe_output = false;
    auto child = ubo::platform::spawn_process(spec);
    if (!child) return std::move(child).take_error();
    // Dropping the handle leaves the child running.
    return static_cast<std::int64_t>(child->pid());
  });
  // backup_restore, with the process ended at once before step `step` of the restore (exit code
  // 86, nothing flushed or cleaned up, as a kill would end it).
  t.task(
      "test_restore_exit_at",
      [](ubo::platform::App& app, std::string src, std::uint32_t step) {
        ubo::stores::BackupSeams seams;
        seams.at_step = [step](int at) {
          if (at == static_cast<int>(step)) ::_exit(86);
        };
        return ubo::stores::restore_backup_archive(app, src, seams);
      },
      app(), arg<std::string>("src"), arg<std::uint32_t>("step"));
  // Puts a process that the launcher did not start into its job.
  t.sync(
      "test_adopt_pid", [](std::uint32_t pid) { ubo::services::add_to_launcher_job(pid); },
      arg<std::uint32_t>("pid"));
}

}  // namespace testbed

int main(int argc, char** argv) {
  ubo::app::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fail-configuration") == 0)
      options.fail_configuration = true;
    else if (std::strncmp(argv[i], "--exit-grace-ms=", 16) == 0)
      options.exit_grace = std::chrono::milliseconds(std::strtoul(argv[i] + 16, nullptr, 10));
    else
      options.args.emplace_back(argv[i]);
  }
  options.extra_rows.push_back(&testbed::rows);
  // --archive-workers=N: the threads that compress a backup archive.
  std::erase_if(options.args, [&options](const std::string& arg) {
    if (!arg.starts_with("--archive-workers=")) return false;
    options.archive_workers = static_cast<unsigned>(std::strtoul(arg.c_str() + 18, nullptr, 10));
    return true;
  });
  // --update-origin=https://127.0.0.1:PORT/, --update-ca-file=PEM, --update-pubkey=BASE64:
  // the whole update flow against the tests' loopback server and their own key.
  std::erase_if(options.args, [&options](const std::string& arg) {
    static constexpr std::string_view flags[] = {
        "--update-origin=", "--update-ca-file=", "--update-pubkey="};
    for (std::size_t i = 0; i < std::size(flags); ++i) {
      if (!arg.starts_with(flags[i])) continue;
      auto& seams = options.update_seams ? *options.update_seams : options.update_seams.emplace();
      std::string value = arg.substr(flags[i].size());
      if (i == 0) seams.origin = std::move(value);
      if (i == 1) seams.extra_ca_file = std::move(value);
      if (i == 2) seams.pubkey = std::move(value);
      return true;
    }
    return false;
  });
  // --apply-exit-at=N: the process ends at once (exit code 86, nothing flushed or cleaned up,
  // as a kill would end it) before step N of an apply.
  std::erase_if(options.args, [&options](const std::string& arg) {
    static constexpr std::string_view flag = "--apply-exit-at=";
    if (!arg.starts_with(flag)) return false;
    const int at = static_cast<int>(std::strtol(arg.c_str() + flag.size(), nullptr, 10));
    auto& seams = options.update_seams ? *options.update_seams : options.update_seams.emplace();
    seams.apply_step = [at](int step) {
      if (step == at) ::_exit(86);
    };
    return true;
  });
  // --lock-open-error=ERRNO: the open of the data folder's lock file fails with ERRNO, as
  // it does for a lock file that this user may not open.
  std::erase_if(options.args, [&options](const std::string& arg) {
    static constexpr std::string_view flag = "--lock-open-error=";
    if (!arg.starts_with(flag)) return false;
    const int error = static_cast<int>(std::strtol(arg.c_str() + flag.size(), nullptr, 10));
    options.lock_faults.inject = [error](ubo::base::FileStep step) {
      return step == ubo::base::FileStep::create ? error : 0;
    };
    return true;
  });
  return ubo::app::run(std::move(options));
}
