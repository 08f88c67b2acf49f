#include "commands/backup_rows.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ubo::commands {

namespace {

using Work = std::function<Result<std::string>()>;

// Runs `work` on a blocking worker and waits for its answer. Work that throws is reported
// to the panic path there and answered with `panicked` ("... task panicked: {}"), the
// placeholder holding the exception's text; so is work that was dropped without running.
Result<std::string> on_blocking_worker(platform::App& app, std::string_view panicked, Work work) {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  app.spawn_blocking([&app, answer, work = std::move(work)] {
    try {
      answer->set_value(work());
    } catch (const std::exception& e) {
      app.panic(e.what());
      answer->set_exception(std::current_exception());
    } catch (...) {
      app.panic("unknown panic");
      answer->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (const std::exception& e) {
    return Error{fmt::format(fmt::runtime(panicked), e.what())};
  } catch (...) {
    return Error{fmt::format(fmt::runtime(panicked), "unknown error")};
  }
}

}  // namespace

void add_backup_rows(CommandTable& table) { add_backup_rows(table, stores::BackupSeams{}); }

void add_backup_rows(CommandTable& table, stores::BackupSeams seams) {
  auto shared = std::make_shared<const stores::BackupSeams>(std::move(seams));
  table.task(
      "backup_create",
      [shared](platform::App& app, std::string dest) {
        return on_blocking_worker(app, "backup task panicked: {}", [&app, shared, dest] {
          return stores::write_backup_archive(app, dest, *shared);
        });
      },
      app(), arg<std::string>("dest"));
  table.task(
      "backup_auto",
      [shared](platform::App& app) {
        return on_blocking_worker(app, "auto-backup task panicked: {}",
                                  [&app, shared] { return stores::run_auto_backup(app, *shared); });
      },
      app());
  table.task(
      "backup_restore",
      [shared](platform::App& app, std::string src) {
        return on_blocking_worker(app, "restore task panicked: {}", [&app, shared, src] {
          return stores::restore_backup_archive(app, src, *shared);
        });
      },
      app(), arg<std::string>("src"));
}

}  // namespace ubo::commands
