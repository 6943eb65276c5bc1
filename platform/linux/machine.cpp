/*
 * Gathers facts about the machine by reading small text files under a given root and parsing them.
 * The read_ functions handle the files and pass the text to parsers that work on strings alone, so
 * those can be tested without a file system. A file that cannot be read gives an empty or absent
 * value instead of an error. Display devices take the longest path: card folders in sysfs lead to
 * PCI ids, which are then looked up by name in the system's pci.ids list.
 */
#include "platform/machine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/linux/posix_util.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

// The lists read here are far smaller than this; a larger file is cut.
constexpr std::size_t kListLimit = std::size_t{8} << 20;

std::optional<std::string> read_whole(const fs::path& path, std::size_t limit = kListLimit) {
  return linux_util::read_whole_file(path, limit);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the same characters, so the text behind it must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `fn` with each line of `text`, without its line feed.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  // A final line feed does not produce an extra empty line, while empty lines in between are
  // passed on: "a\n\nb\n" gives "a", "" and "b". When `fn` returns false the walk stops.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!fn(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The value of an os-release assignment: quoted parts are joined with unquoted ones, as a shell
// would read them; nothing when a quote is not closed.
std::optional<std::string> os_release_value(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < raw.size()) {
        char d = raw[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        // Inside double quotes a backslash is dropped only before a double quote, backslash,
        // dollar sign or backtick; before another character, as in \n, both are kept.
        if (d == '\\' && i < raw.size() && std::string_view("\"\\$`").find(raw[i]) != std::string_view::npos)
          d = raw[i++];
        out.push_back(d);
      }
      if (!closed) return std::nullopt;
    } else if (c == '\'') {
      // Single quotes have no escapes, so the next single quote closes the part and backslashes
      // are copied as they are.
      auto end = raw.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(raw.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '\\' && i + 1 < raw.size()) {
      // Outside quotes the character after a backslash is taken literally, even a quote. A
      // backslash at the very end has nothing to escape and is kept by the branch below.
      out.push_back(raw[i + 1]);
      i += 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

bool is_hex4(std::string_view s) {
  return s.size() == 4 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// "0x8086\n" -> "8086".
std::string pci_id(const fs::path& file) {
  auto text = read_whole(file, 64);
  if (!text) return {};
  std::string_view id = trim(*text);
  if (id.starts_with("0x") || id.starts_with("0X")) id.remove_prefix(2);
  if (!is_hex4(id)) return {};
  std::string out(id);
  // lookup_pci_names compares ids exactly and pci.ids writes them in lower case, so "0x10DE" has
  // to become "10de".
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The number after "card", or nothing for other names ("card0-HDMI-A-1", "renderD128").
std::optional<unsigned> card_number(std::string_view name) {
  if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(name.data() + 4, name.data() + name.size(), n);
  // The digits must reach the end of the name: "card12" gives 12, while "card0-HDMI-A-1" stops at
  // the hyphen and is refused. A number too large for unsigned sets `ec`.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> fields;
  for_each_line(text, [&](std::string_view line) {
    // Trimming also takes the carriage return from files with CRLF endings, which would otherwise
    // end up in the value.
    line = trim(line);
    if (line.empty() || line.front() == '#') return true;
    auto eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) return true;
    std::string_view key = line.substr(0, eq);
    bool name_ok = std::all_of(key.begin(), key.end(),
                               [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    if (!name_ok) return true;
    // A later assignment replaces an earlier one, but one with an unclosed quote is skipped, so
    // the earlier value stays.
    if (auto value = os_release_value(line.substr(eq + 1))) fields[std::string(key)] = std::move(*value);
    return true;
  });
  return fields;
}

std::string os_release_name(const std::map<std::string, std::string>& fields) {
  auto get = [&](const char* key) -> std::string {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : std::string(trim(it->second));
  };
  // A pretty name that is blank after trimming counts as missing. NAME and VERSION_ID are then
  // joined, as in "Fedora 39", or whichever of the two exists stands alone.
  if (auto pretty = get("PRETTY_NAME"); !pretty.empty()) return pretty;
  std::string name = get("NAME");
  std::string version = get("VERSION_ID");
  if (name.empty()) return version;
  if (version.empty()) return name;
  return name + " " + version;
}

CpuFacts parse_cpuinfo(std::string_view text) {
  CpuFacts facts;
  bool brand_seen = false;
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view key = trim(line.substr(0, colon));
    if (key == "processor") {
      // Counting doubles as the position in the file: once a second "processor" line makes this 2,
      // a "model name" is no longer accepted, so the brand is the first processor's or stays
      // empty.
      ++facts.logical;
    } else if (key == "model name" && !brand_seen && facts.logical <= 1) {
      // The value as written after ": "; the caller trims it.
      std::string_view value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      facts.brand = std::string(value);
      brand_seen = true;
    }
    return true;
  });
  return facts;
}

std::optional<std::uint64_t> parse_meminfo_total(std::string_view text) {
  std::optional<std::uint64_t> total;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with("MemTotal:")) return true;
    std::string_view rest = trim(line.substr(9));
    std::uint64_t kib = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    // Returning false ends the walk with `total` still unset, so a malformed MemTotal line gives
    // no value and later lines are not tried.
    if (ec != std::errc()) return false;
    std::string_view unit = trim(std::string_view(end, rest.data() + rest.size() - end));
    // The bound keeps the multiplication by 1024 from wrapping around; 2 kB becomes 2048 bytes.
    if (unit != "kB" || kib > UINT64_MAX / 1024) return false;
    total = kib * 1024;
    return false;
  });
  return total;
}

// Both ids must be four lower-case hex digits, as pci_id returns them. Vendor lines start at the
// margin, their devices follow after one tab, and subsystems after two. A vendor found without the
// device still gives its name.
PciNames lookup_pci_names(std::string_view pci_ids_text, std::string_view vendor_id, std::string_view device_id) {
  PciNames names;
  bool in_vendor = false;
  // A name follows its id after two blanks.
  auto name_of = [](std::string_view rest) { return std::string(trim(rest)); };
  for_each_line(pci_ids_text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return true;
    if (line.front() != '\t') {
      if (in_vendor) return false;               // the vendor's devices have ended
      // Class lines have the same tabbed layout as vendors, so the search has to end before them.
      if (line.starts_with("C ")) return false;  // the device classes follow the vendors
      if (line.size() > 4 && line.substr(0, 4) == vendor_id && is_blank(line[4])) {
        names.vendor = name_of(line.substr(4));
        in_vendor = true;
      }
      return true;
    }
    // A second tab marks a subsystem line, whose ids must not be taken for a device. Six
    // characters are the least that hold the tab, four digits and a blank.
    if (!in_vendor || line.size() < 6 || line[1] == '\t') return true;
    if (line.substr(1, 4) == device_id && is_blank(line[5])) {
      names.device = name_of(line.substr(5));
      return false;
    }
    return true;
  });
  return names;
}

