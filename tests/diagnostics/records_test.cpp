#include "diagnostics/records.h"

#include <gtest/gtest.h>

namespace ubo::diagnostics {
namespace {

TEST(DiagnosticRecordsTest, AbsentValuesAreNullAndEmptyListsStay) {
  EXPECT_EQ(json::encode_compact(GameLogReport{"sims3", "模拟人生 3", false, {}, {}}),
            R"({"game":"sims3","label":"模拟人生 3","detected":false,"files":[],"notes":[]})");
  EXPECT_EQ(
      json::encode_compact(
          HostCheck{"api", "api.example", false, std::nullopt, 4001, "[connect] refused"}),
      R"({"name":"api","host":"api.example","ok":false,"status":null,"ms":4001,"error":"[connect] refused"})");
  EXPECT_EQ(json::encode_compact(HostCheck{"update", "u.example", true, 404, 12, std::nullopt}),
            R"({"name":"update","host":"u.example","ok":true,"status":404,"ms":12,"error":null})");
  EXPECT_EQ(json::encode_compact(PortCheck{3000, false, std::nullopt, std::nullopt, false}),
            R"({"port":3000,"occupied":false,"process":null,"pid":null,"ours":false})");
  EXPECT_EQ(json::encode_compact(PortCheck{9877, true, "ubo-core", 4242u, true}),
            R"({"port":9877,"occupied":true,"process":"ubo-core","pid":4242,"ours":true})");
  EXPECT_EQ(json::encode_compact(InstallFile{"ubo-core", 18446744073709551615ull, std::nullopt}),
            R"({"name":"ubo-core","bytes":18446744073709551615,"modified":null})");
}

TEST(DiagnosticRecordsTest, TextsAreEscapedAndNestedInOrder) {
  GameLogReport report{"dontstarve", "饥荒联机版", true, {}, {}};
  report.files.push_back(LogTail{"C:\\Users\\a\\client_log.txt", "line1\r\n\x01\tend\"", 70'000,
                                 true, "2026-12-16 09:05", false});
  report.notes.push_back(LogNote{"oom", "java.lang.OutOfMemoryError: Java heap space"});
  EXPECT_EQ(
      json::encode_compact(report),
      R"({"game":"dontstarve","label":"饥荒联机版","detected":true,"files":[)"
      R"({"path":"C:\\Users\\a\\client_log.txt","tail":"line1\r\n\u0001\tend\"","bytes":70000,)"
      R"("truncated":true,"modified":"2026-12-16 09:05","stale":false}],)"
      R"("notes":[{"kind":"oom","detail":"java.lang.OutOfMemoryError: Java heap space"}]})");
}

}  // namespace
}  // namespace ubo::diagnostics
