#include "link/protocol.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/thread_cache.h"

namespace orvane::link {
namespace {

using nlohmann::json;
using namespace std::string_view_literals;

constexpr std::size_t kMaxDepth = 128;

std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_unsigned:
      return fmt::format("the number {}", v.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("the number {}", v.get<std::int64_t>());
    case json::value_t::number_float:
      return "a fractional number";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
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
  ORVANE_TRY(text(id, "id", true, r.id));
  ORVANE_TRY(text(type, "type", true, r.type));
  ORVANE_TRY(text(app, "app", false, r.app));
  if (payload) r.payload = std::move(*payload);
  return r;
}

// Reads a request object straight from the JSON reader's events into a request: "v", "id",
// "type" and "app" are taken as they come, and only the payload (and the values of unknown keys, to check them)
// is built as a value. It gives up on everything but a valid request object (the array form, a
// repeated key, deep nesting, a value of the wrong kind, text that is not JSON...); the body
// then takes the strict way, which also words the refusal.
class RequestReader {
 public:
  // `request` is filled as the body is read (a fresh one; left half filled when the body takes
  // the strict way).
  explicit RequestReader(Request& request) : request_(request) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (depth_ == 1 && field_ == Field::v) {
      if (v > std::numeric_limits<std::uint32_t>::max()) return false;
      request_.v = static_cast<std::uint32_t>(v);
      return true;
    }
    return scalar(json(v));
  }
  bool number_float(json::number_float_t v, const std::string&) { return scalar(json(v)); }
  bool string(std::string& v) {
    if (depth_ == 1) {
      switch (field_) {
        case Field::id:
          request_.id = std::move(v);
          has_id_ = true;
          return true;
        case Field::type:
          request_.type = std::move(v);
          has_type_ = true;
          return true;
        case Field::app:
          request_.app = std::move(v);
          return true;
        default:
          break;
      }
    }
    return scalar(json(std::move(v)));
  }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (depth_ == 0) {  // the request itself
      depth_ = 1;
      return true;
    }
    return open(json::value_t::object);
  }
  bool key(std::string& k) {
    if (depth_ == 1) {
      field_ = field_of(k);
      if (field_ == Field::other) {
        if (std::find(other_keys_.begin(), other_keys_.end(), k) != other_keys_.end()) return false;
        other_keys_.push_back(std::move(k));
        return true;
      }
      const unsigned bit = 1u << static_cast<unsigned>(field_);
      if (known_keys_ & bit) return false;
      known_keys_ |= bit;
      return true;
    }
    if (stack_.back()->contains(k)) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;
    return open(json::value_t::array);
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  // Whether the whole body was read and made a request.
  bool complete() const { return depth_ == 0 && has_id_ && has_type_; }

 private:
  enum class Field { v, id, type, app, payload, other };

  // The field a key of the request object names; one comparison at most, by its length.
  static Field field_of(std::string_view k) {
    switch (k.size()) {
      case 1:
        return k == "v" ? Field::v : Field::other;
      case 2:
        return k == "id" ? Field::id : Field::other;
      case 3:
        return k == "app" ? Field::app : Field::other;
      case 4:
        return k == "type" ? Field::type : Field::other;
      case 7:
        return k == "payload" ? Field::payload : Field::other;
      default:
        return Field::other;
    }
  }

  // A value that is not a container, at any depth.
  bool scalar(json&& v) {
    if (depth_ > 1) {
      place(std::move(v));
      return true;
    }
    if (field_ == Field::payload) {
      request_.payload = std::move(v);
      return true;
    }
    return field_ == Field::other;
  }

  bool open(json::value_t type) {
    if (depth_ >= kMaxDepth) return false;
    if (depth_ == 1) {
      json* root = field_ == Field::payload ? &request_.payload : field_ == Field::other ? &skipped_ : nullptr;
      if (!root) return false;
      *root = json(type);
      stack_.push_back(root);
    } else {
      // The parent does not change while this container is open, so the pointer stays valid.
      stack_.push_back(place(json(type)));
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (depth_ > 1) stack_.pop_back();
    --depth_;
    return true;
  }

  json* place(json&& v) { return add_to_container(*stack_.back(), key_, std::move(v)); }

  Request& request_;
  bool has_id_ = false;
  bool has_type_ = false;
  std::size_t depth_ = 0;  // containers open, the request object included
  Field field_ = Field::other;
  // The keys of the request object seen so far, to refuse a repeated one.
  unsigned known_keys_ = 0;  // a bit for each Field but `other`
  std::vector<std::string> other_keys_;
  std::vector<json*> stack_;  // the containers open inside the request object's values
  std::string key_;
  json skipped_;  // the value of an unknown key
};

bool read_request_object(std::string_view body, Request& out) {
  if (body.starts_with("\xEF\xBB\xBF")) return false;  // the reader would skip it
  RequestReader reader(out);
  try {
    if (!json::sax_parse(body.data(), body.data() + body.size(), &reader, json::input_format_t::json, true)) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return reader.complete();
}

// The strict way: the body as a value, then its fields; words the refusal.
std::expected<Request, RefusedRequest> decode_strictly(std::string_view body) {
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

}  // namespace

std::expected<Request, RefusedRequest> decode_request(std::string_view body) {
  // Filled where it is returned from: most bodies are valid request objects.
  std::expected<Request, RefusedRequest> request(std::in_place);
  if (!read_request_object(body, *request)) request = decode_strictly(body);
  return request;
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

namespace {

// Where a thread's JSON writer appends: the text it is pointed at for one call.
class AppendTarget final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char c) override { target->push_back(c); }
  void write_characters(const char* s, std::size_t length) override { target->append(s, length); }
  std::string* target = nullptr;
};

// One JSON writer per thread, kept: making one costs an allocation and a locale query.
struct ThreadWriter {
  std::shared_ptr<AppendTarget> sink = std::make_shared<AppendTarget>();
  nlohmann::detail::serializer<json> writer{sink, ' ', json::error_handler_t::replace};
};

// Appends the compact text of `value` to `out` (as compact_json).
void append_compact(std::string& out, const json& value) {
  static ThreadCache<ThreadWriter> writers;
  ThreadWriter& t = writers.get();
  t.sink->target = &out;
  t.writer.dump(value, false, false, 0);
  t.sink->target = nullptr;
}

// Appends the compact text of a JSON string; printable ASCII without quotes or backslashes
// stands as it is.
void append_quoted(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) return append_compact(out, json(std::string(text)));
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

// Appends the response's compact text, written directly (keys in byte order: "error", "id",
// "ok", "payload") so the payload is not copied into a response object first.
void append_response(std::string& out, std::string_view id, const Result<json>& result) {
  if (result) {
    out.append(R"({"id":)"sv);
    append_quoted(out, id);
    out.append(R"(,"ok":true,"payload":)"sv);
    append_compact(out, *result);
    out.push_back('}');
    return;
  }
  out.append("{\"error\":{\"code\":");
  append_quoted(out, result.error().code);
  out.append(",\"message\":");
  append_quoted(out, result.error().message);
  out.append("},\"id\":");
  append_quoted(out, id);
  out.append(",\"ok\":false}");
}

}  // namespace

std::string compact_json(const json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

namespace {

// Replaces the answer of `size` bytes that starts at `start` of `out` by the
// "RESPONSE_TOO_LARGE" error for the same id (or, when even that cannot carry the id, for "").
void replace_too_large(std::string& out, std::size_t start, std::string_view id, std::size_t size) {
  out.resize(start);
  append_response(out, id,
                  std::unexpected(AppError::make(
                      "RESPONSE_TOO_LARGE", fmt::format("the answer of {} bytes is larger than the {}-byte frame limit",
                                                        size, kMaxFrameBody))));
  if (out.size() - start <= kMaxFrameBody) return;
  out.resize(start);
  append_response(out, "",
                  std::unexpected(AppError::make("RESPONSE_TOO_LARGE",
                                                 fmt::format("the answer of {} bytes is larger than the {}-byte frame "
                                                             "limit, and the request id is too long to repeat",
                                                             size, kMaxFrameBody))));
}

}  // namespace

void append_answer_text(std::string& out, std::string_view id, const Result<json>& result) {
  const std::size_t start = out.size();
  append_response(out, id, result);
  const std::size_t size = out.size() - start;
  if (size > kMaxFrameBody) replace_too_large(out, start, id, size);
}

void append_answer_with_payload_text(std::string& out, std::string_view id, std::string_view payload_text) {
  const std::size_t start = out.size();
  out.append(R"({"id":)"sv);
  append_quoted(out, id);
  out.append(R"(,"ok":true,"payload":)"sv).append(payload_text).push_back('}');
  const std::size_t size = out.size() - start;
  if (size > kMaxFrameBody) replace_too_large(out, start, id, size);
}

std::string answer_text(std::string_view id, const Result<json>& result) {
  std::string out;
  append_answer_text(out, id, result);
  return out;
}

std::string log_clip(std::string_view text) {
  if (text.size() <= kLogClipBytes) return std::string(text);
  std::size_t end = kLogClipBytes;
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

FrameDecoder::Status FrameDecoder::next(std::string_view& body) {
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
  body = std::string_view(buffer_.data() + start_ + kFrameHeaderSize, n);
  start_ += kFrameHeaderSize + n;
  return Status::frame;
}

}  // namespace orvane::link
