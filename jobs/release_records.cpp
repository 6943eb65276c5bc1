/*
 * Turns release and bundle records from JSON into plain structs and back, and decides whether a
 * bundle may be acted on. Each reader opens the value with its field names in order, collects the
 * fields through a FieldReader, and returns either the finished struct or the first error. The
 * writers set keys in that same order. Reading checks only shape and type; paths, digests,
 * addresses and sums are judged by check_bundle, so it has to run on what read_bundle returns. The
 * only shared state is a locale loaded on first use.
 */
#include "jobs/release_records.h"

#include <algorithm>
#include <array>
#include <limits>
#include <locale>
#include <unordered_set>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace orvane::jobs {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// True when the field (at `index` in the array form) is given and is null: absent and null read
// alike elsewhere, but a few fields accept absence and not null.
bool given_as_null(const json& value, std::string_view field, std::size_t index) {
  // The index must equal the field's place in the list given to JsonRecord::open. For "size" of
  // Installer that is 2, so ["u", "h", null] is caught while the shorter ["u", "h"] counts as
  // absent.
  if (value.is_object()) {
    const auto it = value.find(std::string(field));
    return it != value.end() && it->is_null();
  }
  return value.is_array() && index < value.size() && value[index].is_null();
}

AppError null_field(std::string_view field, std::string_view record) {
  return AppError::make("E-SYS-001", fmt::format("invalid field \"{}\" of {}: expected {}, found null", field,
                                                 record, field == "size" ? "a non-negative integer" : "a string"));
}

template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// Reads one field into `out`; the first error wins and later reads are skipped.
struct FieldReader {
  std::optional<AppError> error;

  // The argument is already computed when it arrives here, so a call made after an error only has
  // its result dropped. On an error `out` keeps its earlier value, and the caller must look at
  // `error` before using the struct.
  template <class T>
  void take(Result<T> got, T& out) {
    if (error) return;
    if (!got) {
      error = std::move(got.error());
      return;
    }
    out = std::move(*got);
  }
};

