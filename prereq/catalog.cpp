/*
 * Turns the JSON text of a prerequisite catalog into typed Catalog, Component and Detect records,
 * and offers lookup by id and a check for relative paths found in a catalog. Parsing runs
 * downwards: the text becomes a JSON document, read_catalog walks its components, and each nested
 * reader wraps its map in an Obj that knows its own position. The first fault stops the whole read
 * and travels up as text, and parse_prereq_catalog gives it the catalog error code. The readers
 * hold pointers into the JSON document, so it must outlive them, while the finished records own
 * their strings. Fields are looked up by name, so a key that no reader asks for goes unnoticed.
 */
#include "prereq/catalog.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error_codes.h"
#include "core/json.h"

namespace orvane::prereq {

namespace {

using nlohmann::json;

// A reading fault: where it is ("components[3].ok_exit") and what it is.
struct Fault {
  std::string text;
};

// Result type of the internal readers. It carries bare text; the error code is added once, in
// parse_prereq_catalog.
template <class T>
using Read = std::expected<T, Fault>;

// Describes the value found for the "invalid type" faults. Booleans and numbers are shown with
// their value, strings, arrays and maps by type alone, so a fault stays short however large the
// value is.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// One JSON object being read as a record; `where` names it in faults.
class Obj {
 public:
  // The way in for outside callers, as the constructor is private: an Obj therefore always wraps a
  // map, and the lookups in find can rely on that. It keeps a pointer to v, not a copy.
  static Read<Obj> open(const json& v, std::string where) {
    if (!v.is_object()) return std::unexpected(invalid(v, where, "a map"));
    return Obj(v, std::move(where));
  }

  // Builds the position of a child: "detect" inside "components[3]" gives "components[3].detect".
  // The root has an empty position, so its keys stand alone without a leading dot.
  std::string at(std::string_view key) const {
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
  }

  // The value of `key`, nothing when absent. A null is returned as it stands.
  const json* find(std::string_view key) const {
    auto it = v_->find(std::string(key));
    return it == v_->end() ? nullptr : &*it;
  }

  // Checks presence alone. A null passes here and is turned down later by the typed check, as
  // "invalid type: null".
  Read<const json*> required(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) return std::unexpected(Fault{fmt::format("{}missing field `{}`", prefix(), key)});
    return v;
  }

  Read<std::string> text(std::string_view key) const {
    auto v = required(key);
    if (!v) return std::unexpected(v.error());
    return as_text(**v, at(key));
  }
  // The fallback covers an absent key and nothing else. A null or a number under the key is a
  // fault, unlike in nullable_text.
  Read<std::string> text_or(std::string_view key, std::string fallback) const {
    const json* v = find(key);
    return v ? as_text(*v, at(key)) : Read<std::string>(std::move(fallback));
  }
  // Absent or null: nothing.
  Read<std::optional<std::string>> nullable_text(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    auto t = as_text(*v, at(key));
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
  }

  template <class Int>
  Read<Int> integer(std::string_view key) const {
    auto v = required(key);
    if (!v) return std::unexpected(v.error());
    return as_int<Int>(**v, at(key));
  }
  // Absence and null give an empty optional, so a written 0 stays distinct from no value.
  template <class Int>
  Read<std::optional<Int>> nullable_integer(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<Int>{};
    auto n = as_int<Int>(*v, at(key));
    if (!n) return std::unexpected(n.error());
    return std::optional<Int>(*n);
  }

  Read<bool> flag_or(std::string_view key, bool fallback) const {
    const json* v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) return std::unexpected(invalid(*v, at(key), "a boolean"));
    return v->get<bool>();
  }

