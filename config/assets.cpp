/*
 * Finds an embedded file with a single probe of a perfect hash and unpacks its Brotli body.
 * AssetTable::get hashes the path, picks a displacement pair, computes one slot and passes that
 * entry's body to brotli_decompress. Each call creates its own decoder and output buffer and
 * changes nothing in the table, so calls are independent.
 */
#include "config/assets.h"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

namespace orvane::config {

namespace {
constexpr std::size_t kStep = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  const auto* data = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t fed = 0;  // bytes of `compressed` handed to the decoder so far
  const std::uint8_t* next_in = data;
  std::size_t avail_in = 0;
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[kStep];

  for (;;) {
    // Refills only once the decoder has used up the previous slice, as unread bytes still sit at
    // next_in. A 10000-byte body goes in as 4096, 4096 and 1808 bytes.
    if (avail_in == 0 && fed < compressed.size()) {
      next_in = data + fed;
      avail_in = std::min(kStep, compressed.size() - fed);
      fed += avail_in;
    }
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = kStep;
    const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Done before looking at the result, because the call that reports success may also have
    // produced the last bytes.
    out.insert(out.end(), chunk, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the body is not what the build wrote.
        if (avail_in != 0 || fed != compressed.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // Also ends the loop for an empty body, which would otherwise ask for input forever.
        if (avail_in == 0 && fed == compressed.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<Asset> AssetTable::get(std::string_view path) const {
  // Both sizes are divisors below, so an empty table must leave here.
  if (entry_list.empty() || displacements.empty()) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(entry_list.size());
  const AssetHash h = asset_hash(hash_key, path);
  const AssetDisplacement d = displacements[h.g % displacements.size()];
  const AssetEntry& entry = entry_list[asset_slot(h, d, n)];
  // An unknown path also lands on a valid slot, one holding some other file; only this comparison
  // tells them apart.
  if (entry.path != path) return std::nullopt;
  auto bytes = brotli_decompress(entry.body);
  if (!bytes) return std::nullopt;
  return Asset{std::move(*bytes), entry.content_type};
}

std::vector<std::string_view> AssetTable::script_hashes(std::string_view /*page_path*/) const {
  // No page carries hashes of its own: every page gets the script modules' hashes only.
  return {script_hash_list.begin(), script_hash_list.end()};
}

}  // namespace orvane::config
