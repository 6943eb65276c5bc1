// For orvane-link-echo-json (link_echo_server.c): each frame's body read by the JSON library the
// launcher reads requests with (nlohmann's SAX reader, strict, values passed over), so the echo
// server pays what reading a request costs there and nothing more.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Takes every event and keeps nothing.
struct PassOver {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
};

}  // namespace

extern "C" int orvane_echo_read_json(const char* body, std::size_t size) {
  PassOver reader;
  try {
    return json::sax_parse(body, body + size, &reader, json::input_format_t::json, true) ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}
