/*
 * Answers the questions that component detection asks about the running system: registry values,
 * system files, the Windows build, the interface language and the launcher's own markers. The
 * probe class reaches the registry and the environment through the ports in ProbeSources and keeps
 * no answers between calls, so each question is looked up anew. Whatever cannot be read comes back
 * as "absent", an empty list, false or 0, not as an error. The free functions below it do the
 * conversions and keep the markers file, which has_marker reads through read_prereq_markers.
 */
#include "prereq/probe.h"

#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace orvane::prereq {

namespace {

namespace fs = std::filesystem;
using platform::RegHive;
using platform::RegType;
using platform::RegView;

// The names are matched exactly, including case; any other hive makes the lookups report the value
// as absent.
std::optional<RegHive> hive_of(std::string_view hive) {
  if (hive == "HKLM") return RegHive::local_machine;
  if (hive == "HKCU") return RegHive::current_user;
  return std::nullopt;
}

// Anything other than 32, including 0, selects the 64-bit view.
RegView view_of(std::uint32_t view) { return view == 32 ? RegView::bits32 : RegView::bits64; }

// Appends one code point as one to four UTF-8 bytes; 0x20AC becomes E2 82 AC. It does not check
// for surrogates or values above 0x10FFFF, so the caller has to keep them out.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A language and the id of its default region, and the regions with ids of their own.
struct LangEntry {
  std::string_view lang;
  std::string_view region;  // empty: any region not listed
  std::uint16_t id;
};

// The search takes the first match, so the rows with a region must stand before the row of the
// same language with an empty region. "de" with "AT" gives 0x0C07 and "de" with "LU" falls through
// to 0x0407; with the general row first, the others would never be reached.
constexpr LangEntry kLanguages[] = {
    {"ar", "", 0x0401},   {"bg", "", 0x0402},   {"ca", "", 0x0403},   {"zh", "TW", 0x0404}, {"zh", "CN", 0x0804},
    {"zh", "HK", 0x0C04}, {"zh", "SG", 0x1004}, {"zh", "MO", 0x1404}, {"zh", "", 0x0804},   {"cs", "", 0x0405},
    {"da", "", 0x0406},   {"de", "AT", 0x0C07}, {"de", "CH", 0x0807}, {"de", "", 0x0407},   {"el", "", 0x0408},
    {"en", "GB", 0x0809}, {"en", "AU", 0x0C09}, {"en", "CA", 0x1009}, {"en", "", 0x0409},   {"es", "MX", 0x080A},
    {"es", "", 0x0C0A},   {"fi", "", 0x040B},   {"fr", "BE", 0x080C}, {"fr", "CA", 0x0C0C}, {"fr", "CH", 0x100C},
    {"fr", "", 0x040C},   {"he", "", 0x040D},   {"iw", "", 0x040D},   {"hu", "", 0x040E},   {"is", "", 0x040F},
    {"it", "", 0x0410},   {"ja", "", 0x0411},   {"ko", "", 0x0412},   {"nl", "BE", 0x0813}, {"nl", "", 0x0413},
    {"nb", "", 0x0414},   {"no", "", 0x0414},   {"nn", "", 0x0814},   {"pl", "", 0x0415},   {"pt", "PT", 0x0816},
    {"pt", "", 0x0416},   {"ro", "", 0x0418},   {"ru", "", 0x0419},   {"hr", "", 0x041A},   {"sk", "", 0x041B},
    {"sv", "", 0x041D},   {"th", "", 0x041E},   {"tr", "", 0x041F},   {"id", "", 0x0421},   {"uk", "", 0x0422},
    {"sl", "", 0x0424},   {"et", "", 0x0425},   {"lv", "", 0x0426},   {"lt", "", 0x0427},   {"vi", "", 0x042A},
    {"hi", "", 0x0439},   {"ms", "", 0x043E},
};

class RunningSystemProbe final : public SystemProbe {
 public:
  RunningSystemProbe(DataDirs dirs, ProbeSources sources) : dirs_(std::move(dirs)), src_(std::move(sources)) {}

