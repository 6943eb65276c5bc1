/*
 * Encodes bytes through OpenSSL's block encoder and decodes text with a lookup table built at
 * compile time. The decoder checks the length first, then folds each group of four characters into
 * three bytes, and settles a padded tail last. A refusal leaves through one helper that prefixes
 * the reason, so a caller gets either the complete bytes or an error.
 */
#include "core/base64.h"
#include "core/error_codes.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace orvane {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  if (bytes.empty()) return out;
  // A partial tail takes a whole group: 4 bytes give 4 * ((4 + 2) / 3) = 8 characters.
  // EVP_EncodeBlock also writes a NUL after its output; the next slice overwrites it, and after
  // the last slice it falls on the string's own terminator.
  out.resize(4 * ((bytes.size() + 2) / 3));
  // EVP_EncodeBlock takes an int length; encode in slices that stay well inside it.
  constexpr std::size_t kSlice = 3 * (std::size_t{1} << 28);
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  while (in_pos < bytes.size()) {
    // The slice size is a multiple of three, so only the last slice can end in padding.
    const std::size_t n = std::min(kSlice, bytes.size() - in_pos);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + out_pos), bytes.data() + in_pos,
                                        static_cast<int>(n));
    in_pos += n;
    out_pos += static_cast<std::size_t>(written);
  }
  out.resize(out_pos);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr auto kDecode = make_decode_table();

std::unexpected<AppError> refuse(std::string reason) {
  return fail(codes::kBadArgument, "invalid base64: " + std::move(reason));
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return refuse(fmt::format("length {} is not a multiple of 4", text.size()));
  }
  std::size_t padding = 0;
  // A text that is not empty has at least four characters here, so the index size() - 2 is in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::uint8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) {
      if (text[i] == '=') return refuse(fmt::format("padding at position {} before the end", i));
      return refuse(fmt::format("character at position {} is outside the alphabet", i));
    }
    acc = (acc << 6) | v;
    // "Zm9v" has the values 25, 38, 61 and 47, which join to 0x666F6F, the bytes of "foo".
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  if (padding == 2) {
    // Two characters carry 12 bits of which the first 8 form the byte.
    if ((acc & 0x0F) != 0) return refuse("stray bits before the padding");
    // "Zg==" leaves 0x660 in acc: the byte is 0x66 and the low four bits are zero. "Zh==" leaves
    // 0x661 and was refused above.
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (padding == 1) {
    // Three characters carry 18 bits of which the first 16 form two bytes.
    if ((acc & 0x03) != 0) return refuse("stray bits before the padding");
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace orvane
