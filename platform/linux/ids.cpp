/*
 * Supplies the machine's identifier and fresh random UUIDs through two process-wide objects, each
 * built on the first call of its accessor and shared by later callers. The identifier is read from
 * disk again on each request and trimmed. A file that is unreadable or blank counts as no
 * identifier.
 */
#include "platform/ids.h"

#include <uuid/uuid.h>

#include <fstream>
#include <sstream>

#include "platform/linux/posix_util.h"

namespace orvane::platform {
namespace {

std::optional<std::string> read_trimmed(const char* path) {
  auto read = linux_util::read_whole_file(path);
  if (!read) return std::nullopt;
  std::string s = std::move(*read);
  auto is_ws = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && is_ws(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && is_ws(s[start])) ++start;
  s.erase(0, start);
  if (s.empty()) return std::nullopt;
  return s;
}

class FileMachineId final : public MachineIdSource {
 public:
  std::optional<std::string> machine_id() const override {
    // A blank first file falls through to the D-Bus one as well, since read_trimmed answers
    // nullopt for it too.
    if (auto id = read_trimmed("/etc/machine-id")) return id;
    return read_trimmed("/var/lib/dbus/machine-id");
  }
};

class LibUuid final : public UuidSource {
 public:
  std::string new_v4() override {
    uuid_t u;
    uuid_generate_random(u);
    // 36 characters of text and the terminating NUL.
    char text[37];
    uuid_unparse_lower(u, text);
    return std::string(text);
  }
};

}  // namespace

std::shared_ptr<MachineIdSource> system_machine_id() {
  static auto src = std::make_shared<FileMachineId>();
  return src;
}

std::shared_ptr<UuidSource> system_uuid() {
  static auto src = std::make_shared<LibUuid>();
  return src;
}

}  // namespace orvane::platform
