/*
 * Checks the link's wire format from the outside: request bodies go through decode_request,
 * answers are checked as text or parsed back, and byte streams are fed to a FrameDecoder in
 * pieces. The request tables put each body next to what it must give, so most new decoding rules
 * need just another row. Several limits are tested on both sides, such as 128 and 129 levels or
 * 65,536 and 65,537 bytes.
 */
#include "link/protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

using nlohmann::json;

// A scalar `inner` adds no level: nested(2) is "[[0]]", two levels deep. An object around it adds
// one more.
std::string nested(int depth, const std::string& inner = "0") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(DecodeRequestTest, AcceptsObjectAndArrayForms) {
  struct Case {
    std::string body;
    std::uint32_t v;
    std::string id, type, app;
    json payload;
  };
  // A missing "v" gives 1, while 2 and 4294967295 come through unchanged: decoding does not
  // compare the number with kProtocolVersion. Empty "id" and "type" texts pass as well. A null
  // "payload" and none at all both end as a null value and cannot be told apart afterwards.
  const std::vector<Case> cases = {
      {R"({"id":"x","type":"ping"})", 1, "x", "ping", "", nullptr},
      {R"({"v":1,"id":"x","type":"hello","app":"kestro","payload":{"protocol":1},"extra":[1,2]})", 1, "x", "hello",
       "kestro", json{{"protocol", 1}}},
      {R"({"v":2,"id":"x","type":"ping"})", 2, "x", "ping", "", nullptr},
      {R"({"v":4294967295,"id":"","type":""})", 4294967295u, "", "", "", nullptr},
      {R"({"id":"x","type":"t","payload":null})", 1, "x", "t", "", nullptr},
      {R"([1,"x","ping"])", 1, "x", "ping", "", nullptr},
      {R"([1,"x","report.crash","vantel",{"a":[1]}])", 1, "x", "report.crash", "vantel", json{{"a", {1}}}},
      {" \n"
       R"({"id":"é","type":"t"})"
       "\t ",
       1, "\xC3\xA9", "t", "", nullptr},
      // 128 levels: the request object and 127 arrays inside it.
      {R"({"id":"d","type":"t","payload":)" + nested(127) + "}", 1, "d", "t", "", json::parse(nested(127))},
      {R"({"payload":{"a":[{"b":{}},[],-1,2.5,"s"],"c":null},"x":{"y":[{"z":1}]},"app":"","type":"t","id":"p"})", 1,
       "p", "t", "", json::parse(R"({"a":[{"b":{}},[],-1,2.5,"s"],"c":null})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = decode_request(c.body);
    // Has to be the fatal form: the checks below dereference `r`, which is undefined when it holds
    // an error.
    ASSERT_TRUE(r.has_value()) << r.error().error.message;
    EXPECT_EQ(r->v, c.v);
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->app, c.app);
    EXPECT_EQ(r->payload, c.payload);
  }
}

TEST(DecodeRequestTest, RefusesInvalidBodiesWithTheBestIdAndAReason) {
  struct Case {
    std::string body;
    std::string id;      // the id the answer carries
    std::string reason;  // part of the message after "invalid request: "
  };
  // Array bodies give the id "" even with "x" in second place, and so do broken text and bodies
  // nested too deeply, although "deep" stands at their front. In the "v" rows 4294967296 is one
  // more than 32 bits hold, and 1.0 is refused for being written as a fraction, though its value
  // is whole.
  const std::vector<Case> cases = {
      {"", "", "parse error at line 1, column 1"},
      {"not json", "", "parse error"},
      {"[1,2,3]", "", "invalid value for \"id\": expected a string, found the number 2"},
      {"[1,\"x\"]", "", "expected an array of 3 to 5 values, found 2"},
      {"[1,\"x\",\"t\",\"a\",null,6]", "", "expected an array of 3 to 5 values, found 6"},
      {"\"ping\"", "", "expected a request object, found a string"},
      {R"({"id":"a1"})", "a1", "missing field \"type\""},
      {R"({"type":"ping"})", "", "missing field \"id\""},
      {R"({"id":7,"type":"ping"})", "", "invalid value for \"id\": expected a string, found the number 7"},
      {R"({"id":"x","type":"ping","v":-1})", "x", "expected an unsigned 32-bit integer, found the number -1"},
      {R"({"id":"x","type":"ping","v":1.0})", "x", "found a fractional number"},
      {R"({"id":"x","type":"ping","v":4294967296})", "x", "found the number 4294967296"},
      {R"({"id":"x","type":"ping","v":"1"})", "x", "found a string"},
      {R"({"id":"x","type":"ping","v":null})", "x", "invalid value for \"v\""},
      {R"({"id":null,"type":"ping"})", "", "invalid value for \"id\": expected a string, found null"},
      {R"({"id":"x","type":null})", "x", "invalid value for \"type\""},
      {R"({"id":"x","type":"t","app":null})", "x", "invalid value for \"app\": expected a string, found null"},
      {R"({"id":"x","type":"t","app":5})", "x", "invalid value for \"app\""},
      // A repeated key: refused by the request reader; the id comes from a second, lenient
      // reading, where the last "id" counts.
      {R"({"id":"a1","id":"a2","type":"ping"})", "a2", "duplicate key \"id\""},
      {R"({"id":"a1","type":"ping","type":"pong"})", "a1", "duplicate key \"type\""},
      {R"({"id":"a1","id":3,"type":"ping"})", "", "duplicate key"},
      {R"({"id":"x","type":"t","app":"a","app":"a"})", "x", "duplicate key \"app\""},
      {R"({"id":"x","type":"t","extra":1,"extra":2})", "x", "duplicate key \"extra\""},
      {R"({"id":"x","type":"t","payload":{"a":{"b":1,"b":1}}})", "x", "duplicate key \"b\""},
      {R"({"id":"x","type":"t","app":["a"]})", "x", "invalid value for \"app\": expected a string, found an array"},
      // An "id" inside a nested object is not the request's.
      {R"({"payload":{"id":"inner"},"type":"t"})", "", "missing field \"id\""},
      {"\xEF\xBB\xBF{\"id\":\"x\",\"type\":\"t\"}", "", "byte-order mark"},
      {"{\"id\":\"x\",\"type\":\"\xFF\"}", "", "parse error"},
      {R"({"id":"deep","type":"t","payload":)" + nested(128) + "}", "", "nesting deeper than 128 levels"},
      {R"({"id":"deep","type":"t","extra":)" + nested(128) + "}", "", "nesting deeper than 128 levels"},
      {nested(100000), "", "nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = decode_request(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().id, c.id);
    EXPECT_EQ(r.error().error.code, "BAD_REQUEST");
    EXPECT_TRUE(r.error().error.message.starts_with("invalid request: ")) << r.error().error.message;
    // A search rather than a comparison, so a row may give just the part of the reason it is
    // about.
    EXPECT_NE(r.error().error.message.find(c.reason), std::string::npos) << r.error().error.message;
  }
}

TEST(AnswerTextTest, IsCompactWithKeysInByteOrder) {
  // The keys are given out of order. Byte order puts "Beta" first, as 'B' is 0x42 and 'a' is 0x61,
  // and it applies inside nested objects too, while arrays keep their order.
  json payload = json::parse(R"({"zeta":1,"alpha":{"b":[true,null],"a":"x y"},"Beta":2})");
  EXPECT_EQ(answer_text("r1", payload),
            R"({"id":"r1","ok":true,"payload":{"Beta":2,"alpha":{"a":"x y","b":[true,null]},"zeta":1}})");
  EXPECT_EQ(answer_text("r2", std::unexpected(AppError::make("BAD_REQUEST", "invalid request: \"x\""))),
            R"({"error":{"code":"BAD_REQUEST","message":"invalid request: \"x\""},"id":"r2","ok":false})");
  // The text written directly is the response object's compact text.
  for (const Result<json>& r : {Result<json>(payload), Result<json>(json(nullptr)), Result<json>(json("\u00e9\n")),
                                Result<json>(std::unexpected(AppError::make("E-X", "m\"\u0001")))}) {
    EXPECT_EQ(answer_text("i\"d", r), compact_json(response_json("i\"d", r)));
  }
  // A payload given as its text is written as it stands.
  std::string out = "before";
  append_answer_with_payload_text(out, "i\"d", compact_json(payload));
  EXPECT_EQ(out, "before" + answer_text("i\"d", payload));
  EXPECT_EQ(compact_json(event_json("launcher.shutdown", json{{"restartInSec", 10}, {"reason", "update"}})),
            R"({"event":"launcher.shutdown","payload":{"reason":"update","restartInSec":10}})");
}

