// Path hashing of the embedded interface table, shared by the build-time generator and the
// run-time lookup; pure functions, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::config {

// One path's three hash values: `g` picks the displacement pair, `f1` and `f2` place the
// entry with it.
struct AssetHash {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

// One displacement pair of the table's perfect hash.
struct AssetDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

namespace detail {
constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}
}  // namespace detail

// Hashes the path's bytes (nothing added) under the table's key.
constexpr AssetHash asset_hash(std::uint64_t key, std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ detail::mix64(key);
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t lo = detail::mix64(h);
  const std::uint64_t hi = detail::mix64(h ^ 0x9e3779b97f4a7c15ULL);
  return AssetHash{static_cast<std::uint32_t>(lo >> 32), static_cast<std::uint32_t>(lo),
                   static_cast<std::uint32_t>(hi)};
}

// The entry index of a hashed path: (d2 + f1 * d1 + f2) mod n in wrapping 32-bit arithmetic.
constexpr std::uint32_t asset_slot(const AssetHash& h, AssetDisplacement d, std::uint32_t n) {
  return static_cast<std::uint32_t>(d.d2 + h.f1 * d.d1 + h.f2) % n;
}

}  // namespace orvane::config
