/*
 * Parses JSON text into a value in one pass, and reads typed fields out of such values. The
 * library's reader pulls bytes through an iterator that notes where it last read, and sends events
 * to a builder that grows the tree in place. Both share one local variable of parse_json_strict,
 * which lets the builder give its own refusals a line and column. A record is opened over a value
 * that stays with the caller, and its typed readers share one lookup that hides whether that value
 * is an object or an array.
 */
#include "core/json.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/text.h"

namespace orvane {
namespace {

using nlohmann::json;

// Walks the input for the JSON lexer and remembers the last byte it handed out, so that
// errors found in our own handler can name a line and a column too.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** last_read) : p_(p), last_read_(last_read) {}

  // Reading is what moves the mark; stepping and comparing leave it alone, so at the end of the
  // input it still points at the last real byte.
  reference operator*() const {
    *last_read_ = p_;
    return *p_;
  }
  TrackingIterator& operator++() {
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++p_;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  // Points at a variable outside the iterator, so copies made by the reader all update the same
  // mark.
  const char** last_read_ = nullptr;
};

// Builds the value from the reader's events, refusing repeated keys and deep nesting.
class StrictBuilder {
 public:
  // `input` must be the very buffer the iterators walk, because fail_here subtracts its start from
  // the marked address.
  StrictBuilder(std::string_view input, const char* const* last_read, std::size_t max_depth)
      : input_(input), last_read_(last_read), max_depth_(max_depth) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return fail_here("binary value"); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  // Runs before the member's value is read, so a repeat is refused at the closing quote of the
  // second key: column 12 in {"a": 1, "a": 2}. The key then waits in key_ until place() uses it.
  bool key(std::string& k) {
    if (stack_.back()->contains(k)) return fail_here("duplicate key " + quote_text(k));
    key_ = std::move(k);
    return true;
  }
  // The finished object already sits inside its parent, so closing it just makes the parent
  // current again.
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    std::string_view what = ex.what();
    // The first "] " ends the tag, so brackets in the input quoted further on are kept.
    if (!what.empty() && what.front() == '[') {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // The reader quotes the input it choked on, which need not be UTF-8.
    if (what.starts_with("parse error")) {
      error_ = to_utf8_lossy(what);
      return false;
    }
    // For [1e400] the mark is on the "]" that ended the number, which gives column 7.
    return fail_here(to_utf8_lossy(what));  // e.g. a number out of range carries no place
  }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }

  // Puts a value where the parse now stands and returns its address there. With no container open
  // the value is the whole document and becomes root_.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    return add_to_container(*stack_.back(), key_, std::move(v));
  }

  bool open(json::value_t type) {
    // Tested before the container is added: with a limit of 2, the "[" in {"a": {"b": [ finds two
    // entries on the stack and is refused. A limit of 0 still admits a lone scalar, which never
    // comes through here.
    if (stack_.size() >= max_depth_) {
      return fail_here(fmt::format("nesting deeper than {} levels", max_depth_));
    }
    // The parent does not change while this container is open, so the pointer stays valid.
    stack_.push_back(place(json(type)));
    return true;
  }

  // Places the problem at the last byte read and returns false, which makes the reader stop.
  // Columns count bytes, not characters. If that byte is at offset 22 and the newlines before it
  // are at 7 and 17, the line is 3 and the column 22 - 18 + 1 = 5.
  bool fail_here(std::string what) {
    const std::size_t offset = *last_read_ ? static_cast<std::size_t>(*last_read_ - input_.data()) : 0;
    // Leaves out the marked byte itself, so a newline there still belongs to the line it ends.
    const std::string_view before = input_.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    error_ = fmt::format("parse error at line {}, column {}: {}", line, offset - line_start + 1, what);
    return false;
  }

  std::string_view input_;
  const char* const* last_read_;
  std::size_t max_depth_;
  json root_;
  // The open containers, outermost first, as pointers into root_; the builder must therefore stay
  // where it is during a parse.
  std::vector<json*> stack_;
  // One key is enough for all levels: opening a nested container uses up the parent's key before
  // the inner keys arrive.
  std::string key_;
  std::string error_;
};

}  // namespace

Result<json> parse_json_strict(std::string_view bytes, JsonLimits limits) {
  // Has to come before the parse, since the library's reader skips a leading mark without
  // complaint.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return fail(codes::kIo, "parse error at line 1, column 1: byte-order mark before the value");
  }
  const char* last_read = nullptr;
  StrictBuilder builder(bytes, &last_read, limits.max_depth);
  try {
    TrackingIterator first(bytes.data(), &last_read);
    TrackingIterator last(bytes.data() + bytes.size(), &last_read);
    // Syntax errors and the builder's refusals both come back as false with the text in the
    // builder. The strict flag makes the reader go on to the end of the input, so "{} x" fails at
    // column 4.
    if (!json::sax_parse(first, last, &builder, json::input_format_t::json, /*strict=*/true)) {
      return fail(codes::kIo, builder.error());
    }
  } catch (const std::exception& e) {
    return fail(codes::kIo, e.what());
  }
  return builder.take();
}