TEST(AnswerTextTest, AnAnswerOverTheFrameLimitBecomesAnErrorForTheSameId) {
  // {"id":"x","ok":true,"payload":"..."} is 34 bytes around the text.
  const std::size_t around = std::string(R"({"id":"x","ok":true,"payload":""})").size();
  // An 'a' needs no escaping, so each adds one byte and the body comes to exactly 65,536, the
  // largest size allowed.
  std::string fits(kMaxFrameBody - around, 'a');
  EXPECT_EQ(answer_text("x", json(fits)).size(), kMaxFrameBody);

  std::string over(kMaxFrameBody - around + 1, 'a');
  json answer = json::parse(answer_text("x", json(over)));
  EXPECT_EQ(answer["id"], "x");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"]["code"], "RESPONSE_TOO_LARGE");
  EXPECT_EQ(answer["error"]["message"], "the answer of 65537 bytes is larger than the 65536-byte frame limit");
  std::string as_text;
  append_answer_with_payload_text(as_text, "x", compact_json(json(over)));
  EXPECT_EQ(as_text, answer_text("x", json(over)));

  // Escaping makes an id of control characters six times longer: too long to repeat at all.
  std::string long_id(20000, '\x01');
  // 20,000 characters at six bytes each make 120,000, so an error repeating the id would not fit
  // either and the id falls back to "".
  std::string text = answer_text(long_id, json(nullptr));
  EXPECT_LE(text.size(), kMaxFrameBody);
  answer = json::parse(text);
  EXPECT_EQ(answer["id"], "");
  EXPECT_EQ(answer["error"]["code"], "RESPONSE_TOO_LARGE");
}