std::optional<std::string> read_host_name(const fs::path& root) {
  auto text = read_whole(root / "proc/sys/kernel/hostname", 4096);
  if (!text) return std::nullopt;
  // One line feed, the kernel's own, is removed; other blanks remain part of the name.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

std::string read_os_name(const fs::path& root) {
  for (const char* rel : {"etc/os-release", "usr/lib/os-release"}) {
    // The first file that can be read decides, even when no name comes out of it.
    if (auto text = read_whole(root / rel, 1 << 20)) return os_release_name(parse_os_release(*text));
  }
  return {};
}

std::string read_kernel_release(const fs::path& root) {
  auto text = read_whole(root / "proc/sys/kernel/osrelease", 4096);
  return text ? std::string(trim(*text)) : std::string();
}

CpuFacts read_cpu(const fs::path& root) {
  auto text = read_whole(root / "proc/cpuinfo");
  return text ? parse_cpuinfo(*text) : CpuFacts{};
}

std::optional<std::uint64_t> read_total_memory(const fs::path& root) {
  auto text = read_whole(root / "proc/meminfo", 1 << 20);
  return text ? parse_meminfo_total(*text) : std::nullopt;
}

std::vector<DisplayDevice> read_display_devices(const fs::path& root) {
  std::vector<std::pair<unsigned, fs::path>> cards;
  std::error_code ec;
  // With `ec` passed to the constructor and to increment, a missing or failing folder ends the
  // loop instead of throwing.
  for (fs::directory_iterator it(root / "sys/class/drm", ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = card_number(it->path().filename().native())) cards.emplace_back(*n, it->path());
  }
  // Sorting by number puts card2 before card10, whatever order the folder lists them in.
  std::sort(cards.begin(), cards.end());

  std::optional<std::string> pci_ids;
  std::vector<DisplayDevice> devices;
  for (const auto& [n, card] : cards) {
    // "device" is a link; its resolved target ends in the device's name on its bus, which becomes
    // bus_name. A card without one is left out.
    fs::path device = fs::canonical(card / "device", ec);
    if (ec) continue;
    DisplayDevice d;
    d.bus_name = device.filename().string();
    d.vendor_id = pci_id(device / "vendor");
    d.device_id = pci_id(device / "device");
    // An id is of use only as a pair, so when either is missing both are cleared and the name
    // lookup is skipped.
    if (d.vendor_id.empty() || d.device_id.empty()) d.vendor_id.clear(), d.device_id.clear();
    if (!d.vendor_id.empty()) {
      // The list is read at the first device that has ids and kept for the rest. The empty string
      // stored when neither file can be read stops later devices from trying again.
      if (!pci_ids) {
        pci_ids = read_whole(root / "usr/share/misc/pci.ids", std::size_t{64} << 20);
        if (!pci_ids) pci_ids = read_whole(root / "usr/share/hwdata/pci.ids", std::size_t{64} << 20);
        if (!pci_ids) pci_ids = std::string();
      }
      auto names = lookup_pci_names(*pci_ids, d.vendor_id, d.device_id);
      d.vendor_name = std::move(names.vendor);
      d.device_name = std::move(names.device);
    }
    fs::path driver = fs::read_symlink(device / "driver", ec);
    // A device with no driver link is still reported, with its driver fields left empty.
    if (!ec) {
      d.driver = driver.filename().string();
      if (auto version = read_whole(root / "sys/module" / d.driver / "version", 4096)) {
        d.driver_version = std::string(trim(*version));
      }
    }
    ec.clear();
    devices.push_back(std::move(d));
  }
  return devices;
}

}  // namespace orvane::platform
