// libFuzzer target: the zip reader on any bytes, as a restore hands it a user's backup. It may
// refuse the archive or any entry, but must not crash, hang, leak or allocate without bound,
// and never hands out more bytes than an entry declares. A second reader sharing the
// directory reads every entry that both read whole as the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/zip.h"

namespace {

void must(bool holds) {
  if (!holds) std::abort();
}

// What the fuzzer reads of one entry and of one input: the rest is left unread, so that an
// archive that declares gigabytes costs no more than a small one.
constexpr std::size_t entry_cap = 1 << 20;
constexpr std::size_t total_cap = 8 << 20;
constexpr std::size_t entries_cap = 4096;

struct Budget {
  std::size_t left = total_cap;
};

// The bytes of the current entry, read `chunk` bytes at a time: nullopt when the reader
// refused them or a cap was reached before their end.
std::optional<std::string> read_entry(ubo::base::ZipReader& zip, const ubo::base::ZipEntry& entry,
                                      std::size_t chunk, Budget& budget) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (;;) {
    if (out.size() >= entry_cap || budget.left == 0) return std::nullopt;
    const std::size_t want = std::min({chunk, entry_cap - out.size(), budget.left});
    auto n = zip.read(buffer.data(), want);
    if (!n) return std::nullopt;
    must(*n <= want);
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
    budget.left -= *n;
    if (entry.size) must(out.size() <= *entry.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ubo::base;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Numbers taken from the input's first bytes, which are also the archive's: the size of
  // the reads, and the indexes gone to.
  const auto byte = [&](std::size_t at) -> std::size_t { return at < size ? data[at] : 0; };
  const std::size_t chunk = 1 + byte(0) % 61 * 67;

  ZipReader zip;
  must(static_cast<bool>(zip.open_bytes(bytes)));
  if (!zip.read_directory()) return 0;
  Budget budget;

  // Every entry in order, its bytes kept where they came out whole.
  std::vector<std::optional<std::string>> read;
  for (std::size_t i = 0; i < entries_cap; ++i) {
    auto entry = zip.next();
    if (!entry || !*entry) break;
    read.push_back(read_entry(zip, **entry, chunk, budget));
  }

  // A reader that shares the directory goes to a few entries by their index, also past the
  // last one, and reads them as the first reader did.
  ZipReader second;
  if (!second.share(zip)) return 0;
  for (std::size_t k = 1; k <= 3; ++k) {
    const std::size_t index = byte(k) % (read.size() + 2);
    auto entry = second.entry_at(index);
    if (!entry) continue;
    if (!*entry) {
      must(index >= read.size());
      continue;
    }
    auto again = read_entry(second, **entry, chunk * k, budget);
    if (again && index < read.size() && read[index]) must(*again == *read[index]);
  }
  // The first reader, gone back to an entry, reads it whole or refuses it.
  if (!read.empty()) {
    if (auto entry = zip.entry_at(byte(4) % read.size()); entry && *entry)
      (void)zip.read_all(entry_cap);
  }
  return 0;
}
