#include "link/protocol.h"

#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/json.h"

namespace orvane::link {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxDepth = 128;

std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_unsigned: return fmt::format("the number {}", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("the number {}", v.get<std::int64_t>());
    case json::value_t::number_float: return "a fractional number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

// Finds the "id" text of the outermost object in a body that is JSON but not a valid request.
// Keys may repeat here (the last one counts); nesting is limited as in the strict reader.
class IdFinder {
 public:
  bool null() { return value(std::nullopt); }
  bool boolean(bool) { return value(std::nullopt); }
  bool number_integer(json::number_integer_t) { return value(std::nullopt); }
  bool number_unsigned(json::number_unsigned_t) { return value(std::nullopt); }
  bool number_float(json::number_float_t, const std::string&) { return value(std::nullopt); }
  bool string(std::string& s) { return value(std::move(s)); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& k) {
    key_is_id_ = depth_ == 1 && top_is_object_ && k == "id";
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  std::string id() const { return id_.value_or(""); }

 private:
  bool value(std::optional<std::string> v) {
    if (key_is_id_) id_ = std::move(v);
    key_is_id_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    if (key_is_id_) id_.reset();
    key_is_id_ = false;
    return ++depth_ <= kMaxDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool key_is_id_ = false;
  std::optional<std::string> id_;
};

std::string fallback_id(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return "";
  IdFinder finder;
  try {
    if (!json::sax_parse(body.begin(), body.end(), &finder, json::input_format_t::json, true)) return "";
  } catch (const std::exception&) {
    return "";
  }
  return finder.id();
}

RefusedRequest refuse(std::string_view body, std::string reason) {
  return RefusedRequest{fallback_id(body), AppError::make("BAD_REQUEST", "invalid request: " + reason)};
}

// Reads the five request fields from their values (nullptr for a field that is absent).
std::expected<Request, std::string> read_fields(json* v, json* id, json* type, json* app, json* payload) {
  Request r;
  if (v) {
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(
          fmt::format("invalid value for \"v\": expected an unsigned 32-bit integer, found {}", kind_of(*v)));
    }
    r.v = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  auto text = [](json* field, std::string_view name, bool required,
                 std::string& out) -> std::expected<void, std::string> {
    if (!field) {
      if (required) return std::unexpected(fmt::format("missing field \"{}\"", name));
      return {};
    }
    if (!field->is_string()) {
      return std::unexpected(
          fmt::format("invalid value for \"{}\": expected a string, found {}", name, kind_of(*field)));
    }
    out = std::move(field->get_ref<std::string&>());
    return {};
  };
  if (auto ok = text(id, "id", true, r.id); !ok) return std::unexpected(ok.error());
  if (auto ok = text(type, "type", true, r.type); !ok) return std::unexpected(ok.error());
  if (auto ok = text(app, "app", false, r.app); !ok) return std::unexpected(ok.error());
  if (payload) r.payload = std::move(*payload);
  return r;
}

}  // namespace

std::expected<Request, RefusedRequest> decode_request(std::string_view body) {
  auto parsed = parse_json_strict(body, JsonLimits{.max_depth = kMaxDepth});
  if (!parsed) return std::unexpected(refuse(body, parsed.error().message));
  json& value = *parsed;
  std::expected<Request, std::string> request;
  // The value is ours: its texts and payload are moved into the request. The request's "id"
  // is read first, so a refused body still has it when the error is built below.
  std::string refused_id;
  if (value.is_object()) {
    auto it = value.find("id");
    if (it != value.end() && it->is_string()) refused_id = it->get<std::string>();
  }
  if (value.is_object()) {
    auto field = [&value](const char* name) -> json* {
      auto it = value.find(name);
      return it == value.end() ? nullptr : &*it;
    };
    request = read_fields(field("v"), field("id"), field("type"), field("app"), field("payload"));
  } else if (value.is_array() && value.size() >= 3 && value.size() <= 5) {
    auto at = [&value](std::size_t i) -> json* { return i < value.size() ? &value[i] : nullptr; };
    request = read_fields(at(0), at(1), at(2), at(3), at(4));
  } else if (value.is_array()) {
    request = std::unexpected(fmt::format("expected an array of 3 to 5 values, found {}", value.size()));
  } else {
    request = std::unexpected(fmt::format("expected a request object, found {}", kind_of(value)));
  }
  if (!request) {
    return std::unexpected(
        RefusedRequest{std::move(refused_id), AppError::make("BAD_REQUEST", "invalid request: " + request.error())});
  }
  return std::move(*request);
}

json response_json(std::string_view id, const Result<json>& result) {
  json out = json::object();
  out["id"] = std::string(id);
  if (result) {
    out["ok"] = true;
    out["payload"] = *result;
  } else {
    out["ok"] = false;
    out["error"] = json{{"code", result.error().code}, {"message", result.error().message}};
  }
  return out;
}

json event_json(std::string_view name, const json& payload) {
  json out = json::object();
  out["event"] = std::string(name);
  out["payload"] = payload;
  return out;
}

std::string compact_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The compact text of a JSON string.
std::string quoted_json(std::string_view text) { return compact_json(json(std::string(text))); }

// The response's compact text, written directly (keys in byte order: "error", "id", "ok",
// "payload") so the payload is not copied into a response object first.
std::string response_text(std::string_view id, const Result<json>& result) {
  std::string out;
  if (result) {
    std::string payload = compact_json(*result);
    std::string quoted_id = quoted_json(id);
    out.reserve(payload.size() + quoted_id.size() + 30);
    out.append("{\"id\":").append(quoted_id).append(",\"ok\":true,\"payload\":").append(payload).append("}");
    return out;
  }
  out.append("{\"error\":{\"code\":")
      .append(quoted_json(result.error().code))
      .append(",\"message\":")
      .append(quoted_json(result.error().message))
      .append("},\"id\":")
      .append(quoted_json(id))
      .append(",\"ok\":false}");
  return out;
}

}  // namespace

std::string answer_text(std::string_view id, const Result<json>& result) {
  std::string text = response_text(id, result);
  if (text.size() <= kMaxFrameBody) return text;
  const std::size_t size = text.size();
  text = response_text(
      id, std::unexpected(AppError::make("RESPONSE_TOO_LARGE",
                                         fmt::format("the answer of {} bytes is larger than the {}-byte frame limit",
                                                     size, kMaxFrameBody))));
  if (text.size() <= kMaxFrameBody) return text;
  return response_text(
      "", std::unexpected(AppError::make("RESPONSE_TOO_LARGE",
                                         fmt::format("the answer of {} bytes is larger than the {}-byte frame "
                                                     "limit, and the request id is too long to repeat",
                                                     size, kMaxFrameBody))));
}

std::string log_clip(std::string_view text) {
  constexpr std::size_t kLimit = 128;
  if (text.size() <= kLimit) return std::string(text);
  std::size_t end = kLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

std::array<char, kFrameHeaderSize> frame_header(std::uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
          static_cast<char>((n >> 24) & 0xFF)};
}

std::string encode_frame(std::string_view body) {
  auto header = frame_header(static_cast<std::uint32_t>(body.size()));
  std::string out(header.data(), header.size());
  out.append(body);
  return out;
}

void FrameDecoder::feed(const char* data, std::size_t size) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, size);
}

FrameDecoder::Status FrameDecoder::next(std::string& body) {
  if (too_large_) return Status::too_large;
  const std::size_t available = buffer_.size() - start_;
  if (available < kFrameHeaderSize) return Status::need_more;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::uint32_t n = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                          (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  if (n > kMaxFrameBody) {
    too_large_ = true;
    return Status::too_large;
  }
  if (available < kFrameHeaderSize + n) return Status::need_more;
  body.assign(buffer_.data() + start_ + kFrameHeaderSize, n);
  start_ += kFrameHeaderSize + n;
  return Status::frame;
}

}  // namespace orvane::link