TEST(AnswerTextTest, TextThatIsNotUtf8IsReplacedNotThrown) {
  // The byte 0xFF occurs nowhere in UTF-8, and nlohmann's dump throws on it by default. The three
  // bytes looked for below are U+FFFD, the replacement character.
  std::string text = answer_text("x", std::unexpected(AppError::make("E-SYS-001", "read /tmp/\xFF: gone")));
  EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(FrameDecoderTest, CutsFragmentedAndPipelinedStreams) {
  std::string stream = encode_frame("one") + encode_frame("") + encode_frame(std::string(kMaxFrameBody, 'x')) +
                       encode_frame("{\"id\":\"4\"}");
  const std::vector<std::string> expected = {"one", "", std::string(kMaxFrameBody, 'x'), "{\"id\":\"4\"}"};
  // One byte at a time splits every header, 3 bytes leave the first header incomplete, 4096
  // spreads the large body over many feeds, and the last size delivers all four frames at once.
  // The stream is 65,565 bytes long, so with 4096 the final piece has only 29.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameDecoder decoder;
    // Owned copies: a body is a view into the decoder's buffer and is valid only until the next
    // feed, while these are compared after the last one.
    std::vector<std::string> got;
    std::string_view body;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      decoder.feed(stream.data() + at, std::min(chunk, stream.size() - at));
      while (decoder.next(body) == FrameDecoder::Status::frame) got.emplace_back(body);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(FrameDecoderTest, ALengthOverTheLimitStopsTheStreamForGood) {
  FrameDecoder decoder;
  std::string_view body;
  // 65,537 is the bytes 01 00 01 00. Two of them do not give the length yet; with all four the
  // decoder refuses without waiting for any of the body.
  auto header = frame_header(static_cast<std::uint32_t>(kMaxFrameBody + 1));
  decoder.feed(header.data(), 2);
  EXPECT_EQ(decoder.next(body), FrameDecoder::Status::need_more);
  decoder.feed(header.data() + 2, 2);
  EXPECT_EQ(decoder.next(body), FrameDecoder::Status::too_large);
  std::string more = encode_frame("later");
  decoder.feed(more.data(), more.size());
  EXPECT_EQ(decoder.next(body), FrameDecoder::Status::too_large);

  FrameDecoder huge;
  // Read as unsigned this is 4,294,967,295. A length taken as signed would be -1 and slip under
  // the limit check.
  const char max_header[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
  huge.feed(max_header, 4);
  EXPECT_EQ(huge.next(body), FrameDecoder::Status::too_large);
}

TEST(LogClipTest, CutsClientTextAtACharacterBoundary) {
  EXPECT_EQ(log_clip("ping"), "ping");
  EXPECT_EQ(log_clip(std::string(128, 'a')), std::string(128, 'a'));
  // The mark comes on top of the 128 bytes: it takes three in UTF-8, so the result is 131 long.
  // Exactly 128 bytes get no mark.
  EXPECT_EQ(log_clip(std::string(129, 'a')), std::string(128, 'a') + "\u2026");
  // 127 ASCII bytes, then a two-byte letter that would be split at byte 128.
  std::string text = std::string(127, 'a') + "\xC3\xA9" + "tail";
  // The letter would fill bytes 128 and 129, so it is dropped whole and 127 bytes stay; a lone
  // 0xC3 would leave the clipped text invalid UTF-8.
  EXPECT_EQ(log_clip(text), std::string(127, 'a') + "\u2026");
}

}  // namespace
}  // namespace orvane::link
