// Wire format of the local link with the suite's applications: frames (a 4-byte little-endian
// length and a JSON body of at most 64 KiB), requests, answers and events. Pure functions and
// a per-connection frame decoder; any thread may call the functions, a decoder belongs to one
// reader at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvane::link {

// Largest body of a frame, in both directions (65,536 is allowed, 65,537 is not).
inline constexpr std::size_t kMaxFrameBody = 65536;
inline constexpr std::size_t kFrameHeaderSize = 4;
// The one protocol version served.
inline constexpr std::uint32_t kProtocolVersion = 1;

// One request of an application.
struct Request {
  std::uint32_t v = kProtocolVersion;
  std::string id;
  std::string type;
  std::string app;
  nlohmann::json payload;  // null when not given
};

// A body that is not a valid request: the id to answer it with (the body's own "id" text when
// it has one, else "") and the "BAD_REQUEST" error.
struct RefusedRequest {
  std::string id;
  AppError error;
};

// Decodes one frame body: a JSON object {"v"?, "id", "type", "app"?, "payload"?} (unknown keys
// ignored) or an array of 3 to 5 of these values in this order. A repeated key, nesting deeper
// than 128 levels, text that is not UTF-8, a missing "id" or "type", or a value of the wrong
// kind refuses the body with "BAD_REQUEST" "invalid request: <reason>".
std::expected<Request, RefusedRequest> decode_request(std::string_view body);

// {"id", "ok": true, "payload"} or {"error": {"code", "message"}, "id", "ok": false}.
nlohmann::json response_json(std::string_view id, const Result<nlohmann::json>& result);

// {"event", "payload"}.
nlohmann::json event_json(std::string_view name, const nlohmann::json& payload);

// The compact text of a value, object keys in byte order; text that is not UTF-8 is replaced
// rather than refused.
std::string compact_json(const nlohmann::json& value);

// The body that answers one request: the response's compact text when it fits a frame, else
// the "RESPONSE_TOO_LARGE" error for the same id (or, when even that cannot carry the id, for
// the id ""). Never longer than kMaxFrameBody.
std::string answer_text(std::string_view id, const Result<nlohmann::json>& result);
// answer_text appended to `out`.
void append_answer_text(std::string& out, std::string_view id, const Result<nlohmann::json>& result);
// append_answer_text for a success whose payload is given as its compact JSON text (object keys
// in byte order), written as it stands.
void append_answer_with_payload_text(std::string& out, std::string_view id, std::string_view payload_text);

// The 4-byte little-endian length header of a body.
std::array<char, kFrameHeaderSize> frame_header(std::uint32_t body_size);

// Header and body in one string (for clients and tests).
std::string encode_frame(std::string_view body);

// Text from an application as it may appear in a log line: at most kLogClipBytes bytes (cut at
// a character boundary, marked with "…").
inline constexpr std::size_t kLogClipBytes = 128;
std::string log_clip(std::string_view text);

// Cuts a byte stream into frame bodies. Feed it what arrives, then take frames until it needs
// more. A length over kMaxFrameBody stops it for good (the connection ends).
class FrameDecoder {
 public:
  enum class Status {
    frame,      // `body` holds the next body
    need_more,  // no complete frame is buffered
    too_large,  // the next frame announces more than kMaxFrameBody bytes
  };

  void feed(const char* data, std::size_t size);
  // `body` views the decoder's own buffer: it stays valid until the next feed.
  Status next(std::string_view& body);
  // Bytes buffered and not yet handed out.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  bool too_large_ = false;
};

}  // namespace orvane::link