// A short array passes, and its missing trailing fields count as absent. The field names are
// copied, while the value is kept by address.
Result<JsonRecord> JsonRecord::open(const json& value, std::string_view record,
                                    std::initializer_list<std::string_view> fields) {
  if (!value.is_object() && !value.is_array()) {
    return fail(codes::kIo,
                fmt::format("invalid {}: expected an object or an array, found {}", record, value.type_name()));
  }
  if (value.is_array() && value.size() > fields.size()) {
    return fail(codes::kIo,
                fmt::format("invalid {}: {} values, expected at most {}", record, value.size(), fields.size()));
  }
  return JsonRecord(value, std::string(record), std::vector<std::string>(fields.begin(), fields.end()));
}

const json* JsonRecord::find(std::string_view field) const {
  const json* found = find_raw(field);
  return found && !found->is_null() ? found : nullptr;
}

// Tells apart the two cases that find() merges: false for an absent field, true for an explicit
// null.
bool JsonRecord::is_null(std::string_view field) const {
  const json* found = find_raw(field);
  return found != nullptr && found->is_null();
}

// In array form the field's position in the list is its index: with fields "id", "size", the name
// "size" reads element 1. An unlisted name or an index past the array's end gives nullptr. In
// object form the list is not consulted.
const json* JsonRecord::find_raw(std::string_view field) const {
  const json* found = nullptr;
  if (value_->is_object()) {
    auto it = value_->find(field);
    if (it != value_->end()) found = &*it;
  } else {
    auto pos = std::find(fields_.begin(), fields_.end(), field);
    auto index = static_cast<std::size_t>(pos - fields_.begin());
    if (pos != fields_.end() && index < value_->size()) found = &(*value_)[index];
  }
  return found;
}

AppError JsonRecord::type_error(std::string_view field, std::string_view expected, const json& got) const {
  std::string found = got.type_name();
  // The unsigned test matters: 18446744073709551615 read as a signed number would be -1 and be
  // reported as negative.
  if (got.is_number_integer() && !got.is_number_unsigned() && got.get<std::int64_t>() < 0) found = "negative integer";
  if (got.is_number_float()) found = "floating-point number";
  return AppError::make(
      codes::kIo, fmt::format("invalid field \"{}\" of {}: expected {}, found {}", field, record_, expected, found));
}

Result<json> JsonRecord::required(std::string_view field) const {
  if (const json* v = find(field)) return *v;
  return fail(codes::kIo, fmt::format("missing field \"{}\" of {}", field, record_));
}

// A value of the wrong type is an error, not an absent field; the other optional readers keep the
// same rule.
Result<std::optional<std::string>> JsonRecord::optional_string(std::string_view field) const {
  const json* v = find(field);
  if (!v) return std::nullopt;
  if (!v->is_string()) return fail(type_error(field, "a string", *v));
  return v->get<std::string>();
}

Result<std::optional<bool>> JsonRecord::optional_bool(std::string_view field) const {
  const json* v = find(field);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) return fail(type_error(field, "a boolean", *v));
  return v->get<bool>();
}

Result<std::optional<std::uint64_t>> JsonRecord::optional_u64(std::string_view field) const {
  const json* v = find(field);
  if (!v) return std::nullopt;
  // Parsed text gives unsigned numbers; values built in code may hold a signed one.
  const bool non_negative = v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
  if (!non_negative) return fail(type_error(field, "a non-negative integer", *v));
  return v->get<std::uint64_t>();
}

namespace {
template <typename T>
Result<T> require(Result<std::optional<T>> got, std::string_view field, std::string_view record) {
  // Two layers are undone in turn: a failed read passes on its own error, and an empty optional
  // becomes the missing-field error.
  if (!got) return fail(std::move(got.error()));
  if (!*got) return fail(codes::kIo, fmt::format("missing field \"{}\" of {}", field, record));
  return std::move(**got);
}
}  // namespace

Result<std::string> JsonRecord::required_string(std::string_view field) const {
  return require(optional_string(field), field, record_);
}

Result<bool> JsonRecord::required_bool(std::string_view field) const {
  return require(optional_bool(field), field, record_);
}

Result<std::uint64_t> JsonRecord::required_u64(std::string_view field) const {
  return require(optional_u64(field), field, record_);
}

// The address returned for an array element holds until the next addition to that array, which may
// move its elements.
nlohmann::json* add_to_container(nlohmann::json& container, std::string& key, nlohmann::json&& value) {
  if (container.is_array()) {
    auto& arr = container.get_ref<nlohmann::json::array_t&>();
    arr.push_back(std::move(value));
    return &arr.back();
  }
  auto& obj = container.get_ref<nlohmann::json::object_t&>();
  // emplace keeps an entry that already has this key and drops the new value, so callers must
  // refuse duplicates beforehand, as StrictBuilder::key does.
  return &obj.emplace(std::move(key), std::move(value)).first->second;
}

}  // namespace orvane