// Lower-cases a path for the duplicate check: every character by its Unicode lower-case
// mapping (C.UTF-8 character classes), bytes that are not UTF-8 kept as they are.
std::string lower_path(std::string_view text) {
  // Loaded once, on the first call, because building a named locale is costly. Where C.UTF-8 is
  // not installed the constructor throws and the classic locale stands in, so only ASCII letters
  // can then be relied on to fold.
  static const std::locale utf8 = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return std::locale::classic();
    }
  }();
  const auto& facet = std::use_facet<std::ctype<wchar_t>>(utf8);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The top bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte such as 0x89 matches no pattern and gets 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // The length test comes before validation so that a sequence cut off at the end is kept byte
    // by byte. Moving on by one byte lets decoding pick up again at the next good character.
    if (len == 0 || i + len > text.size() || !is_valid_utf8(text.substr(i, len))) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // The lead byte gives its low bits and each later byte adds six. For C3 89 that is 0x03 << 6 |
    // 0x09 = 0xC9, which folds to 0xE9 and is written back as C3 A9.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    const auto lowered = static_cast<char32_t>(facet.tolower(static_cast<wchar_t>(cp)));
    // The output length follows the folded value, not the input length, since the two can differ:
    // the Kelvin sign U+212A takes three bytes and folds to the single byte "k". The input
    // position still moves by `len`.
    if (lowered < 0x80) {
      out.push_back(static_cast<char>(lowered));
    } else if (lowered < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (lowered >> 6)));
      out.push_back(static_cast<char>(0x80 | (lowered & 0x3F)));
    } else if (lowered < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (lowered >> 12)));
      out.push_back(static_cast<char>(0x80 | ((lowered >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lowered & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (lowered >> 18)));
      out.push_back(static_cast<char>(0x80 | ((lowered >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((lowered >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lowered & 0x3F)));
    }
    i += len;
  }
  return out;
}

bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool reserved_stem(std::string_view part) {
  // Only the text before the first dot counts, so "con.tar.gz" gives "CON" and is reserved, while
  // "com10" has five characters and is not.
  std::string stem(part.substr(0, part.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

}  // namespace

Result<Installer> read_installer(const json& value) {
  auto rec = JsonRecord::open(value, "Installer", {"url", "sha256", "size", "installedSize", "silentArgs", "repairArgs"});
  if (!rec) return fail(std::move(rec.error()));
  // Checked before the reads because the optional read below would turn a null into absence, and
  // so into a size of 0.
  if (given_as_null(value, "size", 2)) return fail(null_field("size", "Installer"));
  Installer out;
  FieldReader r;
  r.take(rec->required_string("url"), out.url);
  r.take(rec->required_string("sha256"), out.sha256);
  std::optional<std::uint64_t> size;
  r.take(rec->optional_u64("size"), size);
  out.size = size.value_or(0);
  r.take(rec->optional_u64("installedSize"), out.installedSize);
  r.take(rec->optional_string("silentArgs"), out.silentArgs);
  r.take(rec->optional_string("repairArgs"), out.repairArgs);
  if (r.error) return fail(std::move(*r.error));
  return out;
}

Result<Release> read_release(const json& value) {
  auto rec = JsonRecord::open(value, "Release",
                              {"version", "date", "channel", "notes", "installer", "requiresClose", "minLauncher",
                               "revoked", "securityFix"});
  if (!rec) return fail(std::move(rec.error()));
  Release out;
  FieldReader r;
  r.take(rec->required_string("version"), out.version);
  r.take(rec->optional_string("date"), out.date);
  r.take(rec->optional_string("channel"), out.channel);
  r.take(rec->optional_string("notes"), out.notes);
  // The installer is looked up only while no error is held, so a bad earlier field is the one
  // reported. An error inside the installer passes through unchanged and names Installer, not
  // Release.
  if (!r.error) {
    auto inst = rec->required("installer");
    if (!inst) {
      r.error = std::move(inst.error());
    } else {
      r.take(read_installer(*inst), out.installer);
    }
  }
  r.take(rec->optional_bool("requiresClose"), out.requiresClose);
  r.take(rec->optional_string("minLauncher"), out.minLauncher);
  r.take(rec->optional_bool("revoked"), out.revoked);
  r.take(rec->optional_bool("securityFix"), out.securityFix);
  if (r.error) return fail(std::move(*r.error));
  return out;
}

Result<BundleFile> read_bundle_file(const json& value) {
  auto rec = JsonRecord::open(value, "BundleFile", {"path", "size", "sha256", "url"});
  if (!rec) return fail(std::move(rec.error()));
  BundleFile out;
  FieldReader r;
  r.take(rec->required_string("path"), out.path);
  r.take(rec->required_u64("size"), out.size);
  r.take(rec->required_string("sha256"), out.sha256);
  r.take(rec->required_string("url"), out.url);
  if (r.error) return fail(std::move(*r.error));
  return out;
}

Result<Bundle> read_bundle(const json& value) {
  auto rec = JsonRecord::open(value, "Bundle",
                              {"product", "channel", "os", "arch", "version", "published", "notes", "exe",
                               "totalSize", "files"});
  if (!rec) return fail(std::move(rec.error()));
  // Positions 5 and 6 count from zero in the list above; inserting a field before them means
  // changing these numbers too.
  if (given_as_null(value, "published", 5)) return fail(null_field("published", "Bundle"));
  if (given_as_null(value, "notes", 6)) return fail(null_field("notes", "Bundle"));
  Bundle out;
  FieldReader r;
  r.take(rec->required_string("product"), out.product);
  r.take(rec->required_string("channel"), out.channel);
  r.take(rec->required_string("os"), out.os);
  r.take(rec->required_string("arch"), out.arch);
  r.take(rec->required_string("version"), out.version);
  std::optional<std::string> text;
  r.take(rec->optional_string("published"), text);
  out.published = text.value_or("");
  // `text` serves two fields, and take leaves its target alone once an error is held, so it is
  // emptied between them.
  text.reset();
  r.take(rec->optional_string("notes"), text);
  out.notes = text.value_or("");
  r.take(rec->required_string("exe"), out.exe);
  r.take(rec->required_u64("totalSize"), out.totalSize);
  if (!r.error) {
    auto files = rec->required("files");
    if (!files) {
      r.error = std::move(files.error());
    } else if (!files->is_array()) {
      r.error = AppError::make("E-SYS-001", fmt::format("invalid field \"files\" of Bundle: expected an array, found {}",
                                                        files->type_name()));
    } else {
      // The first bad file ends the loop; the files read so far are dropped with `out`, so a
      // caller never gets a partial list.
      for (const auto& f : *files) {
        auto file = read_bundle_file(f);
        if (!file) {
          r.error = std::move(file.error());
          break;
        }
        out.files.push_back(std::move(*file));
      }
    }
  }
  if (r.error) return fail(std::move(*r.error));
  return out;
}

ordered_json installer_json(const Installer& i) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output. The plain json type would sort the keys.
  ordered_json j = ordered_json::object();
  j["url"] = i.url;
  j["sha256"] = i.sha256;
  j["size"] = i.size;
  j["installedSize"] = or_null(i.installedSize);
  j["silentArgs"] = or_null(i.silentArgs);
  j["repairArgs"] = or_null(i.repairArgs);
  return j;
}

ordered_json release_json(const Release& r) {
  ordered_json j = ordered_json::object();
  j["version"] = r.version;
  j["date"] = or_null(r.date);
  j["channel"] = or_null(r.channel);
  j["notes"] = or_null(r.notes);
  j["installer"] = installer_json(r.installer);
  j["requiresClose"] = or_null(r.requiresClose);
  j["minLauncher"] = or_null(r.minLauncher);
  j["revoked"] = or_null(r.revoked);
  j["securityFix"] = or_null(r.securityFix);
  return j;
}

ordered_json bundle_file_json(const BundleFile& f) {
  ordered_json j = ordered_json::object();
  j["path"] = f.path;
  j["size"] = f.size;
  j["sha256"] = f.sha256;
  j["url"] = f.url;
  return j;
}

ordered_json bundle_json(const Bundle& b) {
  ordered_json j = ordered_json::object();
  j["product"] = b.product;
  j["channel"] = b.channel;
  j["os"] = b.os;
  j["arch"] = b.arch;
  j["version"] = b.version;
  j["published"] = b.published;
  j["notes"] = b.notes;
  j["exe"] = b.exe;
  j["totalSize"] = b.totalSize;
  // Starts as an array so that a bundle without files is written as [] and not null, which
  // read_bundle would refuse.
  ordered_json files = ordered_json::array();
  for (const auto& f : b.files) files.push_back(bundle_file_json(f));
  j["files"] = std::move(files);
  return j;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 240) return false;
  if (path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  // Walks the parts between slashes. "a/b/" yields "a", "b" and an empty last part, so a trailing
  // slash is refused just like "a//b".
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (const char c : part) {
      // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
      // pass for control characters, refusing every non-ASCII name.
      if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\"*:<>?|").find(c) != std::string_view::npos) {
        return false;
      }
    }
    // `part` is known to be non-empty from the test above, which back() needs.
    if (part.back() == ' ' || part.back() == '.') return false;
    if (reserved_stem(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Status check_bundle(const Bundle& bundle, std::string_view app_id) {
  std::unordered_set<std::string> seen;
  std::uint64_t total = 0;
  for (const auto& f : bundle.files) {
    if (!is_safe_relative_path(f.path)) return fail("E-UPD-002", "unsafe path in bundle: " + quote_text(f.path));
    // The insert is itself the duplicate test: "Bin/App" and "bin/app" fold to one key, so the
    // second is not inserted. The set is used again below to find the program.
    if (!seen.insert(lower_path(f.path)).second) return fail("E-UPD-002", f.path + " is listed twice");
    if (!is_lower_hex64(f.sha256)) return fail("E-UPD-002", f.path + ": sha256 must be 64 lowercase hex characters");
    if (!f.url.starts_with("https://")) return fail("E-UPD-002", f.path + ": only https addresses are installed from");
    // The sum stops at the largest 64-bit value instead of wrapping. With max - 5 reached and a
    // file of 10 bytes, wrapping would give 4, which a small `totalSize` could match.
    total = f.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + f.size;
  }
  // The lookup ignores case as well, so `exe` may differ in case from its file entry. A bundle
  // with an empty file list ends here, since nothing was added to `seen`.
  if (!is_safe_relative_path(bundle.exe) || !seen.contains(lower_path(bundle.exe))) {
    return fail("E-UPD-002", "the bundle does not contain its program " + quote_text(bundle.exe));
  }
  if (total != bundle.totalSize) return fail("E-UPD-002", "the bundle's total size does not add up");
  if (bundle.product != app_id) {
    return fail("E-UPD-002", fmt::format("asked for {}, the bundle is {}", app_id, bundle.product));
  }
  return {};
}

}  // namespace orvane::jobs
