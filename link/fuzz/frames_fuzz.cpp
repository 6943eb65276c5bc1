// Fuzz target over the link's wire format: a byte stream cut into frames in chunks of varying
// size, each frame decoded as a request and answered. Any broken promise aborts: a body over the
// frame limit, an exception, an answer that is too large or not JSON, a refusal that is not
// "BAD_REQUEST", or a request that does not survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "link/protocol.h"

namespace {

using nlohmann::json;
using orvane::link::FrameDecoder;
using orvane::link::kMaxFrameBody;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

void check_answer(const std::string& text) {
  if (text.size() > kMaxFrameBody) broken("answer larger than a frame");
  json answer = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) broken("answer is not a JSON object");
  if (!answer.contains("id") || !answer["id"].is_string()) broken("answer without a text id");
  if (!answer.contains("ok") || !answer["ok"].is_boolean()) broken("answer without ok");
}

// A request object is read as the strict JSON reader reads the same body, and nothing that
// reader refuses is taken as a request.
void check_against_strict_reader(std::string_view body, const orvane::link::Request& r) {
  auto strict = orvane::parse_json_strict(body, orvane::JsonLimits{.max_depth = 128});
  if (!strict) broken("a body the strict reader refuses was taken as a request");
  if (!strict->is_object()) return;
  const json& value = *strict;
  if (value.at("id") != r.id || value.at("type") != r.type) broken("id or type differs from the strict reader's");
  if (value.value("app", std::string()) != r.app) broken("app differs from the strict reader's");
  if (value.value("payload", json(nullptr)) != r.payload) broken("payload differs from the strict reader's");
}

void check_body(std::string_view body) {
  auto decoded = orvane::link::decode_request(body);
  if (decoded) check_against_strict_reader(body, *decoded);
  if (!decoded) {
    if (decoded.error().error.code != "BAD_REQUEST") broken("refusal is not BAD_REQUEST");
    if (!decoded.error().error.message.starts_with("invalid request: ")) broken("refusal without its prefix");
    check_answer(orvane::link::answer_text(decoded.error().id, std::unexpected(decoded.error().error)));
    return;
  }
  const auto& r = *decoded;
  // Written as an object and read again, the request is the same.
  json again = {{"v", r.v}, {"id", r.id}, {"type", r.type}, {"app", r.app}, {"payload", r.payload}};
  auto second = orvane::link::decode_request(orvane::link::compact_json(again));
  if (!second) broken("a decoded request does not decode again");
  if (second->v != r.v || second->id != r.id || second->type != r.type || second->app != r.app ||
      second->payload != r.payload) {
    broken("a decoded request changed when written and read again");
  }
  check_answer(orvane::link::answer_text(r.id, r.payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The whole input as one body.
    if (input.size() <= kMaxFrameBody) check_body(input);
    // The input as a stream, fed in chunks whose size the first byte picks.
    if (input.empty()) return 0;
    const std::size_t chunk = 1 + static_cast<unsigned char>(input[0]) % 64;
    std::string_view stream = input.substr(1);
    FrameDecoder decoder;
    std::string_view body;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      std::string_view piece = stream.substr(at, chunk);
      decoder.feed(piece.data(), piece.size());
      for (;;) {
        auto status = decoder.next(body);
        if (status == FrameDecoder::Status::too_large) return 0;
        if (status == FrameDecoder::Status::need_more) break;
        if (body.size() > kMaxFrameBody) broken("frame body over the limit");
        check_body(body);
      }
    }
    if (decoder.buffered() > stream.size()) broken("decoder holds more than it was fed");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    broken("exception escaped");
  }
  return 0;
}