  // One integer read as a list of it, or an array of integers; absent: empty.
  template <class Int>
  Read<std::vector<Int>> one_or_many(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) return std::vector<Int>{};
    const std::string where = at(key);
    // The fault for a value that is neither an integer nor an array of integers, null and 3.0
    // included. An integer of the right kind but out of range gets the fault of as_int instead,
    // with the list's position and no index.
    const Fault no_variant{where + ": data did not match any variant of untagged enum OneOrMany"};
    if (v->is_number_integer()) {
      auto n = as_int<Int>(*v, where);
      if (!n) return std::unexpected(n.error());
      return std::vector<Int>{*n};
    }
    if (!v->is_array()) return std::unexpected(no_variant);
    std::vector<Int> out;
    for (const json& e : *v) {
      if (!e.is_number_integer()) return std::unexpected(no_variant);
      auto n = as_int<Int>(e, where);
      if (!n) return std::unexpected(n.error());
      out.push_back(*n);
    }
    return out;
  }

  // The key must be present, but the array may be empty. Faults name the element, as in
  // "components[0].detect.files[2]".
  Read<std::vector<std::string>> text_list(std::string_view key) const {
    auto v = required(key);
    if (!v) return std::unexpected(v.error());
    const std::string where = at(key);
    if (!(*v)->is_array()) return std::unexpected(invalid(**v, where, "a sequence"));
    std::vector<std::string> out;
    std::size_t i = 0;
    for (const json& e : **v) {
      auto t = as_text(e, fmt::format("{}[{}]", where, i++));
      if (!t) return std::unexpected(t.error());
      out.push_back(std::move(*t));
    }
    return out;
  }

  // Public and static because the readers also need it for values that are not maps, such as an
  // array that is checked before its loop. An empty position leaves out the colon.
  static Fault invalid(const json& v, const std::string& where, std::string_view expected) {
    return Fault{
        fmt::format("{}{}invalid type: {}, expected {}", where, where.empty() ? "" : ": ", type_name(v), expected)};
  }

 private:
  Obj(const json& v, std::string where) : v_(&v), where_(std::move(where)) {}

  std::string prefix() const { return where_.empty() ? std::string() : where_ + ": "; }

  static Read<std::string> as_text(const json& v, const std::string& where) {
    if (!v.is_string()) return std::unexpected(invalid(v, where, "a string"));
    return v.get<std::string>();
  }

  // Converts with a range check, so a value that does not fit becomes a fault and is never cut
  // down to size.
  template <class Int>
  static Read<Int> as_int(const json& v, const std::string& where) {
    using L = std::numeric_limits<Int>;
    constexpr std::string_view kind = std::is_signed_v<Int> ? "i" : "u";
    // Names the type for the fault text. digits leaves out the sign bit, so a signed type adds
    // one: int32_t has 31 and gives "i32", uint32_t has 32 and gives "u32".
    const std::string expected = fmt::format("{}{}", kind, L::digits + (std::is_signed_v<Int> ? 1 : 0));
    // This test must come before is_number_integer, which is true for unsigned values as well.
    // Read as int64_t, a value above that type's maximum would come out wrong.
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(L::max())) {
        return std::unexpected(Fault{fmt::format("{}: invalid value: integer `{}`, expected {}", where, n, expected)});
      }
      return static_cast<Int>(n);
    }
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      // The n > 0 guard keeps negative numbers out of the unsigned comparison, where they would
      // wrap to huge values. With int32_t, -5 passes both tests; with uint32_t the minimum is 0,
      // so -5 fails the first.
      if (n < static_cast<std::int64_t>(L::min()) ||
          (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(L::max()))) {
        return std::unexpected(Fault{fmt::format("{}: invalid value: integer `{}`, expected {}", where, n, expected)});
      }
      return static_cast<Int>(n);
    }
    return std::unexpected(invalid(v, where, fmt::format("an integer ({})", expected)));
  }

  const json* v_;
  std::string where_;
};

// Evaluates expr once, returns its fault from the enclosing function, or else declares var with
// the value moved out. It expands to several statements and also declares var_read, so it needs a
// braced scope and a name not yet used there.
#define PRQ_TRY(var, expr)                                     \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = std::move(*var##_read)

Read<RegRef> read_reg_ref(const json& v, std::string where) {
  PRQ_TRY(o, Obj::open(v, std::move(where)));
  RegRef r;
  PRQ_TRY(hive, o.text("hive"));
  PRQ_TRY(view, o.integer<std::uint32_t>("view"));
  PRQ_TRY(key, o.text("key"));
  PRQ_TRY(value, o.text("value"));
  r.hive = std::move(hive);
  r.view = view;
  r.key = std::move(key);
  r.value = std::move(value);
  return r;
}

constexpr std::string_view kKinds =
    "`registry_dword_min`, `registry_name_prefix`, `registry_string`, `files_exist`, `launcher_marker`";

