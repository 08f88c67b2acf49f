// A zip writer of the tests' own, for archives the launcher never writes: other methods,
// hostile names, links and devices, bad checksums and sizes that lie. Header-only; needs
// zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ubo::testing {

struct RawZipItem {
  std::string name;
  std::string data;
  int method = 0;  // 0 stored, 8 deflate; others through the writer's `compress`
  bool bad_crc = false;
  // The Unix mode of the entry, its type included: 0120777 a link (data: its target),
  // 0020644 a character device, 0010644 a FIFO.
  unsigned mode = 0100644;
  // The uncompressed size the archive states, when it is not the data's; above 4 GiB it
  // is stated in a ZIP64 field.
  std::optional<std::uint64_t> declared_size;
  // Marked as encrypted with the traditional cipher (the data is left as it is).
  bool encrypted = false;
};

// Compresses `data` with `method`.
using RawZipCompress = std::function<std::string(int method, const std::string& data)>;

inline std::string raw_zip_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string raw_zip_store_or_deflate(int method, const std::string& data) {
  return method == 8 ? raw_zip_deflate(data) : data;
}

inline void raw_zip_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The bytes of an archive holding `items` in their order, made on Unix, all with the time
// 2025-03-01 14:00:00. The central directory lists them in the same order, or in
// `central_order` (indices into `items`) when that is given.
inline std::string raw_zip(const std::vector<RawZipItem>& items,
                           const RawZipCompress& compress = raw_zip_store_or_deflate,
                           const std::vector<std::size_t>& central_order = {}) {
  const auto le = raw_zip_le;
  std::string out;
  std::vector<std::string> records;
  for (const RawZipItem& item : items) {
    const std::string packed = compress(item.method, item.data);
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size())));
    if (item.bad_crc) crc ^= 0x5a5a5a5a;
    const std::uint64_t size = item.declared_size.value_or(item.data.size());
    const bool zip64 = size > 0xFFFFFFFFull;
    std::string extra;
    if (zip64) {
      le(extra, 0x0001, 2);
      le(extra, 16, 2);
      le(extra, size, 8);
      le(extra, packed.size(), 8);
    }
    const int version = zip64 ? 45 : item.method > 12 ? 63 : 20;
    const int flags = 0x800 | (item.method == 14 ? 0x2 : 0) | (item.encrypted ? 0x1 : 0);
    const std::size_t offset = out.size();
    std::string common;
    le(common, version, 2);
    le(common, flags, 2);
    le(common, item.method, 2);
    le(common, 0x7000, 2);  // 14:00:00
    le(common, 0x5a61, 2);  // 2025-03-01
    le(common, crc, 4);
    le(common, zip64 ? 0xFFFFFFFFu : packed.size(), 4);
    le(common, zip64 ? 0xFFFFFFFFu : size, 4);
    le(common, item.name.size(), 2);
    le(common, extra.size(), 2);
    le(out, 0x04034b50, 4);
    out += common + item.name + extra + packed;
    std::string& central = records.emplace_back();
    le(central, 0x02014b50, 4);
    le(central, 0x0300 | version, 2);  // made by: Unix
    central += common;
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    le(central, static_cast<std::uint64_t>(item.mode) << 16, 4);
    le(central, offset, 4);
    central += item.name + extra;
  }
  std::string central;
  if (central_order.empty())
    for (const std::string& record : records) central += record;
  else
    for (std::size_t i : central_order) central += records[i];
  const std::size_t central_at = out.size();
  out += central;
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  const std::size_t listed = central_order.empty() ? items.size() : central_order.size();
  le(out, listed, 2);
  le(out, listed, 2);
  le(out, central.size(), 4);
  le(out, central_at, 4);
  le(out, 0, 2);
  return out;
}

inline void write_raw_zip(const std::filesystem::path& path, const std::vector<RawZipItem>& items,
                          const RawZipCompress& compress = raw_zip_store_or_deflate) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << raw_zip(items, compress);
}

}  // namespace ubo::testing
