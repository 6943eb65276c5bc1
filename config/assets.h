// AssetTable: the read-only table of Brotli-compressed interface files compiled into the
// program, served to the web view; immutable, so any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/asset_hash.h"

namespace orvane::config {

// One embedded file: its path from the interface's build folder ("/index.html",
// "/assets/..."), its content type and its bytes as one Brotli stream.
struct AssetEntry {
  std::string_view path;
  std::string_view content_type;
  std::string_view body;
};

// A file handed to the web view: the decompressed bytes, owned by the caller.
struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string_view content_type;
};

// The table and its perfect hash, as the build-time generator emits them. Copying it copies
// views only; the data it refers to lives for the whole process.
struct AssetTable {
  std::uint64_t hash_key = 0;
  std::span<const AssetDisplacement> displacements;
  std::span<const AssetEntry> entry_list;
  // "'sha256-<base64>'" of every script module, in table order.
  std::span<const std::string_view> script_hash_list;

  // The file at exactly this path (same bytes, same letter case), decompressed afresh on
  // every call; nothing for an unknown path or a body that does not decompress.
  std::optional<Asset> get(std::string_view path) const;

  // Every entry, in table order, with its compressed body.
  std::span<const AssetEntry> entries() const { return entry_list; }

  // The script hashes for a page: those of every script module, then the page's own (there
  // are none).
  std::vector<std::string_view> script_hashes(std::string_view page_path) const;
};

// The interface compiled into this program (generated at build time).
AssetTable embedded_assets();

// Decompresses one Brotli stream in 4 KiB steps; nothing when the stream is damaged,
// truncated or followed by extra bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::string_view compressed);

}  // namespace orvane::config