// Reads "kind" first, since it decides which other fields are required and which rule type is
// stored in d.rule. A new kind needs a branch here and an entry in kKinds, which serves the fault
// text alone.
Read<Detect> read_detect(const json& v, std::string where) {
  PRQ_TRY(o, Obj::open(v, std::move(where)));
  PRQ_TRY(kind, o.text("kind"));
  Detect d;
  if (kind == "registry_dword_min") {
    Detect::RegistryDwordMin r;
    PRQ_TRY(hive, o.text("hive"));
    PRQ_TRY(view, o.integer<std::uint32_t>("view"));
    PRQ_TRY(key, o.text("key"));
    PRQ_TRY(value, o.text("value"));
    PRQ_TRY(min, o.integer<std::uint64_t>("min"));
    r.hive = std::move(hive);
    r.view = view;
    r.key = std::move(key);
    r.value = std::move(value);
    r.min = min;
    // The extra condition is optional, and null counts as absent. Once present it must be
    // complete, with both "value" and "eq".
    if (const json* req = o.find("require"); req != nullptr && !req->is_null()) {
      PRQ_TRY(ro, Obj::open(*req, o.at("require")));
      PRQ_TRY(rv, ro.text("value"));
      PRQ_TRY(eq, ro.integer<std::uint64_t>("eq"));
      r.require = Require{std::move(rv), eq};
    }
    d.rule = std::move(r);
  } else if (kind == "registry_name_prefix") {
    Detect::RegistryNamePrefix r;
    PRQ_TRY(hive, o.text("hive"));
    PRQ_TRY(view, o.integer<std::uint32_t>("view"));
    PRQ_TRY(key, o.text("key"));
    PRQ_TRY(prefix, o.text("prefix"));
    r.hive = std::move(hive);
    r.view = view;
    r.key = std::move(key);
    r.prefix = std::move(prefix);
    d.rule = std::move(r);
  } else if (kind == "registry_string") {
    Detect::RegistryString r;
    PRQ_TRY(any, o.required("any"));
    if (!any->is_array()) return std::unexpected(Obj::invalid(*any, o.at("any"), "a sequence"));
    std::size_t i = 0;
    for (const json& e : *any) {
      // i++ sits inside a macro argument, which is fine because the macro uses its expression once
      // per pass.
      PRQ_TRY(ref, read_reg_ref(e, fmt::format("{}[{}]", o.at("any"), i++)));
      r.any.push_back(std::move(ref));
    }
    PRQ_TRY(ne, o.nullable_text("not_equal"));
    r.not_equal = std::move(ne);
    d.rule = std::move(r);
  } else if (kind == "files_exist") {
    Detect::FilesExist r;
    PRQ_TRY(dirs, o.text_list("dirs"));
    PRQ_TRY(files, o.text_list("files"));
    r.dirs = std::move(dirs);
    r.files = std::move(files);
    d.rule = std::move(r);
  } else if (kind == "launcher_marker") {
    d.rule = Detect::LauncherMarker{};
  } else {
    return std::unexpected(
        Fault{fmt::format("{}: unknown variant `{}`, expected one of {}", o.at("kind"), kind, kKinds)});
  }
  return d;
}

Read<Extract> read_extract(const json& v, std::string where) {
  PRQ_TRY(o, Obj::open(v, std::move(where)));
  PRQ_TRY(dir, o.text("dir"));
  PRQ_TRY(args, o.text("args"));
  PRQ_TRY(run, o.text("run"));
  return Extract{std::move(dir), std::move(args), std::move(run)};
}

// Reads one entry of "components". Fields are checked in the order written here, so with several
// bad fields the earliest one read is reported.
Read<Component> read_component(const json& v, std::string where) {
  PRQ_TRY(o, Obj::open(v, std::move(where)));
  Component c;
  PRQ_TRY(id, o.text("id"));
  PRQ_TRY(name, o.text("name"));
  PRQ_TRY(file, o.text("file"));
  PRQ_TRY(url, o.text("url"));
  PRQ_TRY(verify, o.text_or("verify", "sha256"));
  // Required whatever "verify" says, so every component has to carry this field.
  PRQ_TRY(sha, o.text("sha256"));
  PRQ_TRY(size, o.integer<std::uint64_t>("size"));
  PRQ_TRY(version, o.text_or("version", ""));
  PRQ_TRY(args, o.text_or("args", ""));
  PRQ_TRY(detect_value, o.required("detect"));
  PRQ_TRY(detect, read_detect(*detect_value, o.at("detect")));
  // Both exit lists accept a single number or an array: 0 and [0] give the same list, and an
  // absent key gives an empty one.
  PRQ_TRY(ok_exit, o.one_or_many<std::int32_t>("ok_exit"));
  PRQ_TRY(reboot_exit, o.one_or_many<std::int32_t>("reboot_exit"));
  PRQ_TRY(optional, o.flag_or("optional", false));
  c.id = std::move(id);
  c.name = std::move(name);
  c.file = std::move(file);
  c.url = std::move(url);
  c.verify = std::move(verify);
  c.sha256 = std::move(sha);
  c.size = size;
  c.version = std::move(version);
  c.args = std::move(args);
  c.detect = std::move(detect);
  c.ok_exit = std::move(ok_exit);
  c.reboot_exit = std::move(reboot_exit);
  c.optional = optional;
  if (const json* e = o.find("extract"); e != nullptr && !e->is_null()) {
    PRQ_TRY(extract, read_extract(*e, o.at("extract")));
    c.extract = std::move(extract);
  }
  PRQ_TRY(min_os, o.nullable_integer<std::uint32_t>("min_os_build"));
  PRQ_TRY(max_os, o.nullable_integer<std::uint32_t>("max_os_build"));
  // The field is called requires_id because "requires" is a keyword in C++20.
  PRQ_TRY(requires_id, o.nullable_text("requires"));
  PRQ_TRY(primary, o.nullable_integer<std::uint32_t>("ui_primary_lang"));
  PRQ_TRY(langids, o.one_or_many<std::uint32_t>("ui_langids"));
  PRQ_TRY(langids_not, o.one_or_many<std::uint32_t>("ui_langids_not"));
  c.min_os_build = min_os;
  c.max_os_build = max_os;
  c.requires_id = std::move(requires_id);
  c.ui_primary_lang = primary;
  c.ui_langids = std::move(langids);
  c.ui_langids_not = std::move(langids_not);
  return c;
}

