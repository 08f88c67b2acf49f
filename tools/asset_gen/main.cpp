// ubo_asset_gen DIST OUT_CPP OUT_BLOB: builds the embedded asset store from the front-end
// folder DIST (run by the build whenever a file of that folder changes).
#include <cstdio>

#include "asset_gen.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIST OUT_CPP OUT_BLOB\n", argv[0]);
    return 2;
  }
  auto tables = ubo::tools::build_asset_tables(argv[1]);
  if (!tables) {
    std::fprintf(stderr, "ubo_asset_gen: %s\n", tables.error().c_str());
    return 1;
  }
  if (auto st = ubo::tools::write_asset_sources(*tables, argv[2], argv[3]); !st) {
    std::fprintf(stderr, "ubo_asset_gen: %s\n", st.error().c_str());
    return 1;
  }
  std::size_t data = 0, stored = 0;
  for (const auto& e : tables->entries) {
    data += e.data.size();
    if (e.encoding == ubo::manifest::AssetEncoding::stored) ++stored;
  }
  std::printf(
      "ubo_asset_gen: %zu files (%zu kept as they are), %zu script hashes, %zu bytes of data "
      "from %llu bytes\n",
      tables->entries.size(), stored, tables->script_sources.size(), data,
      static_cast<unsigned long long>(tables->expanded_bytes));
  return 0;
}