  std::optional<std::uint32_t> read_dword(std::string_view hive, std::uint32_t view, std::string_view key,
                                          std::string_view value) const override {
    auto v = read(hive, view, key, value);
    // The size is checked before the four bytes are indexed, whatever type the value claims to
    // have.
    if (!v || v->data.size() != 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(v->data.data());
    // The bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned first, because
    // shifting it as an int could run into the sign bit.
    if (v->type == RegType::dword) return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
    if (v->type == RegType::dword_big_endian) return b[3] | (b[2] << 8) | (b[1] << 16) | (std::uint32_t{b[0]} << 24);
    return std::nullopt;
  }

  // Accepts the three text types. Variables in an expand_sz value are left as written, not
  // expanded.
  std::optional<std::string> read_string(std::string_view hive, std::uint32_t view, std::string_view key,
                                         std::string_view value) const override {
    auto v = read(hive, view, key, value);
    if (!v || (v->type != RegType::sz && v->type != RegType::expand_sz && v->type != RegType::multi_sz)) {
      return std::nullopt;
    }
    std::string text = utf16le_to_utf8(v->data);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The closing nulls are already gone, so only the separators between entries turn into line
    // breaks: "a", null, "b", null, null becomes "a", line break, "b". In the other text types an
    // inner null stays.
    if (v->type == RegType::multi_sz) {
      for (char& c : text) {
        if (c == '\0') c = '\n';
      }
    }
    return text;
  }

  std::vector<std::string> value_names(std::string_view hive, std::uint32_t view, std::string_view key) const override {
    const auto h = hive_of(hive);
    if (!h) return {};
    // A failed lookup and a key without values both give an empty list.
    return src_.registry->value_names(*h, view_of(view), key).value_or(std::vector<std::string>{});
  }

  bool system_file_exists(std::string_view folder_word, std::string_view file) const override {
    // windir is asked only when SystemRoot is not set; without either there is no folder to look
    // in and the file counts as missing.
    auto root = src_.env->get("SystemRoot");
    if (!root) root = src_.env->get("windir");
    if (!root) return false;
    std::string_view sub;
    if (folder_word == "system32") {
      sub = "System32";
    } else if (folder_word == "syswow64") {
      sub = "SysWOW64";
    } else {
      return false;
    }
    std::error_code ec;
    // The error_code form turns a failed lookup into false instead of an exception. A folder with
    // that name does not count.
    return fs::is_regular_file(fs::path(*root) / sub / fs::path(std::string(file)), ec);
  }

  std::uint32_t os_build() const override {
    auto text = read_string("HKLM", 64, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber");
    // The registry keeps the build number as text. 0 stands for "unknown", both when the value is
    // absent and when it is not a number.
    return text ? parse_build_number(*text) : 0;
  }

  std::uint16_t ui_langid() const override {
    // The usual order of precedence for locale variables. The first one that is not empty decides,
    // even if its language is not in the table: with LC_ALL=C and LANG=de_DE the answer is 0x0409,
    // not 0x0407.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      if (auto v = src_.env->get(name); v && !v->empty()) return langid_from_locale(*v);
    }
    return langid_from_locale("");
  }

  // Reads the file on each call, so a marker added after the probe was made is seen too.
  bool has_marker(std::string_view id) const override { return read_prereq_markers(dirs_.local).contains(id); }

 private:
  // The common path of read_dword and read_string; the type is not looked at here, each caller
  // checks it.
  std::optional<platform::RegValue> read(std::string_view hive, std::uint32_t view, std::string_view key,
                                         std::string_view value) const {
    const auto h = hive_of(hive);
    if (!h) return std::nullopt;
    return src_.registry->read_value(*h, view_of(view), key, value);
  }

  DataDirs dirs_;
  ProbeSources src_;
};

}  // namespace

std::shared_ptr<const SystemProbe> make_system_probe(DataDirs dirs, ProbeSources sources) {
  return std::make_shared<const RunningSystemProbe>(std::move(dirs), std::move(sources));
}

// Takes "_" or "-" before the region and compares case exactly. "de_AT.UTF-8" is first cut to
// "de_AT", then split into "de" and "AT", and gives 0x0C07.
std::uint16_t langid_from_locale(std::string_view locale) {
  // language[_REGION][.codeset][@modifier]
  const auto cut = locale.find_first_of(".@");
  if (cut != std::string_view::npos) locale = locale.substr(0, cut);
  std::string_view lang = locale;
  std::string_view region;
  if (const auto sep = locale.find_first_of("_-"); sep != std::string_view::npos) {
    lang = locale.substr(0, sep);
    region = locale.substr(sep + 1);
  }
  for (const auto& e : kLanguages) {
    if (e.lang == lang && (e.region.empty() || e.region == region)) return e.id;
  }
  // Unlisted languages, "C" and an empty locale all end here, with the same id as general English.
  return 0x0409;
}

std::uint32_t parse_build_number(std::string_view text) {
  text = trim_unicode(text);
  // from_chars does not accept a leading plus sign, so one is taken off first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // The whole text has to be digits that fit 32 bits: "19045" gives 19045, while "19045x", "-5"
  // and "99999999999" give 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// Never fails: an odd last byte is dropped, and half of a surrogate pair standing alone becomes
// U+FFFD. Null units are kept as null characters, which read_string relies on to separate entries.
std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&bytes](std::size_t i) {
    // Each byte goes through unsigned char, since a negative char would otherwise fill the high
    // bits of the unit.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // i + 1 is checked against the end before the next unit is read, so a high surrogate in last
    // place goes to the replacement branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips the
      // second half, which would otherwise be replaced as a lone one.
      put_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put_utf8(out, 0xFFFD);
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

// All or nothing: one entry that is not a text refuses the whole file. Repeated ids merge in the
// set, and less<> allows has_marker to search with a string_view without making a string.
Result<std::set<std::string, std::less<>>> parse_prereq_markers(std::string_view bytes) {
  ORVANE_ASSIGN_OR_RETURN(auto doc, parse_json_strict(bytes));
  if (!doc.is_array()) return fail(codes::kIo, fmt::format("the top level is {}, not an array", doc.type_name()));
  std::set<std::string, std::less<>> ids;
  for (const auto& e : doc) {
    if (!e.is_string()) return fail(codes::kIo, fmt::format("a marker is {}, not a text", e.type_name()));
    ids.insert(e.get<std::string>());
  }
  return ids;
}

std::set<std::string, std::less<>> read_prereq_markers(const std::filesystem::path& local_dir) {
  DataDirs dirs;
  dirs.local = local_dir;
  const auto path = dirs.prereq_markers_file();
  auto got = read_stored_file(path, parse_prereq_markers,
                              fmt::format("{} cannot be used, no component counts as marked: ", path_text(path)));
  // Without a usable value the set is empty, so the caller cannot tell "no markers" from "markers
  // not readable".
  return got.value.value_or(std::set<std::string, std::less<>>{});
}

// Adds to the stored ids and writes the whole list back, sorted and without repeats. Failures are
// logged and not returned, so the caller goes on either way.
void add_prereq_markers(const std::filesystem::path& local_dir, const std::vector<std::string>& ids,
                        const platform::Clock& clock) {
  DataDirs dirs;
  dirs.local = local_dir;
  const auto path = dirs.prereq_markers_file();
  auto current = read_for_update(path, parse_prereq_markers, clock);
  // If the present content cannot be read, nothing is written; a list made of the new ids alone
  // would wipe out the earlier markers.
  if (!current) {
    log("warn", "core",
        fmt::format("{}: not updated, {} left unmarked: {}", path_text(path), fmt::join(ids, ", "),
                    current.error().display()));
    return;
  }
  // A successful read may still hold no value; the list then starts empty.
  auto set = current->value_or(std::set<std::string, std::less<>>{});
  set.insert(ids.begin(), ids.end());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : set) list.push_back(id);
  if (auto written = write_json_pretty(path, list); !written) {
    log("warn", "core", fmt::format("{}: {}", path_text(path), written.error().display()));
  }
}

}  // namespace orvane::prereq
