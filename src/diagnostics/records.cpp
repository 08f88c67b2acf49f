/*
 * Binds the members of the diagnostics records to their JSON keys, one json_record overload per
 * type. The pointer parameter is unnamed and never read: its type alone picks the overload, so a
 * null pointer will do. Each table is a function-local static, built once on the first call, even
 * with several threads, and shared by reference afterwards. Key and member are given separately,
 * so renaming a member leaves the JSON key as it was.
 */
#include "diagnostics/records.h"

namespace ubo::diagnostics {

const json::Record<LogTail>& json_record(const LogTail*) {
  static const auto r = json::Record<LogTail>("LogTail")
                            .required("path", &LogTail::path)
                            .required("tail", &LogTail::tail)
                            .required("bytes", &LogTail::bytes)
                            .required("truncated", &LogTail::truncated)
                            .required("modified", &LogTail::modified)
                            .required("stale", &LogTail::stale);
  return r;
}

const json::Record<LogNote>& json_record(const LogNote*) {
  static const auto r = json::Record<LogNote>("LogNote")
                            .required("kind", &LogNote::kind)
                            .required("detail", &LogNote::detail);
  return r;
}

// The elements of files and notes are LogTail and LogNote, whose keys are set in their own
// overloads above.
const json::Record<GameLogReport>& json_record(const GameLogReport*) {
  static const auto r = json::Record<GameLogReport>("GameLogReport")
                            .required("game", &GameLogReport::game)
                            .required("label", &GameLogReport::label)
                            .required("detected", &GameLogReport::detected)
                            .required("files", &GameLogReport::files)
                            .required("notes", &GameLogReport::notes);
  return r;
}

// run_net_selftest fills either status or error: a 404 answer gives ok true, status 404 and a null
// error, while a failed request gives ok false, a null status and the text.
const json::Record<HostCheck>& json_record(const HostCheck*) {
  static const auto r = json::Record<HostCheck>("HostCheck")
                            .required("name", &HostCheck::name)
                            .required("host", &HostCheck::host)
                            .required("ok", &HostCheck::ok)
                            .required("status", &HostCheck::status)
                            .required("ms", &HostCheck::ms)
                            .required("error", &HostCheck::error);
  return r;
}

// process and pid are optional apart from occupied, so a row can show a taken port without naming
// its holder.
const json::Record<PortCheck>& json_record(const PortCheck*) {
  static const auto r = json::Record<PortCheck>("PortCheck")
                            .required("port", &PortCheck::port)
                            .required("occupied", &PortCheck::occupied)
                            .required("process", &PortCheck::process)
                            .required("pid", &PortCheck::pid)
                            .required("ours", &PortCheck::ours);
  return r;
}

const json::Record<InstallFile>& json_record(const InstallFile*) {
  static const auto r = json::Record<InstallFile>("InstallFile")
                            .required("name", &InstallFile::name)
                            .required("bytes", &InstallFile::bytes)
                            .required("modified", &InstallFile::modified);
  return r;
}

}  // namespace ubo::diagnostics
