// The launcher log: `launcher.log` in the `logs` folder of the app data directory, one
// time-stamped line per call from any thread, rotated to `launcher.log.old` past 512 KiB;
// the panic hook that records every escaped exception there first; and the tail that the
// pages read through "launcher_log_tail".
//
// The log is process-wide state behind one lock. Until `init_launcher_log` has succeeded,
// every write is dropped; nothing here ever reports an error to its caller.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/source_location.h"

namespace ubo::base {

// Where a component writes its launcher-log lines: write_launcher_log in the program,
// a recorder in tests.
using LogWriter = std::function<void(std::string_view tag, std::string_view message)>;

// Creates `logs` under the app data directory and starts counting from the current size of
// `launcher.log`, replacing any earlier state. When the folder cannot be made it prints
// "[launcher-log] init failed: {}" on standard error and the log stays off.
void init_launcher_log(const std::filesystem::path& app_data_dir);

// Appends "{stamp} [{tag}] {message}\n". Never fails, never throws; does nothing while the
// log is off.
void write_launcher_log(std::string_view tag, std::string_view message) noexcept;

// The last 65,536 bytes of `launcher.log` as lossy UTF-8, from after their first line feed
// when the file is longer; nothing when the log is off or the file cannot be read.
std::optional<std::string> launcher_log_tail();

// "YYYY hh:mm:ss.mmm" in UTC, where YYYY = 1970 + days since the epoch × 400 / 146,097 (no
// calendar; 1 January of most leap-following years reads as the year before). Times before
// 1970 read as the epoch.
std::string launcher_log_stamp(std::chrono::system_clock::time_point now);

// The framework's panic path: the message of the escaped exception and the place the
// framework recorded for it. Same type as platform::PanicHook.
using PanicHook = std::function<void(std::string_view message, const base::SourceLocation& where)>;

// Prints "[panic] {message} at {file}:{line}" on standard error: the hook that runs when no
// other was installed.
void print_panic_to_stderr(std::string_view message, const base::SourceLocation& where);

// Installs the std::terminate handler that logs an exception ending a thread outside the
// framework's pools, and returns the hook to give to App::set_panic_hook. Both write one
// "PANIC" line, "{message} at {file}:{line}", then hand over unchanged: the hook to
// `previous`, the terminate handler to the terminate handler installed before it. Call
// once per run (a second call keeps the first terminate handler).
PanicHook install_launcher_log_panic_hook(PanicHook previous = print_panic_to_stderr);

// Test seams. The clock gives the time of each stamp (nullptr: the system clock); the reset
// turns the log off and restores the system clock.
using LauncherLogClock = std::chrono::system_clock::time_point (*)();
void set_launcher_log_clock_for_testing(LauncherLogClock clock);
void reset_launcher_log_for_testing();

}  // namespace ubo::base
