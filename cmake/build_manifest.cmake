# Writes the build manifest that the program carries: a .cpp holding one JSON text with the
# moment of the build ("builtAtUtc", RFC 3339 in UTC). Run by the build, not by the
# configure step, so that the stamp is the time the program was built. string(TIMESTAMP)
# takes SOURCE_DATE_EPOCH from the environment when it is set, which makes the stamp
# reproducible. The file is replaced only when its text changes.
#
#   cmake -DOUT=path/build_manifest.cpp -P build_manifest.cmake
string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
set(text "// Written by cmake/build_manifest.cmake when the program is built.
#include \"updates/build_manifest.h\"

namespace ubo::updates {

std::string_view build_manifest_json() {
  return R\"json({\"builtAtUtc\":\"${built_at}\"})json\";
}

}  // namespace ubo::updates
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
