#include "base/log.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"

namespace ubo::base {

namespace fs = std::filesystem;

namespace {

// A counter past this (at least 512 KiB) rotates the file before the next line.
constexpr std::uint64_t rotate_after = 0x7FFFF;
constexpr std::uint64_t tail_window = 65536;

struct LogState {
  fs::path log_path;
  fs::path rotated_path;
  std::uint64_t counter = 0;
};

std::mutex log_mutex;
std::optional<LogState> log_state;  // guarded by log_mutex
std::atomic<LauncherLogClock> log_clock{nullptr};

std::chrono::system_clock::time_point current_time() {
  LauncherLogClock clock = log_clock.load();
  return clock ? clock() : std::chrono::system_clock::now();
}

// The repository path that the compiler put before "src/" in this file's own name, so that
// locations are written as "src/platform/framework/app.cpp" and not as the build machine's
// absolute path.
std::string_view source_root() {
  static const std::string_view root = [] {
    std::string_view self = base::SourceLocation::current().file_name();
    constexpr std::string_view tail = "src/base/log.cpp";
    if (self.ends_with(tail))
      self.remove_suffix(tail.size());
    else
      self = {};
    return self;
  }();
  return root;
}

std::string_view source_file(const base::SourceLocation& where) {
  std::string_view file = where.file_name();
  std::string_view root = source_root();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

void write_panic_line(std::string_view message, const base::SourceLocation& where) noexcept {
  try {
    write_launcher_log("PANIC",
                       fmt::format("{} at {}:{}", message, source_file(where), where.line()));
  } catch (...) {
  }
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() noexcept {
  std::string message = "unknown panic";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      try {
        message = e.what();
      } catch (...) {
      }
    } catch (...) {
    }
  }
  // An exception that ends a thread carries no record of where it was thrown: the location
  // written is this handler's, the place where it was caught.
  write_panic_line(message, base::SourceLocation::current());
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

std::string launcher_log_stamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::uint64_t total = since > 0 ? static_cast<std::uint64_t>(since) : 0;
  std::uint64_t s = total / 1'000'000'000;
  std::uint64_t nanos = total % 1'000'000'000;
  std::uint64_t year = 1970 + (s / 86'400) * 400 / 146'097;
  return fmt::format("{:04} {:02}:{:02}:{:02}.{:03}", year, s / 3'600 % 24, s / 60 % 60, s % 60,
                     nanos / 1'000'000);
}

void init_launcher_log(const fs::path& app_data_dir) {
  fs::path logs = app_data_dir / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) {
    // The file-system errors carry the errno value, written as the system's text.
    std::string text = base::os_error_text(ec.value());
    std::fprintf(stderr, "[launcher-log] init failed: %s\n", text.c_str());
    std::lock_guard lock(log_mutex);
    log_state.reset();
    return;
  }
  LogState state;
  state.log_path = logs / "launcher.log";
  state.rotated_path = logs / "launcher.log.old";
  std::uintmax_t size = fs::file_size(state.log_path, ec);
  state.counter = ec ? 0 : static_cast<std::uint64_t>(size);
  std::lock_guard lock(log_mutex);
  log_state = std::move(state);
}

void write_launcher_log(std::string_view tag, std::string_view message) noexcept {
  try {
    // Built before the lock, so waiting threads append in lock order, not stamp order.
    std::string line = launcher_log_stamp(current_time());
    line.reserve(line.size() + tag.size() + message.size() + 5);
    line += " [";
    line += tag;
    line += "] ";
    line += message;
    line += '\n';

    std::lock_guard lock(log_mutex);
    if (!log_state) return;
    LogState& st = *log_state;
    if (st.counter > rotate_after) {
      // A failed rename (a program holding the file, a folder in the way) is ignored: the
      // same file goes on growing and the next try comes after another 512 KiB.
      std::error_code ec;
      fs::rename(st.log_path, st.rotated_path, ec);
      st.counter = 0;
    }
    auto file = base::open_for_writing(st.log_path, {.append = true});
    if (!file) return;
    // Every byte is handed to the system; a failure drops the rest.
    (void)file->write_all(line);
    // What was tried counts, written or not.
    st.counter += line.size();
  } catch (...) {
  }
}

std::optional<std::string> launcher_log_tail() {
  std::lock_guard lock(log_mutex);
  if (!log_state) return std::nullopt;
  auto tail = base::read_file_tail(log_state->log_path, tail_window);
  if (!tail) return std::nullopt;
  std::string text = base::utf8_lossy(tail->bytes);
  if (tail->cut) {
    // The window begins with a whole line, unless it holds none at all.
    auto lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
  }
  return text;
}

void print_panic_to_stderr(std::string_view message, const base::SourceLocation& where) {
  std::string_view file = source_file(where);
  std::fprintf(stderr, "[panic] %.*s at %.*s:%u\n", static_cast<int>(message.size()),
               message.data(), static_cast<int>(file.size()), file.data(),
               static_cast<unsigned>(where.line()));
}

PanicHook install_launcher_log_panic_hook(PanicHook previous) {
  {
    std::lock_guard lock(log_mutex);
    std::terminate_handler current = std::get_terminate();
    if (current != &on_terminate) {
      previous_terminate = current;
      std::set_terminate(&on_terminate);
    }
  }
  return [previous = std::move(previous)](std::string_view message,
                                          const base::SourceLocation& where) {
    write_panic_line(message, where);
    if (previous) previous(message, where);
  };
}

void set_launcher_log_clock_for_testing(LauncherLogClock clock) { log_clock.store(clock); }

void reset_launcher_log_for_testing() {
  std::lock_guard lock(log_mutex);
  log_state.reset();
  log_clock.store(nullptr);
}

}  // namespace ubo::base
