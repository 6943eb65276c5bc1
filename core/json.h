// The strict JSON reader and small helpers for reading typed records from JSON values; pure
// functions that any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvane {

struct JsonLimits {
  // Most arrays and objects open at one time; the outermost container counts as 1.
  std::size_t max_depth = 128;
};

// Reads one JSON value that may be surrounded by white space and nothing else. Refuses a
// leading UTF-8 byte-order mark, a key repeated within one object, nesting deeper than the
// limit and text that is not UTF-8. Integers stay exact when they fit 64 bits (signed or
// unsigned); other numbers become doubles. On failure the error is "E-SYS-001" whose message
// is the reader's description alone, naming the line and column (callers put their step in
// front, see json_error).
Result<nlohmann::json> parse_json_strict(std::string_view bytes, JsonLimits limits = {});

// `v` as a JSON value, or null when it is empty (for records whose absent fields are written
// as null).
template <class Json = nlohmann::ordered_json, class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// For SAX builders of a document: adds `value` to the open array or object `container` (under
// `key`, which is moved from, for an object) and gives the place it now has.
nlohmann::json* add_to_container(nlohmann::json& container, std::string& key, nlohmann::json&& value);

// The fields of one typed record read from JSON. The record is given either as an object
// (fields by key; unknown keys are skipped) or as an array of its values in field order. A
// field that is absent or null is absent: the optional readers give nothing, the required
// ones fail. Failures are "E-SYS-001" with a message naming the record and the field.
class JsonRecord {
 public:
  // `fields` lists the record's field names in order (used for the array form); `record`
  // names the record in messages. The record refers to `value`, which must outlive it. Fails when `value` is neither an
  // object nor an array, or when an array has more values than the record has fields.
  static Result<JsonRecord> open(const nlohmann::json& value, std::string_view record,
                                 std::initializer_list<std::string_view> fields);

  // The field's value, or nullptr when it is absent or null.
  const nlohmann::json* find(std::string_view field) const;
  // True when the field is given as null (for fields that may be absent but not null).
  bool is_null(std::string_view field) const;

  Result<nlohmann::json> required(std::string_view field) const;
  Result<std::string> required_string(std::string_view field) const;
  Result<bool> required_bool(std::string_view field) const;
  // Integers are non-negative and within 64 bits.
  Result<std::uint64_t> required_u64(std::string_view field) const;

  Result<std::optional<std::string>> optional_string(std::string_view field) const;
  Result<std::optional<bool>> optional_bool(std::string_view field) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view field) const;

 private:
  JsonRecord(const nlohmann::json& value, std::string record, std::vector<std::string> fields)
      : value_(&value), record_(std::move(record)), fields_(std::move(fields)) {}
  const nlohmann::json* find_raw(std::string_view field) const;
  AppError type_error(std::string_view field, std::string_view expected, const nlohmann::json& got) const;

  const nlohmann::json* value_;
  std::string record_;
  std::vector<std::string> fields_;
};

}  // namespace orvane
