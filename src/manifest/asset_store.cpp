#include "manifest/asset_store.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace ubo::manifest {

namespace {

constexpr std::size_t chunk = 4096;

struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::string> brotli_decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  std::uint8_t buffer[chunk];
  std::size_t offset = 0;
  // The input is fed in pieces of at most `chunk` bytes, the output taken in pieces of the
  // same size, so the decoder never needs to know the expanded size up front.
  for (;;) {
    std::size_t piece = std::min(chunk, stream.size() - offset);
    std::size_t avail_in = piece;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data() + offset);
    BrotliDecoderResult r;
    do {
      std::size_t avail_out = chunk;
      std::uint8_t* next_out = buffer;
      r = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out,
                                        nullptr);
      out.append(reinterpret_cast<const char*>(buffer), chunk - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += piece - avail_in;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a stream that ends here is cut short.
    if (offset >= stream.size()) return std::nullopt;
  }
}

std::optional<base::Bytes> brotli_decode(std::string_view stream, std::size_t size) {
  base::Bytes out = base::Bytes::for_overwrite(size);
  std::size_t decoded = size;
  // The one-shot decoder fails a stream that would write past `size` or ends early.
  if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()),
                              &decoded, reinterpret_cast<std::uint8_t*>(out.writable())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size)
    return std::nullopt;
  return out;
}

std::optional<base::Bytes> AssetStore::get(std::string_view path) const {
  const AssetEntry* e = entries_.find(path);
  if (!e) return std::nullopt;
  switch (e->encoding) {
    case AssetEncoding::stored:
      if (e->data.size() != e->size) return std::nullopt;
      return base::Bytes::borrowed(e->data);
    case AssetEncoding::brotli:
      return brotli_decode(e->data, e->size);
  }
  return std::nullopt;
}

std::vector<ScriptHash> AssetStore::hashes_for_page(std::string_view path) const {
  std::vector<ScriptHash> out(script_hashes_.begin(), script_hashes_.end());
  if (const PageScriptHashes* page = page_hashes_.find(path))
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

}  // namespace ubo::manifest
