// Standard base64 (RFC 4648 alphabet with "=" padding): encoding and a strict decoder; pure
// functions any thread may call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane {

// Standard alphabet, padded to a multiple of four characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Decodes only the canonical encoding: the standard alphabet, a length that is a multiple of
// four, "=" padding exactly where needed and nowhere else, and no stray bits in the character
// before the padding. White space is not skipped. A refused text gives "E-SYS-002" with a
// message saying what is wrong ("invalid base64: ...").
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace orvane
