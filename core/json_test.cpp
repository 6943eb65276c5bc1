/*
 * Checks the strict reader and the record helpers through their public functions, using short
 * literal inputs. The reader tests cover exact number types, the wording and position of refusals,
 * and the depth limit on both sides of its edge. The record tests read the same fields from the
 * object and array forms, then compare complete error messages, so a change of wording in the code
 * has to be matched here.
 */
#include "core/json.h"

#include <limits>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using nlohmann::json;

// Arrays inside one another with nothing in the innermost: nested(3) is "[[[]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// "big" and "min" are the outermost integers that still fit 64 bits; "over" and "under" lie one
// step beyond them and must turn into doubles instead of wrapping round.
TEST(StrictJsonTest, ReadsValuesWithExactIntegers) {
  auto v = parse_json_strict(
      " {\"big\": 18446744073709551615, \"min\": -9223372036854775808, \"over\": 18446744073709551616,"
      " \"under\": -9223372036854775809, \"f\": 0.5, \"s\": \"caf\xC3\xA9\", \"a\": [null, true, {}], \"e\": []}\n");
  // Stops the test here on a failure, since the checks below dereference the result.
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_TRUE((*v)["big"].is_number_unsigned());
  EXPECT_EQ((*v)["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE((*v)["min"].is_number_integer());
  EXPECT_EQ((*v)["min"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE((*v)["over"].is_number_float());
  EXPECT_TRUE((*v)["under"].is_number_float());
  EXPECT_EQ((*v)["f"].get<double>(), 0.5);
  EXPECT_EQ((*v)["s"], "caf\xC3\xA9");
  EXPECT_EQ((*v)["a"], json::parse("[null, true, {}]"));
  EXPECT_EQ((*v)["e"], json::array());

  // The same key in different objects is fine; scalars at the top too.
  EXPECT_TRUE(parse_json_strict(R"([{"k": 1}, {"k": 2, "o": {"k": 3}}])").has_value());
  EXPECT_EQ(parse_json_strict("42").value(), 42);
}

// Each input breaks one rule. Where a column is given, it is that of the last byte the reader
// took: the closing quote of a repeated key, or the bracket that opens level 129.
TEST(StrictJsonTest, RefusalsNameTheProblemAndWhereItIs) {
  struct Case {
    std::string input;
    std::string message_part;
  };
  // The lone 0xFF byte is expected back as EF BF BD, the replacement character, because the
  // message must itself be valid UTF-8.
  const Case cases[] = {
      {"{\"a\": 1, \"a\": 2}", "line 1, column 12: duplicate key \"a\""},
      {"{\"o\": {\n  \"x\": 1,\n  \"x\": 1}}", "line 3, column 5: duplicate key \"x\""},
      {"[{\"k\": [], \"k\": []}]", "duplicate key \"k\""},
      {"\xEF\xBB\xBF{}", "line 1, column 1: byte-order mark"},
      {"{} x", "line 1, column 4"},
      {"", "line 1, column 1"},
      {"{\"a\": 1,}", "line 1, column 9"},
      {"[1e400]", "line 1, column 7: number overflow"},
      {"\"\xFF\"", "ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD'"},
      {"\"a\nb\"", "control character"},
      {nested(129), "line 1, column 129: nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto v = parse_json_strict(c.input);
    ASSERT_FALSE(v.has_value()) << c.input;
    EXPECT_EQ(v.error().code, "E-SYS-001");
    // Looks for a part of the message, so the library's own wording around it may vary.
    EXPECT_NE(v.error().message.find(c.message_part), std::string::npos) << v.error().message;
    // The library's exception tag must have been cut off, whichever path built the message.
    EXPECT_EQ(v.error().message.find("json.exception"), std::string::npos) << v.error().message;
  }
}

// Scalars do not use up depth: with a limit of 2, two nested objects holding a number pass, while
// an empty array in the number's place is a third level and fails.
TEST(StrictJsonTest, DepthLimitCountsContainersOnly) {
  EXPECT_TRUE(parse_json_strict(nested(128)).has_value());
  EXPECT_TRUE(parse_json_strict(R"({"a": {"b": 1}})", JsonLimits{2}).has_value());
  EXPECT_FALSE(parse_json_strict(R"({"a": {"b": []}})", JsonLimits{2}).has_value());
  EXPECT_TRUE(parse_json_strict("7", JsonLimits{0}).has_value());
  EXPECT_FALSE(parse_json_strict("[]", JsonLimits{0}).has_value());
  // Far past the limit the reader stops early instead of building the value.
  EXPECT_FALSE(parse_json_strict(nested(100000)).has_value());
}

// The two values are meant to read alike. The object has an unknown key to be skipped and a null
// "note"; the array simply ends after two of the four fields.
TEST(JsonRecordTest, ReadsFieldsFromObjectOrArrayForm) {
  const json as_object = json::parse(R"({"id": "app", "size": 12, "extra": [1], "note": null})");
  const json as_array = json::parse(R"(["app", 12])");
  for (const json* v : {&as_object, &as_array}) {
    auto rec = JsonRecord::open(*v, "Entry", {"id", "size", "note", "pinned"});
    ASSERT_TRUE(rec.has_value()) << rec.error();
    EXPECT_EQ(rec->required_string("id").value(), "app");
    EXPECT_EQ(rec->required_u64("size").value(), 12u);
    EXPECT_EQ(rec->optional_string("note").value(), std::nullopt);  // null is absent
    EXPECT_EQ(rec->optional_bool("pinned").value(), std::nullopt);
    // The same absent field that the optional reader accepted must fail when it is required.
    auto missing = rec->required_bool("pinned");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing field \"pinned\" of Entry");
  }
}

// Covers a wrong type for each typed reader, then values that cannot be opened as a record at all.
TEST(JsonRecordTest, RefusesWrongTypesAndShapes) {
  const json v = json::parse(R"({"n": -1, "f": 1.0, "s": 5, "b": "yes"})");
  auto rec = JsonRecord::open(v, "Entry", {"n", "f", "s", "b"});
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->required_u64("n").error().message,
            "invalid field \"n\" of Entry: expected a non-negative integer, found negative integer");
  // 1.0 is refused although it is whole: the stored type decides, not the value.
  EXPECT_EQ(rec->optional_u64("f").error().message,
            "invalid field \"f\" of Entry: expected a non-negative integer, found floating-point number");
  EXPECT_EQ(rec->required_string("s").error().message, "invalid field \"s\" of Entry: expected a string, found number");
  EXPECT_FALSE(rec->optional_bool("b").has_value());

  // Values built in code hold signed integers; non-negative ones are read all the same.
  const json built{{"n", 5}, {"m", -2}};
  auto in_code = JsonRecord::open(built, "Entry", {"n", "m"});
  EXPECT_EQ(in_code->required_u64("n"), 5u);
  // A non-negative integer is called plain "number" in messages, even when it is held as signed.
  EXPECT_EQ(in_code->required_string("n").error().message,
            "invalid field \"n\" of Entry: expected a string, found number");
  EXPECT_EQ(in_code->required_u64("m").error().message,
            "invalid field \"m\" of Entry: expected a non-negative integer, found negative integer");

  // The temporary value lives until the end of the whole statement, long enough for a record that
  // only refers to it.
  EXPECT_EQ(JsonRecord::open(json("text"), "Entry", {"a"}).error().message,
            "invalid Entry: expected an object or an array, found string");
  EXPECT_EQ(JsonRecord::open(json::parse("[1, 2]"), "Entry", {"a"}).error().message,
            "invalid Entry: 2 values, expected at most 1");
}

}  // namespace
}  // namespace orvane