// Reads the root map, whose position is the empty string. One faulty component fails the whole
// catalog; no partial list is returned.
Read<Catalog> read_catalog(const json& v) {
  PRQ_TRY(o, Obj::open(v, ""));
  Catalog cat;
  PRQ_TRY(schema, o.integer<std::uint32_t>("schema"));
  PRQ_TRY(generated, o.text_or("generated", ""));
  PRQ_TRY(components, o.required("components"));
  if (!components->is_array()) return std::unexpected(Obj::invalid(*components, "components", "a sequence"));
  std::size_t i = 0;
  for (const json& e : *components) {
    PRQ_TRY(c, read_component(e, fmt::format("components[{}]", i++)));
    cat.components.push_back(std::move(c));
  }
  cat.schema = schema;
  cat.generated = std::move(generated);
  return cat;
}

#undef PRQ_TRY

// The UTF-8 byte order mark, three bytes long. It is removed before parsing because it is not part
// of the JSON grammar.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

Result<Catalog> parse_prereq_catalog(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto doc = parse_json_strict(text);
  if (!doc) return fail(codes::kPrereqCatalog, "prereq catalog: " + doc.error().message);
  auto cat = read_catalog(*doc);
  if (!cat) return fail(codes::kPrereqCatalog, "prereq catalog: " + cat.error().text);
  // Checked after the full read, so a catalog of another schema whose fields do not fit this
  // layout reports the field fault rather than the schema number.
  if (cat->schema != 2)
    return fail(codes::kPrereqCatalog, fmt::format("prereq catalog schema {} is not supported", cat->schema));
  // cat holds a different expected type, so its value is moved into the Result; without the move
  // the catalog would be copied.
  return std::move(*cat);
}

// Sends the built-in text through the same parser and checks as any other text, and parses it
// afresh on each call.
Result<Catalog> load_prereq_catalog() { return parse_prereq_catalog(builtin_catalog_text()); }

// Builds a path from "/"-separated text, piece by piece, and fails on the first piece it does not
// accept. "a/b.exe" gives two pieces. "/a", "a//b" and "a/" each produce an empty piece and are
// refused, as is an empty text.
Result<std::filesystem::path> catalog_relative_path(std::string_view text) {
  auto unsafe = [text] { return fail(codes::kPrereqCatalog, fmt::format("unsafe path in catalog: {}", text)); };
  if (text.empty()) return unsafe();
  std::filesystem::path out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view piece =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "." and ".." would let the path stay in place or climb out of its base directory. On Windows
    // a colon can introduce a drive and a backslash is a separator, so either could hide further
    // path parts inside one piece.
    if (piece.empty() || piece == "." || piece == ".." || piece.find_first_of(":\\") != std::string_view::npos ||
        piece.find('\0') != std::string_view::npos) {
      return unsafe();
    }
    out /= std::string(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Linear search with an exact, case-sensitive match; with duplicate ids the first one wins, and an
// unknown id gives nullptr. The pointer leads into the catalog's own list, so it is valid only
// while that catalog lives and its list is unchanged.
const Component* find_component(const Catalog& catalog, std::string_view id) {
  for (const auto& c : catalog.components) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace orvane::prereq
